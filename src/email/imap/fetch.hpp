#pragma once
// One IMAP folder's messages that the cache does not hold yet, newest first, handed over as
// they arrive; the folder's state (FolderState) tells an unchanged folder without listing
// it. Stores nothing. A run looks at every selected folder first (imap_look_folder: what
// left it, what may be fetched), stores what it learnt, then fetches (imap_fetch_looked), so
// that a message moved into a folder fetched first is met as a move whatever the order.
#include "email/imap/session.hpp"
#include "email/imap/message_id.hpp"
#include "email/store_link.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::email {

// What a look at one folder found, before anything of it is fetched.
struct ImapFolderLook {
  std::string folder;
  FolderPresence presence;  // what the folder holds now, or what left it
  // The marks under the folder's UIDVALIDITY, with what its SELECT said. When `done`, the
  // state to store as it is: nothing is missing (the back-fill is complete).
  FolderState state;
  FolderState stored;  // the marks as they were (under this UIDVALIDITY): kept by a fetch that ends part-way
  // The UIDs that may be fetched, ascending: those the sync start date allows; of a
  // complete folder judged by its SELECT, only those from its stored UIDNEXT on.
  std::vector<std::uint32_t> fetchable;
  std::size_t missing = 0;  // of those, how many the cache lacks
  bool done = false;        // nothing to fetch (held-back UIDs due aside)
  bool validity_changed = false;  // the cache's messages of the former UIDVALIDITY wait for re-association
};

struct ImapFolderFetch {
  std::vector<FetchedMessage> messages;  // in the order the server sent them (none when handed over)
  std::size_t taken = 0;                 // messages of the limit's choice that arrived
  FolderState state;                     // the folder's new marks
  std::vector<std::uint32_t> skipped;    // UIDs whose message the parser cannot read
  FolderPresence presence;               // what the folder holds now, or what left it
  // Chosen UIDs the answer gave no content for (left out of it, or without BODY[]): the
  // cache holds them back and tries them again later.
  std::vector<std::uint32_t> unfetchable;
  // Held-back UIDs no longer owed: their message came, or the folder no longer holds them.
  std::vector<std::uint32_t> released;
  // The FETCH ended part-way (the connection lost, a refusal): what came before was handed
  // over, `state` holds the marks as they were; `in_flight` is the UID the server was
  // sending. It is the message's fault (held back, with a growing wait) only when the server
  // answered for it (`in_flight_blamed`: a refusal, a response without its body, a body
  // announced beyond what can be held); a connection lost while it was in flight is the
  // connection's, and the message is asked for again in the next run, after the rest.
  std::optional<std::string> failure;
  std::optional<std::uint32_t> in_flight;
  bool in_flight_blamed = false;
  // A message could not be handed over (the cache failed): its text; the rest was dropped.
  std::optional<std::string> local_failure;
  // The folder's UIDVALIDITY changed since its look: nothing was fetched.
  bool left = false;
};

// The UIDs to fetch: walking the folder's UIDs (given in descending order), keep those the
// cache does not hold (`held`, ascending), at most limit. So every run brings the folder
// closer to what the server holds, whatever arrived between runs and in whatever order.
std::vector<std::uint32_t> select_imap_uids(const std::vector<std::uint32_t>& uids_desc,
                                            const std::vector<std::uint32_t>& held, std::size_t limit);

// What the cache holds of a folder under one UIDVALIDITY (list_imap_held_uids), asked only
// when the folder changed. Empty function: nothing is held.
using HeldUids = std::function<std::expected<std::vector<std::uint32_t>, std::string>(std::int64_t uid_validity)>;
// Of the UIDs held back after failing, the next page of those due for another attempt,
// after the pages given before (empty: no more). Empty function: none. One whose last
// attempt ended the FETCH is asked for alone, so that it holds back no other.
struct DueUid {
  std::uint32_t uid = 0;
  bool alone = false;
};
using DueUids = std::function<std::expected<std::vector<DueUid>, std::string>(std::int64_t uid_validity, std::size_t page)>;

// How long the held-back UIDs of a run may take: asked for while the window lasts, from
// the run's first retry, however many are due (a few at a time, after each folder's other
// mail).
inline constexpr std::chrono::seconds kImapRetryWindow{15};
struct ImapRetryWindow {
  std::optional<std::chrono::steady_clock::time_point> until;  // from the first retry
  bool open() const { return !until || std::chrono::steady_clock::now() < *until; }
};

// Where each message goes as it arrives, instead of the result's `messages`: false when it
// could not be kept (the fetch then drops the rest and sets `local_failure` to `failure`'s
// text). `tick` is called while a FETCH receives a body or waits on the server, at least
// every quarter of a second, so that what arrived is kept while the server makes it wait.
struct ImapFetchHooks {
  std::function<bool(FetchedMessage&&)> message;
  std::function<void()> tick;
  std::function<std::string()> failure;
};

// UID sets as a server writes them (QRESYNC's VANISHED) turned into ranges first to last,
// ascending, overlapping and adjacent ones merged; "*" (0 in libetpan) reads as the
// highest UID. Nullopt when there are more than kMostUidRanges pieces: the caller then
// lists the folder instead.
inline constexpr std::size_t kMostUidRanges = 65'536;
std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> imap_uid_ranges(
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces);

// The header section of a message as a server answers BODY[HEADER] (RFC 3501): its lines up
// to and with the empty line that ends them; the whole message when none does. Nullopt past
// kMostHeaderBytes: such a header identifies nothing.
inline constexpr std::size_t kMostHeaderBytes = 256 * 1024;
std::optional<std::string_view> imap_header_section(std::string_view raw);
// SHA-256 of the header section, as bytes; empty when it has none within the bound.
std::string imap_header_digest(std::string_view raw);

// False when the id names a message of presence.folder that the server no longer holds
// there: another UIDVALIDITY (but the former one whose messages wait for the new listing),
// a UID not among presence.uids, or a folder the server no longer lists. An id of another
// folder is not judged (true).
bool imap_folder_holds(const FolderPresence& presence, const ImapMessageId& id);
// The same for a stored provider message id; one that is no IMAP id is not judged (true).
bool imap_folder_holds(const FolderPresence& presence, std::string_view provider_message_id);

// SELECT (with QRESYNC, when the session has it and the stored state carries a
// HIGHESTMODSEQ: VANISHED over the UIDs the cache knows tells what left the folder), then
// what the folder holds or what left it, and what may be fetched:
// - a folder whose back-fill is complete and whose UIDVALIDITY is the stored one lists
//   nothing when UIDNEXT (and, without QRESYNC, EXISTS) are the stored ones, and searches
//   only the UIDs from the stored UIDNEXT on when new mail came. When something changed,
//   its EXISTS is compared with what the cache holds after the change (`held`) and the
//   mail that came; where they differ, whatever the server's reading, the folder is listed;
// - any other folder is searched whole (UID SEARCH ALL), which also tells what left it;
// - after a UIDVALIDITY change, each listed message's size and header digest are learnt,
//   so that the cache's messages that are the same keep their place under their new ids.
// The sync start date bounds every search of what may be fetched (SINCE). A refused
// (NO/BAD) SELECT or SEARCH fails the call.
std::expected<ImapFolderLook, std::string> imap_look_folder(ImapSession& session, std::string_view folder,
                                                            const std::optional<FolderState>& previous,
                                                            const std::optional<std::string>& sync_since,
                                                            const HeldUids& held = {});

// SELECT again, then UID FETCH BODY.PEEK[] of what the cache lacks (select_imap_uids, at
// most limit), each message handed over as it arrives (hooks.message) or kept in
// `messages`; the back-fill mark becomes 0 once nothing is missing. Then, while `retries`
// is open (none when null), the due held-back UIDs (`due`), a few at a time. A FETCH that
// ends part-way (the connection lost, a refusal) is no error of the call: `failure` is set. A
// message the parser cannot read is logged, listed in `skipped`, and left out. A folder
// whose UIDVALIDITY changed since the look is left for the next run (nothing fetched, the
// state as the look found it).
std::expected<ImapFolderFetch, std::string> imap_fetch_looked(ImapSession& session, const ImapFolderLook& look,
                                                              std::size_t limit, const HeldUids& held = {},
                                                              const DueUids& due = {},
                                                              ImapRetryWindow* retries = nullptr,
                                                              const ImapFetchHooks& hooks = {});

// The look and the fetch in one, for a caller that stores nothing between them: after a
// UIDVALIDITY change it returns what the look learnt (no message) and fetches nothing.
std::expected<ImapFolderFetch, std::string> imap_fetch_folder(ImapSession& session, std::string_view folder,
                                                              const std::optional<FolderState>& previous,
                                                              const std::optional<std::string>& sync_since,
                                                              std::size_t limit, const HeldUids& held = {},
                                                              const DueUids& due = {});

}  // namespace quorvane::email
