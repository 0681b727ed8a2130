#pragma once
// One IMAP folder's new and older messages, newest first, in bounded batches steered by
// the folder's UID marks (FolderState). Stores nothing.
#include "email/imap.hpp"
#include "email/store_link.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::email {

struct ImapFolderFetch {
  std::vector<FetchedMessage> messages;  // in the order the server sent them
  FolderState state;                     // the folder's new marks
  std::vector<std::uint32_t> skipped;    // UIDs whose message the parser cannot read
  FolderPresence presence;               // every UID the folder holds now (UID SEARCH ALL)
};

// The UIDs to fetch: walking the UIDs (given in descending order) keep those above
// highest_uid, all when backfill_uid is absent, and those below backfill_uid; at most limit.
std::vector<std::uint32_t> select_imap_uids(const std::vector<std::uint32_t>& uids_desc, std::int64_t highest_uid,
                                            std::optional<std::int64_t> backfill_uid, std::size_t limit);

// The provider message id of a fetched message. A UID names a message only within one
// mailbox and one UIDVALIDITY, so the id carries both (in the manner of an IMAP URL):
// "<mailbox>;UIDVALIDITY=<v>/;UID=<uid>". Callers treat it as opaque text.
std::string imap_provider_message_id(std::string_view folder, std::int64_t uid_validity, std::uint32_t uid);

// False when the provider message id names a message of presence.folder that the server
// no longer holds there: another UIDVALIDITY, a UID not among presence.uids, or a folder
// the server no longer lists. An id of another form is not judged (true).
bool imap_folder_holds(const FolderPresence& presence, std::string_view provider_message_id);

// SELECT and UID SEARCH ALL only: what the folder holds, for a folder the run has no
// budget left to fetch from.
std::expected<FolderPresence, std::string> imap_folder_presence(ImapSession& session, std::string_view folder);

// SELECT, UID SEARCH ALL (what the folder holds), UID SEARCH (ALL or SINCE the sync start date), UID FETCH BODY.PEEK[] of the chosen
// UIDs. A refused (NO/BAD) SEARCH or FETCH fails the call, so the stored marks stay as they
// were. Any failure returns no messages and no state. A message the parser cannot read is
// logged, listed in `skipped` and left out; like every chosen UID it moves the marks.
// Each message's raw bytes are held once, in its FetchedMessage.
std::expected<ImapFolderFetch, std::string> imap_fetch_folder(ImapSession& session, std::string_view folder,
                                                              const std::optional<FolderState>& previous,
                                                              const std::optional<std::string>& sync_since,
                                                              std::size_t limit);

}  // namespace app_lib::email
