/*
 * Turns calls on the file service into HTTP requests, and the answers into typed records or a
 * DesktopSyncError. A route function fills a RouteCall; send_route sends it and sorts the outcome,
 * send_route_json parses the body and call_record decodes it, with errors passed up unchanged. A
 * download takes two steps: a route call that yields a URL, then a stream opened on it. Listings
 * loop over pages, where a cursor leads to the next page and a checkpoint ends the walk. Requests
 * of one client share its connection pool.
 */
#include "desktop_sync/client/api.hpp"

#include "common/strict_json.hpp"
#include "common/text/text.hpp"

namespace quorvane::desktop_sync {
namespace {

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// The flag decides 403 alone: with it a 403 reads as SessionExpired, without it as ServiceStatus
// 403. A 401 is SessionExpired either way.
DesktopSyncError from_status(long status, bool expired_on_403) {
  if (status == 401 || (status == 403 && expired_on_403)) return DesktopSyncError::session_expired();
  return DesktopSyncError::service_status(static_cast<std::uint16_t>(status));
}

// A credential that holds a control character other than the tab cannot form the header.
bool usable_credential(std::string_view credential) {
  for (char ch : credential) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
    // character; as unsigned it is 195 and is accepted.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != 9) || c == 127) return false;
  }
  return true;
}

// Sets the limits common to route calls and content downloads. The stall limit is in whole
// seconds: 90000 ms gives 90, while 500 ms divides to 0 and is raised to 1.
common::HttpRequest frame(const FileServiceClient& client, std::string method, std::string url) {
  common::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout_ms = static_cast<long>(client.options().connect.count());
  // The client's bound: no second without a byte for that long, head or body.
  r.stall_timeout_s = static_cast<long>(std::max<long long>(1, client.options().request.count() / 1000));
  // No limit on the whole request, so a long download may run as long as bytes keep coming.
  // send_route replaces this when the call has a time-out.
  r.total_timeout_ms = 0;
  // A redirect is not followed, so the bearer header goes no further than the host in the URL; the
  // 3xx status is reported as an error.
  r.max_redirects = 0;
  r.accept_encoding = false;
  // Errors are built from the status alone, so their bodies are not needed.
  r.read_error_bodies = false;
  r.pool = client.pool();
  return r;
}

// Whatever made the reader refuse the tree is dropped here; callers see plain InvalidData.
template <class T>
std::expected<T, DesktopSyncError> decode(const common::Json& tree, Decoded<T> (*reader)(const common::Json&)) {
  auto record = reader(tree);
  if (!record) return std::unexpected(DesktopSyncError::invalid_data());
  return std::move(*record);
}

// T follows from the reader passed in, so a route function picks its result type by naming its
// deserializer.
template <class T>
std::expected<T, DesktopSyncError> call_record(const FileServiceClient& client, const RouteCall& call,
                                               Decoded<T> (*reader)(const common::Json&)) {
  auto tree = send_route_json(client, call);
  if (!tree) return std::unexpected(tree.error());
  return decode(*tree, reader);
}

DesktopSyncError unreachable_by(const common::HttpError& e) {
  // Only a proxy's failure is told: the service's own unreachability keeps its one text.
  if (e.kind == common::HttpError::Kind::Proxy) return DesktopSyncError::unreachable(e.text);
  return DesktopSyncError::unreachable();
}

}  // namespace

bool is_plain_https_url(const common::Url& url) {
  return url.scheme == "https" && url.username.empty() && !url.password && !url.fragment;
}

// Unlike send_route, this ignores a status carried by a transport error: an upload that fails
// after its answer head is Unreachable too.
std::expected<common::HttpResponse, DesktopSyncError> check_upload_response(
    std::expected<common::HttpResponse, common::HttpError> sent) {
  if (!sent) return std::unexpected(unreachable_by(sent.error()));
  long status = sent->status;
  if (is_2xx(status)) return std::move(*sent);
  return std::unexpected(from_status(status, true));
}

std::expected<FileServiceClient, DesktopSyncError> new_file_service_client(std::string_view origin,
                                                                           FileServiceOptions options) {
  auto url = common::parse_url(origin);
  if (!url || !is_plain_https_url(*url) || url->path != "/" || url->query)
    return std::unexpected(DesktopSyncError::invalid_data());
  // Held by shared_ptr, so copies of the client go on using the same pool.
  auto pool = common::make_http_pool();
  if (!pool) return std::unexpected(DesktopSyncError::unreachable());
  return FileServiceClient(std::move(*url), options, std::move(pool));
}

std::expected<std::string, DesktopSyncError> send_route(const FileServiceClient& client, const RouteCall& call) {
  std::string url = client.route_url(call.path);
  if (!call.query.empty()) url += common::concat("?", common::encode_form_pairs(call.query));
  common::HttpRequest r = frame(client, call.method, std::move(url));
  if (call.bearer) {
    // Tested before anything is sent, since a line break inside the credential would end the
    // header early.
    if (!usable_credential(*call.bearer)) return std::unexpected(DesktopSyncError::unreachable());
    r.headers.emplace_back("Authorization", "Bearer " + *call.bearer);
  }
  if (call.json_body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = *call.json_body;
  }
  // Bounds the whole request; the connect and stall limits from frame stay set beside it.
  if (call.timeout) r.total_timeout_ms = static_cast<long>(call.timeout->count());
  auto sent = common::http_send(r);
  if (!sent) {
    // A failure after a 2xx head is a body that could not be read whole.
    long status = sent.error().status;
    // Status 0 means that no answer head arrived, so there is nothing to classify but the
    // transport failure.
    if (status == 0) return std::unexpected(unreachable_by(sent.error()));
    if (is_2xx(status)) {
      // The caller wants the status alone, so a body that breaks off after a 2xx head still counts
      // as success.
      if (!call.read_body) return std::string();
      return std::unexpected(DesktopSyncError::invalid_data());
    }
    // The head did arrive, so its status decides: a 401 whose connection then broke is still
    // SessionExpired, not Unreachable.
    return std::unexpected(from_status(status, call.expired_on_403));
  }
  if (!is_2xx(sent->status)) return std::unexpected(from_status(sent->status, call.expired_on_403));
  return std::move(sent->body);
}

std::expected<common::Json, DesktopSyncError> send_route_json(const FileServiceClient& client, const RouteCall& call) {
  auto body = send_route(client, call);
  if (!body) return std::unexpected(body.error());
  auto tree = common::parse_json(*body);
  // The same error as for a body cut short, so callers cannot tell the two apart.
  if (!tree) return std::unexpected(DesktopSyncError::invalid_data());
  return std::move(*tree);
}

// ---- session routes ----------------------------------------------------------------------

std::expected<Session, DesktopSyncError> post_session(const FileServiceClient& client, std::string_view code,
                                                      std::string_view verifier) {
  common::Json body = common::Json::object();
  body["code"] = std::string(code);
  body["verifier"] = std::string(verifier);
  RouteCall call{.method = "POST",
                 .path = "/desktop/v1/session",
                 .json_body = compact_json(body),
                 .timeout = client.options().route};
  auto session = call_record(client, call, &deserialize_session);
  if (!session) return session;
  // Set from the client after decoding, so the session names the origin that issued it whatever
  // the decoder left there.
  session->origin = client.origin();
  return session;
}

std::expected<void, DesktopSyncError> confirm_session(const FileServiceClient& client, const Session& session) {
  RouteCall call{.path = "/desktop/v1/session", .bearer = session.credential, .timeout = client.options().route};
  auto identity = call_record(client, call, &deserialize_session_identity);
  if (!identity) return std::unexpected(identity.error());
  // An accepted credential is not enough: an answer naming another tenant or user is treated as an
  // expired session.
  if (identity->tenant_id != session.tenant_id || identity->user_id != session.user_id)
    return std::unexpected(DesktopSyncError::session_expired());
  return {};
}

std::expected<void, DesktopSyncError> delete_session(const FileServiceClient& client, std::string_view credential) {
  RouteCall call{.method = "DELETE",
                 .path = "/desktop/v1/session",
                 .bearer = std::string(credential),
                 .timeout = client.options().session_delete,
                 .read_body = false};
  auto body = send_route(client, call);
  if (!body) return std::unexpected(body.error());
  return {};
}

// ---- content -----------------------------------------------------------------------------

std::expected<std::size_t, common::IoError> DownloadStream::read(std::span<char> out) {
  auto n = stream_->read(out);
  if (n) return *n;
  // Time-outs keep their own kind so a caller can tell a stalled transfer from a broken one; other
  // failures become Other with their text kept.
  if (n.error().kind == common::HttpError::Kind::TimedOut)
    return std::unexpected(common::IoError::custom(common::IoError::Kind::TimedOut, n.error().text));
  return std::unexpected(common::IoError::other(n.error().text));
}

std::expected<DownloadStream, DesktopSyncError> download_item(const FileServiceClient& client,
                                                              std::string_view credential, std::string_view identity,
                                                              std::string_view revision) {
  // "document:a:b" splits into the kind "document" and the id "a:b". An identity without a colon
  // is refused before any request.
  auto colon = identity.find(':');
  if (colon == std::string_view::npos) return std::unexpected(DesktopSyncError::invalid_data());
  std::string kind(identity.substr(0, colon));
  // The kind becomes the name of a query parameter below, so just these two names may pass.
  if (kind != "document" && kind != "attachment") return std::unexpected(DesktopSyncError::invalid_data());
  RouteCall call{.path = "/desktop/v1/download",
                 .query = {{kind, std::string(identity.substr(colon + 1))}, {"revision", std::string(revision)}},
                 .bearer = std::string(credential),
                 .timeout = client.options().route};
  auto answer = call_record(client, call, &deserialize_download_response);
  if (!answer) return std::unexpected(answer.error());
  auto url = common::parse_url(answer->url);
  // The host is not compared with the client's, so the URL may lead to another origin; the request
  // below carries no Authorization.
  if (!url || !is_plain_https_url(*url)) return std::unexpected(DesktopSyncError::invalid_data());

  // The handed-out URL exactly as given, through the same client, without the credential.
  auto opened = common::http_open(frame(client, "GET", answer->url));
  if (!opened) return std::unexpected(unreachable_by(opened.error()));
  long status = (*opened)->status();
  if (!is_2xx(status)) return std::unexpected(from_status(status, true));
  return DownloadStream(std::move(*opened));
}

std::expected<Access, DesktopSyncError> get_recovery_access(const FileServiceClient& client,
                                                            std::string_view credential, const QueryPairs& query) {
  RouteCall call{.path = "/desktop/v1/recovery",
                 .query = query,
                 .bearer = std::string(credential),
                 .timeout = client.options().route};
  return call_record(client, call, &deserialize_access);
}

// ---- tree --------------------------------------------------------------------------------

namespace {
// The pages of one listing, each handed to `take` in order; the final page's checkpoint.
template <class Take>
std::expected<std::string, DesktopSyncError> walk_children_pages(const FileServiceClient& client,
                                                                 std::string_view credential,
                                                                 std::string_view container,
                                                                 const std::string* checkpoint, Take&& take) {
  // Empty for the first page, then the cursor that the latest page handed out.
  std::optional<std::string> cursor;
  for (std::size_t page_number = 0;; ++page_number) {
    // With a limit of 10000, pages 0 to 9999 are fetched; needing one more fails the listing.
    if (page_number >= client.options().max_listing_pages) return std::unexpected(DesktopSyncError::invalid_data());
    // Built anew for each page, so the route time-out bounds one page, not the whole walk.
    RouteCall call{.path = "/desktop/v1/children", .bearer = std::string(credential), .timeout = client.options().route};
    call.query.emplace_back("container", std::string(container));
    if (container == "root") call.query.emplace_back("caseFolderNames", "internal");
    if (checkpoint) call.query.emplace_back("checkpoint", *checkpoint);
    if (cursor) call.query.emplace_back("cursor", *cursor);
    auto page = call_record(client, call, &deserialize_page);
    if (!page) return std::unexpected(page.error());
    // The whole page is checked before take sees it, but earlier pages have already been handed
    // over. Callers must therefore drop what they gathered when the walk fails.
    for (const auto& item : page->items)
      if (item.parent != container || !is_safe_item_name(item.name))
        return std::unexpected(DesktopSyncError::invalid_data());
    // take may move the items and removed ids out of the page, but must leave cursor and
    // checkpoint, which are read next.
    take(*page);
    if (page->checkpoint && !page->cursor) return std::move(*page->checkpoint);
    if (page->cursor && !page->checkpoint) {
      // A repeated cursor would fetch the same page again. A longer cycle, such as A, B, A, is
      // stopped by the page limit instead.
      if (cursor && *cursor == *page->cursor) return std::unexpected(DesktopSyncError::invalid_data());
      cursor = std::move(page->cursor);
      continue;
    }
    // Reached when a page has both a cursor and a checkpoint, or neither; exactly one is required.
    return std::unexpected(DesktopSyncError::invalid_data());
  }
}
}  // namespace

std::expected<Listing, DesktopSyncError> list_children(const FileServiceClient& client, std::string_view credential,
                                                       std::string_view container, const Listing* previous) {
  Listing running;
  // Works on a copy, so a walk that fails midway leaves the caller's listing as it was.
  if (previous) running = *previous;
  auto checkpoint = walk_children_pages(client, credential, container, previous ? &previous->checkpoint : nullptr,
                                        [&](Page& page) {
                                          // Removals go first: an id both removed and given on one
                                          // page stays, with its new item.
                                          for (const auto& id : page.removed) running.items.erase(id);
                                          for (auto& item : page.items) {
                                            // The key is copied out first because the item itself
                                            // is moved in the next call.
                                            std::string id = item.id;
                                            running.items.insert_or_assign(std::move(id), std::move(item));
                                          }
                                        });
  if (!checkpoint) return std::unexpected(checkpoint.error());
  running.checkpoint = std::move(*checkpoint);
  return running;
}

std::expected<ListingChanges, DesktopSyncError> list_children_changes(const FileServiceClient& client,
                                                                      std::string_view credential,
                                                                      std::string_view container,
                                                                      std::string_view checkpoint) {
  // Later pages win, as in a merged listing: an id removed after it was given leaves, one
  // given again replaces what it was.
  std::map<std::string, std::optional<Item>> changed;
  // The walk takes a pointer to a std::string and reads it for each page, so this copy must live
  // until it returns.
  const std::string since(checkpoint);
  auto last = walk_children_pages(client, credential, container, &since, [&](Page& page) {
    // An empty optional marks a removal. Removed on page 1 and given on page 2, an id ends among
    // the items; the other way round, among the removed.
    for (auto& id : page.removed) changed.insert_or_assign(std::move(id), std::nullopt);
    for (auto& item : page.items) {
      std::string id = item.id;
      changed.insert_or_assign(std::move(id), std::move(item));
    }
  });
  if (!last) return std::unexpected(last.error());
  ListingChanges out;
  out.checkpoint = std::move(*last);
  // The map holds each id once, so none lands in both lists, and both come out ordered by id.
  for (auto& [id, item] : changed) {
    if (item) out.items.push_back(std::move(*item));
    else out.removed.push_back(id);
  }
  return out;
}

std::expected<MetadataResult, DesktopSyncError> post_metadata(const FileServiceClient& client,
                                                              std::string_view credential,
                                                              const MetadataRequest& request) {
  RouteCall call{.method = "POST",
                 .path = "/desktop/v1/metadata",
                 .json_body = metadata_request_body(request),
                 .bearer = std::string(credential),
                 .timeout = client.options().metadata};
  return call_record(client, call, &deserialize_metadata_result);
}

std::expected<FolderResult, DesktopSyncError> post_folder(const FileServiceClient& client, std::string_view credential,
                                                          const common::Uuid& operation, std::string_view parent,
                                                          std::string_view name) {
  common::Json body = common::Json::object();
  body["name"] = std::string(name);
  body["operation"] = operation.to_string();
  body["parent"] = std::string(parent);
  // No time-out is set, so the client's request bound applies. A 403 here refuses this request and
  // must not read as a lost session.
  RouteCall call{.method = "POST",
                 .path = "/desktop/v1/folders",
                 .json_body = compact_json(body),
                 .bearer = std::string(credential),
                 .expired_on_403 = false};
  return call_record(client, call, &deserialize_folder_result);
}

std::expected<PathResponse, DesktopSyncError> get_document_path(const FileServiceClient& client,
                                                                std::string_view credential,
                                                                std::string_view document_id) {
  RouteCall call{.path = "/desktop/v1/path",
                 .query = {{"document", std::string(document_id)}},
                 .bearer = std::string(credential),
                 .timeout = client.options().route};
  return call_record(client, call, &deserialize_path_response);
}

}  // namespace quorvane::desktop_sync
