/*
 * Runs one pass over a Microsoft 365 mailbox and returns its message changes with the next cursor
 * of each folder read. The cursor's form decides how a folder goes on: a back-fill stamp, a
 * half-consumed delta page, or a plain Graph link, and no cursor starts a new delta query. Both
 * page readers give back a Page, and the changes it holds reduce what later folders may take.
 * Nothing is kept here between passes, so the caller must hand the returned cursors back. A failed
 * request ends the pass with an error and no partial result.
 */
#include "email/graph_sync.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "email/graph.hpp"
#include "email/graph_folders.hpp"
#include "email/mime.hpp"
#include "email/oauth_token.hpp"

#include <algorithm>

namespace app_lib::email {
namespace {

// Tested before a cursor is taken for a resume cursor or a link; the rest of the text is the
// stamp, which goes unchanged into the back-fill filter.
constexpr std::string_view kBackfillPrefix = "backfill:";
constexpr std::size_t kBackfillSwitchItems = 5000;  // a last delta page this full switches to back-fill

// Absent and blank dates both give none, so that the URL builders add no date condition for
// either.
std::optional<std::string> start_date(const std::optional<std::string>& sync_since) {
  if (!sync_since) return std::nullopt;
  std::string d = common::trim_unicode(*sync_since);
  if (d.empty()) return std::nullopt;
  return d;
}

// No next_cursor means the folder gets no entry in the result, while an empty one is passed on and
// clears the stored cursor.
struct Page {
  std::vector<GraphChange> changes;
  std::optional<std::string> next_cursor;
};

// skip counts from the start of the page at url, not from where the last run stopped.
struct Resume {
  std::size_t skip = 0;
  std::string url;
};

// Splits at the first colon after the prefix, so colons inside the link survive: "resume:40:<url>"
// gives skip 40 and the link. Without a number or a second colon the answer is none, and the
// caller then uses the whole cursor as a link.
std::optional<Resume> parse_resume(const std::string& cursor) {
  if (!cursor.starts_with(kResumeCursorPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(cursor).substr(kResumeCursorPrefix.size());
  size_t colon = rest.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::size_t n = 0;
  for (char c : rest.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return Resume{n, std::string(rest.substr(colon + 1))};
}

// The message, or none when the parser cannot read it: such a message is logged and
// left out, and the pass goes on, so that one message cannot hold the folder back for ever.
std::expected<std::optional<GraphChange>, std::string> download(const std::string& token, const std::string& id,
                                                                const std::string& folder_path,
                                                                const MicrosoftTimeouts& timeouts) {
  // $value asks for the message's MIME source instead of JSON, which is the form the parser takes.
  auto raw = graph_get(token, graph_base() + "/me/messages/" + id + "/$value", timeouts);
  if (!raw) return std::unexpected(raw.error());
  auto parsed = parse_raw_message(*raw);
  if (!parsed) {
    common::logger("app_lib::email::graph_sync")
        ->warn("skipped a message that cannot be read: folder {}, id {}: {}", folder_path, id, parsed.error());
    return std::nullopt;
  }
  return GraphChange{.provider_message_id = id, .folder = folder_path, .removed = false,
                     .parsed = std::move(*parsed), .raw = std::move(*raw)};
}

// Takes up to `remaining` items of the page at url, from index skip on. With 100 items, skip 40
// and remaining 25 it examines 40 to 64, stops at 65 and leaves "resume:65:<url>" as the next
// cursor.
std::expected<Page, std::string> delta_page(const std::string& token, const std::string& url, std::size_t skip,
                                            const std::string& folder_path,
                                            const std::optional<std::string>& sync_since, std::size_t remaining,
                                            const MicrosoftTimeouts& timeouts) {
  auto answer = graph_get_json(token, url, timeouts);
  if (!answer) return std::unexpected(answer.error());
  // An answer without a "value" array counts as an empty page, whose links are still followed.
  // Static, so that the pointer to it stays valid.
  static const common::Json kEmpty = common::Json::array();
  const common::Json* items = &kEmpty;
  std::optional<std::string> next_link, delta_link;
  if (answer->is_object()) {
    if (auto v = answer->find("value"); v != answer->end() && v->is_array()) items = &*v;
    if (auto l = answer->find("@odata.nextLink"); l != answer->end() && l->is_string()) next_link = l->get<std::string>();
    if (auto l = answer->find("@odata.deltaLink"); l != answer->end() && l->is_string())
      delta_link = l->get<std::string>();
  }
  Page page;
  // Least receivedDateTime of the page, the stamp where a back-fill would begin. Comparing as text
  // gives time order because the timestamps share one ISO 8601 layout.
  std::optional<std::string> oldest;
  const std::size_t total = items->size();
  std::size_t index = 0, examined = 0;
  for (; index < total; ++index) {
    const common::Json& item = (*items)[index];
    bool counts = index >= skip;  // items before skip were taken by an earlier run
    if (counts && examined >= remaining) break;
    // Counted before the item is looked at, so removals, malformed items and messages that are too
    // old use up the budget too.
    if (counts) ++examined;
    if (!item.is_object()) continue;
    auto id = item.find("id");
    bool id_text = id != item.end() && id->is_string();
    // Handled before the date check, since a removal needs only its id and nothing is downloaded
    // for it.
    if (item.contains("@removed")) {
      if (counts && id_text)
        page.changes.push_back(GraphChange{.provider_message_id = id->get<std::string>(), .folder = folder_path,
                                           .removed = true, .parsed = {}, .raw = {}});
      continue;
    }
    if (!id_text) continue;
    if (auto r = item.find("receivedDateTime"); r != item.end() && r->is_string()) {
      const std::string& received = r->get_ref<const std::string&>();
      // A timestamp shorter than the ten characters of a day is not judged by date. Messages
      // dropped here do not lower `oldest` either.
      if (sync_since && received.size() >= 10 && !received_on_or_after(received, *sync_since)) continue;
      if (!oldest || received < *oldest) oldest = received;
    }
    // Items taken by an earlier run come this far only so that `oldest` covers the whole page and
    // not just its tail.
    if (!counts) continue;
    auto change = download(token, id->get<std::string>(), folder_path, timeouts);
    // Without a Page there is no new cursor, so the next run meets this message again.
    if (!change) return std::unexpected(change.error());
    if (*change) page.changes.push_back(std::move(**change));
  }
  if (index < total) {
    // Budget spent inside the page: come back to the rest of it, not past it.
    page.next_cursor = std::string(kResumeCursorPrefix) + std::to_string(index) + ":" + url;
  } else if (!next_link && total >= kBackfillSwitchItems && oldest) {
    // total is the size of the whole page, not what this run took, so a page of 5000 consumed 40
    // at a time still switches when its last part is done.
    page.next_cursor = std::string(kBackfillPrefix) + *oldest;
  } else if (next_link) {
    // The next link goes first, as further pages of the same round are still to be read; the delta
    // link matters once there are none.
    page.next_cursor = next_link;
  } else if (delta_link) {
    page.next_cursor = delta_link;
  }
  return page;
}

// Asks for exactly `remaining` messages older than stamp, newest first, so the last timestamp met
// is the oldest. With remaining 25, a full 25 items continue from that timestamp, while 24 mean
// the end and give the empty cursor.
std::expected<Page, std::string> backfill_page(const std::string& token, const std::string& folder_id,
                                               const std::string& stamp, const std::string& folder_path,
                                               const std::optional<std::string>& sync_since, std::size_t remaining,
                                               const MicrosoftTimeouts& timeouts) {
  auto answer = graph_get_json(token, graph_backfill_url(folder_id, stamp, sync_since, remaining), timeouts);
  if (!answer) return std::unexpected(answer.error());
  Page page;
  std::size_t count = 0;
  bool reached_start = false;
  std::optional<std::string> last;
  if (answer->is_object()) {
    if (auto v = answer->find("value"); v != answer->end() && v->is_array()) {
      // Counts what the server sent, not what was kept, so that unreadable messages do not make a
      // full page look like the last one.
      count = v->size();
      for (const auto& item : *v) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        if (id == item.end() || !id->is_string()) continue;
        if (auto r = item.find("receivedDateTime"); r != item.end() && r->is_string()) {
          const std::string& received = r->get_ref<const std::string&>();
          if (sync_since && !received_on_or_after(received, *sync_since)) {
            // The order is newest first, so everything after this item is older still and the
            // back-fill is over.
            reached_start = true;
            break;
          }
          // Set before the download, so that a message the parser cannot read still moves the
          // stamp on.
          last = received;
        }
        auto change = download(token, id->get<std::string>(), folder_path, timeouts);
        if (!change) return std::unexpected(change.error());
        if (*change) page.changes.push_back(std::move(**change));
      }
    }
  }
  if (reached_start || count < remaining)
    page.next_cursor = "";
  else
    page.next_cursor = last ? std::string(kBackfillPrefix) + *last : std::string();
  return page;
}

}  // namespace

std::string graph_delta_url(const std::string& folder_id, const std::optional<std::string>& sync_since) {
  // Only the two fields delta_page reads are selected; the content comes later, one request per
  // message.
  std::string url = graph_base() + "/me/mailFolders/" + folder_id + "/messages/delta?$select=id,receivedDateTime";
  if (auto d = start_date(sync_since)) url += "&$filter=" + percent_encode("receivedDateTime ge " + *d + "T00:00:00Z");
  return url;
}

std::string graph_backfill_url(const std::string& folder_id, const std::string& stamp,
                               const std::optional<std::string>& sync_since, std::size_t page_size) {
  // With stamp S and start date D the filter reads "receivedDateTime lt S and receivedDateTime ge
  // DT00:00:00Z", and is percent-encoded as a whole below.
  std::string filter = "receivedDateTime lt " + stamp;
  if (auto d = start_date(sync_since)) filter += " and receivedDateTime ge " + *d + "T00:00:00Z";
  // The blank in "receivedDateTime desc" goes out as %20, as a URL parser would write it.
  return graph_base() + "/me/mailFolders/" + folder_id + "/messages?$orderby=receivedDateTime%20desc&$top=" +
         std::to_string(page_size) + "&$filter=" + percent_encode(filter);
}

std::expected<GraphSyncResult, std::string> graph_sync_account(const EmailSecret& secret,
                                                               const std::vector<std::string>& selected_folder_ids,
                                                               const std::vector<FolderCursor>& cursors,
                                                               const std::optional<std::string>& sync_since,
                                                               std::size_t limit, const MicrosoftTimeouts& timeouts) {
  // Checked before the refresh, so that another kind of account costs no request.
  if (!std::holds_alternative<GraphSecret>(secret))
    return std::unexpected(std::string("mailbox is not a Microsoft 365 account"));
  auto refreshed = refresh_graph_token(secret, timeouts);
  if (!refreshed) return std::unexpected(refreshed.error());
  auto* graph = std::get_if<GraphSecret>(&*refreshed);
  if (!graph) return std::unexpected(std::string("mailbox is not a Microsoft 365 account"));
  // A copy, because the secret that `graph` points into is moved into the result below while the
  // token is still needed.
  const std::string token = graph->access_token;
  auto folders = list_graph_folders(token, timeouts);
  if (!folders) return std::unexpected(folders.error());

  GraphSyncResult result{.changes = {}, .secret = std::move(*refreshed), .cursors = {}};
  // Walks the server's list, so changes follow its order and not that of the selection; a selected
  // id that is not listed is passed over without an error.
  for (const GraphFolder& folder : *folders) {
    if (std::find(selected_folder_ids.begin(), selected_folder_ids.end(), folder.id) == selected_folder_ids.end())
      continue;
    // Once the limit is spent, the other folders get no request and no cursor entry, so they keep
    // their place. With limit 40, a first folder giving 30 changes leaves 10 for the next.
    if (result.changes.size() >= limit) continue;
    std::size_t remaining = limit - result.changes.size();
    std::optional<std::string> cursor;
    for (const auto& c : cursors) {
      if (c.folder == folder.id) {
        cursor = c.cursor;
        break;
      }
    }
    std::expected<Page, std::string> page;
    if (cursor && cursor->starts_with(kBackfillPrefix)) {
      page = backfill_page(token, folder.id, cursor->substr(kBackfillPrefix.size()), folder.path, sync_since,
                           remaining, timeouts);
    } else if (auto resume = cursor ? parse_resume(*cursor) : std::nullopt) {
      // The stored link is read again as it was, since the skip count only fits that page.
      page = delta_page(token, resume->url, resume->skip, folder.path, sync_since, remaining, timeouts);
    } else {
      std::string url = cursor ? *cursor : graph_delta_url(folder.id, sync_since);
      page = delta_page(token, url, 0, folder.path, sync_since, remaining, timeouts);
    }
    // Changes and cursors of the folders before are dropped together, so no cursor moves past
    // changes the caller never received.
    if (!page) return std::unexpected(page.error());
    for (auto& c : page->changes) result.changes.push_back(std::move(c));
    if (page->next_cursor) result.cursors.push_back(FolderCursor{.folder = folder.id, .cursor = page->next_cursor});
  }
  return result;
}

}  // namespace app_lib::email
