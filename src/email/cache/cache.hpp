#pragma once
// The mail cache: one SQLite file, "email.sqlite", holding the accounts and their selected
// folders, the per-folder synchronisation state, the messages with their raw bytes, the
// attachments and the web interface's bookkeeping. One connection per process; every
// operation borrows it for one call while the caller holds the cache lock of EmailState.
// Statements run one by one in autocommit mode: an operation of several statements that
// fails part-way keeps what ran before the failure. The exceptions: a stored message's row
// and its attachment rows commit together (store_fetched_message, MessageBatch), and an
// IMAP run's whole batch is one transaction (store_imap_batch, email/cache/sync.hpp).
// cache.cpp opens the file and holds the schema; accounts.cpp, folders.cpp,
// messages.cpp and bookkeeping.cpp hold the operations of their tables, all
// through the statement layer of sql.hpp.
#include "common/json_fwd.hpp"
#include "email/mime/parsed_message.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace quorvane::email {

// A failure of the mail store. `message` is the text callers pass on unchanged (SQLite's
// message, or one of the store's fixed texts); `sqlite_code` is SQLite's extended result
// code when SQLite reported the failure, else 0.
struct CacheError {
  std::string message;
  int sqlite_code = 0;
};

template <class T>
using CacheResult = std::expected<T, CacheError>;

// Totals of the message page already counted. Counting steps over every index entry of
// the account, the page only over the rows it returns, so a total is kept while the file's
// data version (moved by every commit, this connection's or another's) stays the one it
// was counted at.
class PageTotals {
 public:
  std::optional<std::int64_t> find(std::uint32_t version, std::string_view account_id,
                                   const std::optional<std::string>& folder) const;
  void keep(std::uint32_t version, std::string_view account_id, const std::optional<std::string>& folder,
            std::int64_t total);

 private:
  struct Counted {
    std::string account_id;
    std::optional<std::string> folder;
    std::int64_t total = 0;
  };
  std::uint32_t version_ = 0;
  std::vector<Counted> counted_;
};

// The open mail cache connection; closes the connection when dropped.
class MailCache {
 public:
  explicit MailCache(sqlite3* db) : db_(db) {}
  ~MailCache();
  MailCache(const MailCache&) = delete;
  MailCache& operator=(const MailCache&) = delete;
  sqlite3* handle() const { return db_; }
  PageTotals& page_totals() { return page_totals_; }

 private:
  // Reached only under EmailState::cache's lock (with_email_cache).
  sqlite3* db_;
  PageTotals page_totals_;
};

// Creates the parent folders, opens (or creates) the file, sets a 5 s busy time-out, runs
// the schema batch and the `sync_since` column migration.
CacheResult<std::unique_ptr<MailCache>> open_email_cache(const std::filesystem::path& path);

// ---- records shared with the transports ----

// ParsedMessage and ParsedAttachment: the parser's record (email/mime/parsed_message.hpp).

// One message fetched over IMAP.
struct FetchedMessage {
  std::string provider_message_id;
  std::string folder;
  ParsedMessage parsed;
  std::string raw;
};

// What one IMAP folder holds on the server at the time of a run: its UIDVALIDITY and the
// UIDs under it, ascending. No UIDVALIDITY: the server no longer lists the folder.
// A delta presence knows only what left the folder since its stored state (the UID ranges
// of QRESYNC's VANISHED, first to last, ascending and apart; none when the folder did not
// change), so a run of an unchanged folder never lists it.
struct FolderPresence {
  std::string folder;
  std::optional<std::int64_t> uid_validity;
  std::vector<std::uint32_t> uids;
  bool delta = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> gone = {};
  // The UIDVALIDITY before a change, whose stored messages stay listed until the new
  // listing has replaced them (imap_folder_holds spares them). In the run of the change,
  // `identities` holds the folder's messages as the server names them now, so that stored
  // messages that are provably the same (the same size and header section, one to one)
  // take their new ids without being fetched again.
  struct Identity {
    std::uint32_t uid = 0;
    std::int64_t size = 0;
    std::string header_digest;  // SHA-256 of BODY[HEADER], as bytes (imap_header_digest)
  };
  std::optional<std::int64_t> former_validity = {};
  std::vector<Identity> identities = {};
};

// One change of a Microsoft Graph folder; a removed change uses only its id (and folder).
// `folder` is the folder's path as shown, `folder_id` the Graph folder id it was read from
// (empty: the folder is known by its path alone). A relocated change carries no content:
// the cache already holds the message, which now lies (again) in this folder.
struct GraphChange {
  std::string provider_message_id;
  std::string folder;
  bool removed = false;
  ParsedMessage parsed;
  std::string raw;
  std::string folder_id = {};
  bool relocated = false;
};

// The synchronisation state of one folder row; the default is the state of a folder
// without a row.
struct FolderState {
  std::optional<std::int64_t> uid_validity;
  std::int64_t highest_uid = 0;
  std::optional<std::int64_t> backfill_uid;
  std::optional<std::string> delta_cursor;
  // IMAP: what the folder's SELECT said when the marks were taken (HIGHESTMODSEQ with
  // QRESYNC, UIDNEXT, EXISTS), so that a later run tells an unchanged folder, and what left
  // or came into it, without listing it.
  std::optional<std::int64_t> highest_modseq = std::nullopt;
  std::optional<std::int64_t> uid_next = std::nullopt;
  std::optional<std::int64_t> message_count = std::nullopt;
  // IMAP: of the folder's messages at its last listing, how many the sync start date leaves
  // out (so that its EXISTS can be compared with what the cache holds).
  std::optional<std::int64_t> outside_count = std::nullopt;
  // IMAP: the UIDVALIDITY before the last change while the cache still lists messages of it
  // that were not re-associated; cleared once the folder is complete again, and those rows
  // are then marked vanished.
  std::optional<std::int64_t> former_uid_validity = std::nullopt;
  bool operator==(const FolderState&) const = default;
};

// A folder key (IMAP mailbox name or Graph folder id) with its delta cursor. In the list a
// Graph pass returns the cursor is always present, and the empty text clears it.
struct FolderCursor {
  std::string folder;
  std::optional<std::string> cursor;
  bool operator==(const FolderCursor&) const = default;
};

// ---- accounts and selected folders ----

struct AccountRow {
  std::string id;
  std::string provider;
  std::string address;
  std::int64_t interval_secs = 0;
  std::optional<std::int64_t> last_sync_at;
  std::string status;
  std::optional<std::string> sync_since;
  bool operator==(const AccountRow&) const = default;
};

CacheResult<void> insert_account(MailCache& db, std::string_view id, std::string_view provider,
                                 std::string_view address, const std::optional<std::string>& sync_since);
CacheResult<void> update_account(MailCache& db, std::string_view id, std::string_view address,
                                 const std::optional<std::string>& sync_since);
// With `stamp`, `last_sync_at` becomes the wall-clock time in milliseconds.
CacheResult<void> set_account_status(MailCache& db, std::string_view id, std::string_view status, bool stamp);
CacheResult<void> set_account_interval(MailCache& db, std::string_view id, std::int64_t seconds);
CacheResult<std::vector<AccountRow>> list_account_rows(MailCache& db);
// Removes the account's rows from all nine tables.
CacheResult<void> delete_account_data(MailCache& db, std::string_view id);
CacheResult<std::vector<std::string>> list_account_folder_ids(MailCache& db, std::string_view account_id);
// A folder id given twice is stored once (the first occurrence keeps its place).
CacheResult<void> replace_account_folders(MailCache& db, std::string_view account_id,
                                          const std::vector<std::string>& folder_ids);

// Milliseconds since the Unix epoch from the wall clock; 0 before the epoch.
std::int64_t now_millis();

// ---- folder synchronisation state ----

CacheResult<FolderState> load_folder_state(MailCache& db, std::string_view account_id, std::string_view folder);
CacheResult<void> save_folder_state(MailCache& db, std::string_view account_id, std::string_view folder,
                                    const FolderState& state);
// save_folder_state, except that a row that already holds this state is left as it is: a
// run with nothing new then commits nothing for it (each commit of the cache syncs the
// disk several times).
CacheResult<void> save_folder_state_if_changed(MailCache& db, std::string_view account_id, std::string_view folder,
                                               const FolderState& state);
CacheResult<void> delete_folder_states(MailCache& db, std::string_view account_id);
CacheResult<std::vector<std::pair<std::string, FolderState>>> list_folder_paths(MailCache& db,
                                                                               std::string_view account_id);
CacheResult<std::vector<FolderCursor>> list_folder_cursors(MailCache& db, std::string_view account_id);
// The UIDs the cache holds of one IMAP folder under one UIDVALIDITY, ascending, each once:
// its visible messages and the UIDs held back after failing (note_imap_failures). What the
// server holds beyond them is what a run still has to fetch.
CacheResult<std::vector<std::uint32_t>> list_imap_held_uids(MailCache& db, std::string_view account_id,
                                                            std::string_view folder, std::int64_t uid_validity);
// Of those held back, the ones whose next attempt is due at now_ms, longest due first, at
// most `limit`, after the row `after` (the last of the page before) when given.
struct ImapDue {
  std::uint32_t uid = 0;
  std::int64_t next_attempt_at = 0;
  bool ended_fetch = false;  // its last attempt ended the FETCH (and the run): asked for alone
  bool operator==(const ImapDue&) const = default;
};
CacheResult<std::vector<ImapDue>> list_due_imap_failures(MailCache& db, std::string_view account_id,
                                                         std::string_view folder, std::int64_t uid_validity,
                                                         std::int64_t now_ms, const std::optional<ImapDue>& after,
                                                         std::int64_t limit);
// After a UIDVALIDITY change of presence.folder: each visible stored message of the former
// UIDVALIDITY that is provably one of presence.identities (the only stored message with its
// size and header section, and the only one on the server) takes that UID's new id, with its
// attachments and bookkeeping. Messages either side has more of keep their ids.
CacheResult<void> reassociate_imap_folder(MailCache& db, std::string_view account_id, const FolderPresence& presence);
// A message fetched under a new UIDVALIDITY whose bytes a stored message of the former one
// (still listed, in the same folder) has byte for byte: that row takes the new id, with its
// attachments and bookkeeping, before the message is stored over it.
CacheResult<void> adopt_former_imap_row(MailCache& db, std::string_view account_id, std::string_view folder,
                                        std::int64_t former_validity, std::string_view provider_message_id,
                                        std::string_view raw);
// Held-back UIDs of presence.folder that name nothing the server holds: of another
// UIDVALIDITY, of a folder no longer listed, or not held by the presence.
CacheResult<void> release_imap_failures(MailCache& db, std::string_view account_id, const FolderPresence& presence);
// The wait before the next attempt at a UID that failed `attempts` times: none after the
// first failure (the next run), then 5 minutes, doubling, at most a day (the test build may
// change the 5 minutes: seam IMAP_RETRY_BASE_MS).
std::int64_t imap_retry_delay_ms(std::int64_t attempts);
// UIDs that were asked for and gave no message the cache can keep (the server refused or
// ended the FETCH at it, no content, unreadable): one more failure each, tried again after
// imap_retry_delay_ms; `ended_fetch`: the FETCH ended at them.
CacheResult<void> note_imap_failures(MailCache& db, std::string_view account_id, std::string_view folder,
                                     std::int64_t uid_validity, const std::vector<std::uint32_t>& uids,
                                     std::string_view error, std::int64_t now_ms, bool ended_fetch = false);
// UIDs whose message was in flight when the connection was lost: owed again at once (not
// counted as a failure of theirs), asked for after the folder's other mail and the others due.
CacheResult<void> note_imap_interrupted(MailCache& db, std::string_view account_id, std::string_view folder,
                                        std::int64_t uid_validity, const std::vector<std::uint32_t>& uids,
                                        std::string_view error, std::int64_t now_ms);
// note_imap_failures with "no message content", now.
CacheResult<void> add_imap_unfetchable(MailCache& db, std::string_view account_id, std::string_view folder,
                                       std::int64_t uid_validity, const std::vector<std::uint32_t>& uids);
// UIDs whose message has now been stored: no longer held back.
CacheResult<void> clear_imap_failures(MailCache& db, std::string_view account_id, std::string_view folder,
                                      std::int64_t uid_validity, const std::vector<std::uint32_t>& uids);
// A UID held back after failing.
struct ImapFailureRecord {
  std::string folder;
  std::int64_t uid_validity = 0;
  std::uint32_t uid = 0;
  std::int64_t attempts = 0;
  std::int64_t next_attempt_at = 0;  // milliseconds since the Unix epoch
  std::string last_error;
  bool operator==(const ImapFailureRecord&) const = default;
};
CacheResult<std::vector<ImapFailureRecord>> list_imap_failures(MailCache& db, std::string_view account_id);

// ---- messages and attachments ----

struct VanishedRow {
  std::string provider_message_id;
  std::string message_id;  // NULL reads as the empty text
  std::string sender;
  bool vanished = true;
};

struct MessageSummary {
  std::string provider_message_id;
  std::string folder;
  std::optional<std::string> message_id;
  std::string sender;
  std::optional<std::string> sent_at;
  std::string subject;
  bool operator==(const MessageSummary&) const = default;
};

struct MessagePage {
  std::vector<MessageSummary> messages;
  std::int64_t total = 0;
};

struct MessageDetail {
  std::string provider_message_id;
  std::string folder;
  std::optional<std::string> message_id;
  std::string sender;
  std::string recipients;
  std::optional<std::string> sent_at;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references_header;
  std::string raw_base64;
  std::string raw;  // the raw bytes instead, from get_message_row_raw
};

struct AttachmentInfo {
  std::int64_t ordinal = 0;
  std::string filename;
  std::string mime_type;
  std::optional<std::string> disposition;
  std::optional<std::string> content_id;
  std::string sha256;
  std::int64_t size_bytes = 0;
};

// Stores a message as a new row, as an update of the row with its key, or as the move of
// a vanished row with the same Message-ID and sender onto the incoming key.
CacheResult<void> upsert_message(MailCache& db, std::string_view account_id, std::string_view provider_message_id,
                                 std::string_view folder, const ParsedMessage& message, std::string_view raw);
CacheResult<void> mark_message_vanished(MailCache& db, std::string_view account_id,
                                        std::string_view provider_message_id);
CacheResult<void> replace_message_attachments(MailCache& db, std::string_view account_id,
                                              std::string_view provider_message_id,
                                              const std::vector<std::pair<std::int64_t, ParsedAttachment>>& attachments);
// The provider message id of the first vanished candidate whose Message-ID and sender match.
std::optional<std::string> find_moved_message(const std::vector<VanishedRow>& candidates, std::string_view message_id,
                                              std::string_view sender);

CacheResult<MessagePage> list_message_page(MailCache& db, std::string_view account_id,
                                           const std::optional<std::string>& folder,
                                           std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
CacheResult<std::optional<MessageDetail>> get_message_row(MailCache& db, std::string_view account_id,
                                                          std::string_view provider_message_id);
// The same with the raw message as bytes in `raw` (raw_base64 empty), for a reply
// written straight as JSON text: its Base64 is then made once, in the reply.
CacheResult<std::optional<MessageDetail>> get_message_row_raw(MailCache& db, std::string_view account_id,
                                                              std::string_view provider_message_id);
// The JSON text of get_message_row's MessageDetail as serialize_message_detail writes it
// (its keys, values and escapes), the raw bytes' Base64 made from the cache's pages a
// piece at a time: only the text is held whole. `room` more bytes are reserved, so that a
// channel can put its own text around it without the text being moved. Absent: no row.
CacheResult<std::optional<std::string>> message_detail_text(MailCache& db, std::string_view account_id,
                                                            std::string_view provider_message_id, std::size_t room);
// The same for read_attachment_bytes: the bytes as one JSON string of their Base64.
CacheResult<std::optional<std::string>> attachment_base64_text(MailCache& db, std::string_view account_id,
                                                               std::string_view provider_message_id,
                                                               std::int64_t ordinal, std::size_t room);
// Fails with "mailbox not found" when the account has no row.
CacheResult<std::vector<std::string>> list_local_folder_names(MailCache& db, std::string_view account_id);
CacheResult<std::vector<AttachmentInfo>> list_attachment_rows(MailCache& db, std::string_view account_id,
                                                              std::string_view provider_message_id);
CacheResult<std::optional<std::string>> read_attachment_bytes(MailCache& db, std::string_view account_id,
                                                              std::string_view provider_message_id,
                                                              std::int64_t ordinal);

common::Json serialize_message_summary(const MessageSummary& m);
common::Json serialize_message_page(const MessagePage& page);
common::Json serialize_message_detail(const MessageDetail& m);
common::Json serialize_attachment_info(const AttachmentInfo& a);
// Appends the JSON text of serialize_message_detail of the same message read with
// get_message_row (the same keys and values), its Base64 made from `raw` in place.
void write_message_detail_json(const MessageDetail& m, std::string& out);
// Appends the bytes' Base64 as one JSON string, encoded piecewise into `out`.
void append_base64_string(std::string& out, std::string_view bytes);

// ---- synchronisation batch writers ----

// The message, then its attachments (numbered from 0) under the incoming id, committed
// together: a failure or a crash part-way leaves neither.
CacheResult<void> store_fetched_message(MailCache& db, std::string_view account_id,
                                        std::string_view provider_message_id, std::string_view folder,
                                        const ParsedMessage& message, std::string_view raw);

// The writes of one synchronisation batch of one account, with the results of the
// per-message operations above (store_fetched_message, mark_message_vanished). The
// account's vanished rows, which the move detection compares every stored message with,
// are read once, at the first stored message, and then kept in step with what the batch
// writes (a stored or moved message leaves them, a message marked vanished joins them),
// so a message costs its own statements only, however big the account.
class MessageBatch {
 public:
  MessageBatch(MailCache& db, std::string account_id);
  ~MessageBatch();
  MessageBatch(const MessageBatch&) = delete;
  MessageBatch& operator=(const MessageBatch&) = delete;

  // With a folder key (a Graph folder id), the row records it beside the folder's path.
  CacheResult<void> store(std::string_view provider_message_id, std::string_view folder, const ParsedMessage& message,
                          std::string_view raw, std::optional<std::string_view> folder_key = std::nullopt);
  // As store, for a message the caller gives up: each attachment's bytes and then the raw
  // bytes are let go as soon as they are written (empty afterwards, whatever the result),
  // so one message costs about twice its raw size at the most while it is stored.
  CacheResult<void> store_handed_over(std::string_view provider_message_id, std::string_view folder,
                                      ParsedMessage& message, std::string& raw);
  // With a folder, only a row last stored from that folder is marked.
  CacheResult<void> mark_vanished(std::string_view provider_message_id,
                                  std::optional<std::string_view> folder = std::nullopt);
  // Marks the row vanished when it was last stored from the folder with this key (or, for a
  // row stored before keys were kept, from a folder of that path).
  CacheResult<void> mark_vanished_in(std::string_view provider_message_id, std::string_view folder_key,
                                     std::string_view folder);
  // The row (vanished or not) now lies in this folder, visible.
  CacheResult<void> relocate(std::string_view provider_message_id, std::string_view folder,
                             std::string_view folder_key);
  // As mark_folder_vanished, for the rows of the folder with this key.
  CacheResult<void> mark_folder_key_vanished(std::string_view folder_key,
                                             const std::function<bool(std::string_view)>& held);
  // Marks vanished, in one transaction, every visible row last stored from `folder` whose
  // provider message id `held` answers false for: what the server no longer holds there.
  // Rows are never deleted, so a moved message is found again by the move detection.
  CacheResult<void> mark_folder_vanished(std::string_view folder,
                                         const std::function<bool(std::string_view)>& held);

  struct Candidates;

 private:
  CacheResult<void> joined_vanished(std::string_view provider_message_id);
  CacheResult<void> store_message(std::string_view provider_message_id, std::string_view folder,
                                  const ParsedMessage& message, std::string_view raw,
                                  std::optional<std::string_view> folder_key, ParsedMessage* handed_over,
                                  std::string* raw_owner);

  MailCache& db_;
  std::string account_id_;
  std::unique_ptr<Candidates> candidates_;  // not read before the first store
};
// Every change in list order, then every cursor in list order; the first failure ends it.
CacheResult<void> apply_graph_batch(MailCache& db, std::string_view account_id, const std::vector<GraphChange>& changes,
                                    const std::vector<FolderCursor>& cursors);

// ---- Microsoft Graph bookkeeping (graph.cpp) ----
// A Graph message's row carries the id of the folder it was stored from (`folder_key`),
// besides the folder's path it is shown under; three tables of their own keep what the
// Graph side needs between runs: the path each synchronised folder had (graph_folders,
// with whether a full listing of it is under way), the ids that full listing has shown so
// far (graph_listing), and the messages that could not be fetched (graph_failures).

// Where the cache holds a Graph message, seen from one folder.
struct GraphMessagePlace {
  enum class Where {
    InFolder,   // its row is of this folder
    Elsewhere,  // its row is of another folder
    Unkeyed,    // stored before folders were known by id: only its path is known
  };
  Where where = Where::InFolder;
  bool vanished = false;
  std::string folder;  // Unkeyed: the folder path it was stored under
  bool operator==(const GraphMessagePlace&) const = default;
};

// A message an earlier run could not fetch or read, tried again from next_attempt_at on.
struct GraphFailureRecord {
  std::string provider_message_id;
  std::string folder_id;
  std::string folder;
  std::int64_t attempts = 0;
  std::int64_t next_attempt_at = 0;  // milliseconds since the Unix epoch
  std::string last_error;
  bool operator==(const GraphFailureRecord&) const = default;
};

// What a run does with a failure record. Unsettled: the cache holds the message under
// another folder than the one whose page listed it, and Graph could not be asked which holds
// it; the record keeps the question open, asked again from the next run on.
struct GraphFailureUpdate {
  enum class Op { Failed, Cleared, Moved, Unsettled };
  Op op = Op::Failed;
  std::string provider_message_id;
  std::string folder_id;
  std::string folder;
  std::string error;  // Failed: why it could not be fetched
};

// One selected folder whose page a run read.
struct GraphFolderRead {
  std::string folder_id;
  std::string path;
  bool listing_started = false;  // a full listing of the folder began with this page
  bool round_ended = false;      // the folder's listing (or delta round) reached its end
  std::vector<std::string> listed;  // the message ids the page listed as present
};

// A selected folder whose page could not be read (its own failure: the other folders go
// on), or, `cleared`, one that failed before and was read again.
struct GraphFolderFailure {
  std::string folder_id;
  std::string folder;
  std::string error;
  bool cleared = false;
};

// A folder that failed `attempts` times in a row, read again from next_attempt_at on.
struct GraphFolderWait {
  std::string folder_id;
  std::int64_t attempts = 0;
  std::int64_t next_attempt_at = 0;  // milliseconds since the Unix epoch
  std::string last_error;
  bool operator==(const GraphFolderWait&) const = default;
};

// Everything one Graph run writes.
struct GraphPassWrites {
  const std::vector<std::pair<std::string, std::string>>& folders;  // selected and listed: id, path
  const std::vector<std::string>& gone_folders;                      // selected, no longer listed
  const std::vector<GraphChange>& changes;
  const std::vector<GraphFailureUpdate>& failures;
  const std::vector<GraphFolderRead>& folders_read;
  const std::vector<FolderCursor>& cursors;
  std::int64_t now_ms = 0;
  std::vector<GraphFolderFailure> folder_failures = {};
};

// 5 minutes (the test build may change them through the seam named), doubled `doublings`
// times, at most a day: the waits between attempts at what failed.
std::int64_t retry_wait_ms(std::string_view base_seam, std::int64_t doublings);
// The wait before the next attempt at a message that failed `attempts` times: 5 minutes,
// doubling, at most a day (the test build may change the first wait: seam
// GRAPH_RETRY_BASE_MS).
std::int64_t graph_retry_delay_ms(std::int64_t attempts);

CacheResult<std::optional<GraphMessagePlace>> find_graph_message(MailCache& db, std::string_view account_id,
                                                                 std::string_view provider_message_id,
                                                                 std::string_view folder_id);
CacheResult<std::optional<GraphFailureRecord>> find_graph_failure(MailCache& db, std::string_view account_id,
                                                                  std::string_view provider_message_id);
// Records whose next attempt is due at now_ms, earliest first, at most `limit`.
CacheResult<std::vector<GraphFailureRecord>> list_due_graph_failures(MailCache& db, std::string_view account_id,
                                                                     std::int64_t now_ms, std::int64_t limit);
CacheResult<std::vector<GraphFailureRecord>> list_graph_failures(MailCache& db, std::string_view account_id);
// The account's folders that failed and wait for their next attempt.
CacheResult<std::vector<GraphFolderWait>> list_graph_folder_waits(MailCache& db, std::string_view account_id);
// The folders a Graph run has noted (graph_folders): id and path, by id.
CacheResult<std::vector<std::pair<std::string, std::string>>> list_graph_known_folders(MailCache& db,
                                                                                       std::string_view account_id);
// The folders whose full listing (a first one, or one after the delta state expired) is under way.
CacheResult<std::vector<std::string>> list_graph_listing_folders(MailCache& db, std::string_view account_id);

// One Graph run's writes, in this order: the folders' paths (a renamed folder's messages
// take its new path; messages stored before folders were known by id take their folder's
// id), the folders the server no longer lists (their messages marked vanished, their
// bookkeeping and cursor dropped), the changes (stored, vanished only from the folder they
// were reported removed from, relocated), the failure records, the listings (a folder whose
// full listing ended has every message the listing did not show marked vanished), and last
// the cursors, so that a run stopped part-way leaves the cursors where they were.
CacheResult<void> apply_graph_pass(MailCache& db, std::string_view account_id, const GraphPassWrites& writes);

// ---- web-interface bookkeeping ----

struct SuggestionRow {
  std::string provider_message_id;
  std::string case_id;
  std::string reason;
  bool operator==(const SuggestionRow&) const = default;
};

CacheResult<bool> is_message_ingested(MailCache& db, std::string_view account_id, std::string_view provider_message_id);
CacheResult<void> mark_message_ingested(MailCache& db, std::string_view account_id,
                                        std::string_view provider_message_id);
CacheResult<std::vector<std::string>> list_classified_ids(MailCache& db, std::string_view account_id);
CacheResult<void> mark_message_classified(MailCache& db, std::string_view account_id,
                                          std::string_view provider_message_id);
CacheResult<std::vector<SuggestionRow>> list_suggestion_rows(MailCache& db, std::string_view account_id);
// All or nothing: on a failing pair (a case id named twice fails on the table's key, with
// SQLite's message) the message keeps the suggestions it had.
CacheResult<void> replace_message_suggestions(MailCache& db, std::string_view account_id,
                                              std::string_view provider_message_id,
                                              const std::vector<std::pair<std::string, std::string>>& suggestions);
CacheResult<std::optional<std::string>> get_classification_json(MailCache& db, std::string_view account_id,
                                                                std::string_view content_key);
CacheResult<void> put_classification_row(MailCache& db, std::string_view account_id, std::string_view content_key,
                                         std::string_view snapshot_key, std::string_view result_json);
common::Json serialize_suggestion_row(const SuggestionRow& row);

}  // namespace quorvane::email
