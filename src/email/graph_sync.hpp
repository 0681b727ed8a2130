#pragma once
// One Graph pass of a synchronisation run: refresh the token, list the folder tree, then
// for each selected folder read one page (a delta page, or a back-fill page newest first)
// and download and parse each new message (one the parser cannot read is logged and left
// out). Stores nothing; the run stores the result.
#include "email/microsoft.hpp"
#include "email/secret.hpp"
#include "email/store_link.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::email {

struct GraphSyncResult {
  std::vector<GraphChange> changes;  // folder order, then page order
  EmailSecret secret;                // after the refresh (equal to the given one when none was due)
  std::vector<FolderCursor> cursors;  // one per folder that produced a next cursor; "" clears
};

// First page of a new delta query; with a sync start date D (trimmed, non-empty) the filter
// "receivedDateTime ge DT00:00:00Z" is added, percent-encoded.
std::string graph_delta_url(const std::string& folder_id, const std::optional<std::string>& sync_since);
// One back-fill page: received strictly before stamp (and on or after D), newest first.
std::string graph_backfill_url(const std::string& folder_id, const std::string& stamp,
                               const std::optional<std::string>& sync_since, std::size_t page_size);

// A delta page that holds more items than the pass may still take is consumed in parts: the
// folder's next cursor becomes "resume:<n>:<url>" (re-read url, skip its first n items), so
// no item is passed over; the page's own links are taken once its last item was examined.
inline constexpr std::string_view kResumeCursorPrefix = "resume:";

std::expected<GraphSyncResult, std::string> graph_sync_account(const EmailSecret& secret,
                                                               const std::vector<std::string>& selected_folder_ids,
                                                               const std::vector<FolderCursor>& cursors,
                                                               const std::optional<std::string>& sync_since,
                                                               std::size_t limit,
                                                               const MicrosoftTimeouts& timeouts = {});

}  // namespace app_lib::email
