#pragma once
// The client of the file service's desktop API: one frame for every request (base, bearer
// credential, time-outs, no redirects, no cookies, no extra headers) and one outcome rule:
//   no answer head (or a request that cannot be built)      Unreachable
//   401                                                      SessionExpired
//   403                                                      SessionExpired, or ServiceStatus
//                                                            403 on the routes that say so
//   any other status outside 200..299 (3xx included)         ServiceStatus
//   2xx whose body cannot be read whole or decoded           InvalidData
// Nothing here retries, logs or keeps a credential. Every call blocks its thread.
#include "common/http/http_client.hpp"
#include "common/os_error.hpp"
#include "common/http/url.hpp"
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/client/records.hpp"
#include "desktop_sync/client/session.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::desktop_sync {

// The waits and bounds of one client. The defaults are the service's; tests shorten them.
struct FileServiceOptions {
  std::chrono::milliseconds connect{8'000};
  // Requests without a time-out of their own: the answer head within it, then each wait
  // for more body data within it again.
  std::chrono::milliseconds request{90'000};
  // The routes that bound the whole request: session create and confirm, download,
  // recovery, children and path.
  std::chrono::milliseconds route{15'000};
  std::chrono::milliseconds session_delete{5'000};
  std::chrono::milliseconds metadata{8'000};
  // Pages of one children listing: a service that keeps handing out new cursors would
  // otherwise be followed for ever.
  std::size_t max_listing_pages = 10'000;
};

class FileServiceClient {
 public:
  // "https://host[:port]/" as parsed.
  const common::Url& base() const { return base_; }
  // The ASCII serialization of the base's origin: "https://" and the host, ":port" only
  // when the port is not 443.
  std::string origin() const { return base_.origin(); }
  // The base joined with an absolute route path.
  std::string route_url(std::string_view path) const { return base_.origin() + std::string(path); }
  const FileServiceOptions& options() const { return options_; }
  const std::shared_ptr<common::HttpPool>& pool() const { return pool_; }

 private:
  friend std::expected<FileServiceClient, DesktopSyncError> new_file_service_client(std::string_view,
                                                                                    FileServiceOptions);
  FileServiceClient(common::Url base, FileServiceOptions options, std::shared_ptr<common::HttpPool> pool)
      : base_(std::move(base)), options_(options), pool_(std::move(pool)) {}
  common::Url base_;
  FileServiceOptions options_;
  std::shared_ptr<common::HttpPool> pool_;
};

// An origin that parses as an absolute URL, is plain https, has the path "/" alone and no
// query (a bare "?" counts as one); otherwise InvalidData. Sends nothing.
std::expected<FileServiceClient, DesktopSyncError> new_file_service_client(std::string_view origin,
                                                                           FileServiceOptions options = {});

// Scheme "https", no user name, no password, no fragment; host, port, path and query are
// not looked at.
bool is_plain_https_url(const common::Url& url);

// The outcome of sending an upload: the answer on 200 to 299; a transport failure
// (a request that could not be built included) Unreachable; 401 or 403 SessionExpired;
// any other status ServiceStatus. No body is read.
std::expected<common::HttpResponse, DesktopSyncError> check_upload_response(
    std::expected<common::HttpResponse, common::HttpError> sent);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// One request of the frame, for the routes below and the ones other code owns.
struct RouteCall {
  std::string method = "GET";
  std::string path{};  // "/desktop/v1/…"
  QueryPairs query{};  // form-encoded, in this order
  std::optional<std::string> json_body{};
  std::optional<std::string> bearer{};  // the credential
  // none: the client's request bound (head, then each body wait)
  std::optional<std::chrono::milliseconds> timeout{};
  bool expired_on_403 = true;
  bool read_body = true;  // false: any 2xx is success, however its body ends
};
// Sends the call and applies the outcome rule; the body of a 2xx answer, read whole.
std::expected<std::string, DesktopSyncError> send_route(const FileServiceClient& client, const RouteCall& call);
// send_route, then the body as strict JSON (InvalidData when it is not).
std::expected<common::Json, DesktopSyncError> send_route_json(const FileServiceClient& client, const RouteCall& call);

// ---- session routes ----------------------------------------------------------------------

// POST /desktop/v1/session {"code","verifier"}; the Session's origin is the client's.
std::expected<Session, DesktopSyncError> post_session(const FileServiceClient& client, std::string_view code,
                                                      std::string_view verifier);
// GET /desktop/v1/session: success when it names the session's tenant and user.
std::expected<void, DesktopSyncError> confirm_session(const FileServiceClient& client, const Session& session);
// DELETE /desktop/v1/session; any 2xx is success, its body unread.
std::expected<void, DesktopSyncError> delete_session(const FileServiceClient& client, std::string_view credential);

// ---- content -----------------------------------------------------------------------------

// The content of an item, read from its first byte in pieces of any size.
class DownloadStream {
 public:
  explicit DownloadStream(std::unique_ptr<common::HttpStream> stream) : stream_(std::move(stream)) {}
  // Up to out.size() bytes; 0 at the end. A wait of more than the client's request bound
  // for data fails the read (kind TimedOut), as does a broken connection (kind Other).
  std::expected<std::size_t, common::IoError> read(std::span<char> out);
  // The most bytes held in memory at once.
  std::size_t peak_buffered() const { return stream_->peak_buffered(); }

 private:
  std::unique_ptr<common::HttpStream> stream_;
};

// identity "document:<id>" or "attachment:<id>" (split at the first colon). Asks
// /desktop/v1/download for a URL, then fetches that URL without Authorization.
std::expected<DownloadStream, DesktopSyncError> download_item(const FileServiceClient& client,
                                                              std::string_view credential, std::string_view identity,
                                                              std::string_view revision);

// GET /desktop/v1/recovery with the caller's query pairs.
std::expected<Access, DesktopSyncError> get_recovery_access(const FileServiceClient& client,
                                                            std::string_view credential, const QueryPairs& query);

// ---- tree --------------------------------------------------------------------------------

// Every child of `container`, page by page until a checkpoint; with `previous`, only the
// changes since its checkpoint, applied to a copy of it.
std::expected<Listing, DesktopSyncError> list_children(const FileServiceClient& client, std::string_view credential,
                                                       std::string_view container, const Listing* previous);
// What changed among the container's children since a listing's checkpoint: the items
// new or changed, the ids that left, and the new checkpoint, without the items that did
// not change (list_children merges the same pages into a copy of the previous listing).
struct ListingChanges {
  std::vector<Item> items{};
  std::vector<std::string> removed{};
  std::string checkpoint{};
  bool empty() const { return items.empty() && removed.empty(); }
};
std::expected<ListingChanges, DesktopSyncError> list_children_changes(const FileServiceClient& client,
                                                                      std::string_view credential,
                                                                      std::string_view container,
                                                                      std::string_view checkpoint);

// POST /desktop/v1/metadata; the answer as the service sent it.
std::expected<MetadataResult, DesktopSyncError> post_metadata(const FileServiceClient& client,
                                                              std::string_view credential,
                                                              const MetadataRequest& request);

// POST /desktop/v1/folders {"name","operation","parent"}: 403 is ServiceStatus.
std::expected<FolderResult, DesktopSyncError> post_folder(const FileServiceClient& client, std::string_view credential,
                                                          const common::Uuid& operation, std::string_view parent,
                                                          std::string_view name);

// GET /desktop/v1/path?document=<id>: the folder chain above a document.
std::expected<PathResponse, DesktopSyncError> get_document_path(const FileServiceClient& client,
                                                                std::string_view credential,
                                                                std::string_view document_id);

}  // namespace quorvane::desktop_sync
