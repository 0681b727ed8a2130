#pragma once
// One IMAP folder's messages that the cache does not hold yet, newest first, in bounded
// batches; the folder's state (FolderState) tells an unchanged folder without listing it.
// Stores nothing.
#include "email/imap/session.hpp"
#include "email/imap/message_id.hpp"
#include "email/store_link.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::email {

struct ImapFolderFetch {
  std::vector<FetchedMessage> messages;  // in the order the server sent them
  FolderState state;                     // the folder's new marks
  std::vector<std::uint32_t> skipped;    // UIDs whose message the parser cannot read
  FolderPresence presence;               // what the folder holds now, or what left it
  // Chosen UIDs the answer gave no content for (left out of it, or without BODY[]): the
  // cache holds them back and tries them again later.
  std::vector<std::uint32_t> unfetchable;
  // Held-back UIDs no longer owed: their message is in `messages`, or the folder no
  // longer holds them.
  std::vector<std::uint32_t> released;
  // The FETCH ended part-way (the connection lost, a refusal): `messages` holds what came
  // before, `state` the marks as they were; `in_flight` is the UID the server was sending.
  std::optional<std::string> failure;
  std::optional<std::uint32_t> in_flight;
};

// The UIDs to fetch: walking the folder's UIDs (given in descending order), keep those the
// cache does not hold (`held`, ascending), at most limit. So every run brings the folder
// closer to what the server holds, whatever arrived between runs and in whatever order.
std::vector<std::uint32_t> select_imap_uids(const std::vector<std::uint32_t>& uids_desc,
                                            const std::vector<std::uint32_t>& held, std::size_t limit);

// What the cache holds of a folder under one UIDVALIDITY (list_imap_held_uids), asked only
// when the folder changed. Empty function: nothing is held.
using HeldUids = std::function<std::expected<std::vector<std::uint32_t>, std::string>(std::int64_t uid_validity)>;
// Of the UIDs held back after failing, those due for another attempt, at most `limit`
// (list_due_imap_failures). Empty function: none.
using DueUids =
    std::function<std::expected<std::vector<std::uint32_t>, std::string>(std::int64_t uid_validity, std::size_t limit)>;

// UID sets as a server writes them (QRESYNC's VANISHED) turned into ranges first to last,
// ascending, overlapping and adjacent ones merged; "*" (0 in libetpan) reads as the
// highest UID. Nullopt when there are more than kMostUidRanges pieces: the caller then
// lists the folder instead.
inline constexpr std::size_t kMostUidRanges = 65'536;
std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> imap_uid_ranges(
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces);

// The Message-ID of a header block as BODY[HEADER.FIELDS (MESSAGE-ID)] answers it: the
// field's value, unfolded and trimmed, up to its first blank; "" when the block holds no
// such field or the value passes 998 bytes (a header line's bound). Linear in the block.
std::string imap_header_message_id(std::string_view header);

// False when the id names a message of presence.folder that the server no longer holds
// there: another UIDVALIDITY, a UID not among presence.uids, or a folder the server no
// longer lists. An id of another folder is not judged (true).
bool imap_folder_holds(const FolderPresence& presence, const ImapMessageId& id);
// The same for a stored provider message id; one that is no IMAP id is not judged (true).
bool imap_folder_holds(const FolderPresence& presence, std::string_view provider_message_id);

// SELECT, and what the folder holds (or, against its stored state, what left it), for a
// folder the run has no budget left to fetch from.
std::expected<FolderPresence, std::string> imap_folder_presence(ImapSession& session, std::string_view folder,
                                                                const std::optional<FolderState>& previous = std::nullopt);

// SELECT (with QRESYNC, when the session has it and the stored state carries a
// HIGHESTMODSEQ: VANISHED tells what left the folder); then:
// - a folder whose back-fill is complete and whose UIDVALIDITY is the stored one lists
//   nothing when UIDNEXT (and, without QRESYNC, EXISTS) are the stored ones, and searches
//   only the UIDs from the stored UIDNEXT on when new mail came;
// - any other folder is searched whole (UID SEARCH ALL), and without QRESYNC that listing
//   also tells what left it.
// The sync start date bounds every search of what may be fetched (SINCE). The chosen UIDs
// (select_imap_uids) are fetched with UID FETCH BODY.PEEK[]. The back-fill mark becomes 0
// once nothing is missing. A refused (NO/BAD) SELECT or SEARCH fails the call with no
// messages and no state. A FETCH that ends part-way (the connection lost, a refusal) is
// no error of the call: what arrived before is returned with `failure` set. A message the
// parser cannot read is logged, listed in `skipped`, and left out. The due UIDs (`due`)
// are then asked for one by one, within the limit. Each message's raw bytes are held once.
std::expected<ImapFolderFetch, std::string> imap_fetch_folder(ImapSession& session, std::string_view folder,
                                                              const std::optional<FolderState>& previous,
                                                              const std::optional<std::string>& sync_since,
                                                              std::size_t limit, const HeldUids& held = {},
                                                              const DueUids& due = {});

}  // namespace quorvane::email
