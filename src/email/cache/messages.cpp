#include "common/json.hpp"
#include "email/cache/cache.hpp"

#include "common/text/base64.hpp"
#include "common/text/text.hpp"
#include "email/cache/sql.hpp"
#include "email/rules.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

namespace quorvane::email {
using namespace cache_sql;

// ---- messages and attachments ----

namespace {
bool is_bracket(char c) { return c == '<' || c == '>'; }

std::string strip_brackets(std::string text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_bracket(text[begin])) ++begin;
  while (end > begin && is_bracket(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}


// The move detection compares texts byte for byte after A to Z are folded on both sides;
// these are the two sides' texts folded that way, so that a match is plain equality.
// A stored Message-ID loses its surrounding white space and angle brackets, a stored
// sender its surrounding white space; the incoming ones are also lower-cased in full.
std::string stored_id_key(std::string_view message_id) {
  return common::ascii_lower(strip_brackets(common::trim_unicode(message_id)));
}
std::string stored_sender_key(std::string_view sender) { return common::ascii_lower(common::trim_unicode(sender)); }
std::string incoming_id_key(std::string_view message_id) {
  return common::ascii_lower(common::lower_unicode(strip_brackets(common::trim_unicode(message_id))));
}
std::string incoming_sender_key(std::string_view sender) {
  return common::ascii_lower(common::lower_unicode(common::trim_unicode(sender)));
}

// The account's vanished rows in byte order of their provider message id: the order of
// the table's key, which the candidate query followed before the table had other indexes.
CacheResult<std::vector<VanishedRow>> list_vanished_rows(MailCache& db, std::string_view account_id) {
  auto rows = query(db, "SELECT provider_message_id, message_id, sender FROM messages WHERE account_id = ?1 AND vanished = 1",
                    {text_param(account_id)}, [](const Row& r) -> CacheResult<VanishedRow> {
                      auto id = r.text(0);
                      if (!id) return std::unexpected(id.error());
                      auto message_id = r.opt_text(1);
                      if (!message_id) return std::unexpected(message_id.error());
                      auto sender = r.text(2);
                      if (!sender) return std::unexpected(sender.error());
                      return VanishedRow{std::move(*id), message_id->value_or(""), std::move(*sender), true};
                    });
  if (!rows) return rows;
  std::sort(rows->begin(), rows->end(),
            [](const VanishedRow& a, const VanishedRow& b) { return a.provider_message_id < b.provider_message_id; });
  return rows;
}

CacheResult<bool> has_row(MailCache& db, std::string_view account_id, std::string_view provider_message_id) {
  auto own = query_one(db, "SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND provider_message_id = ?2",
                       {text_param(account_id), text_param(provider_message_id)}, integer_column(0));
  if (!own) return std::unexpected(own.error());
  return *own > 0;
}

// The move of the vanished row `moved` onto the incoming key, or else the insert (an update
// of the row with the incoming key when there is one).
CacheResult<void> write_message(MailCache& db, std::string_view account_id, std::string_view provider_message_id,
                                std::string_view folder, const ParsedMessage& m, std::string_view raw,
                                const std::optional<std::string>& moved,
                                std::optional<std::string_view> folder_key = std::nullopt) {
  const Param key = folder_key ? text_param(*folder_key) : null_param();
  if (moved) {
    return execute(db,
                   "UPDATE messages SET provider_message_id = ?1, folder = ?2, vanished = 0, raw = ?3, body_text = ?4, "
                   "body_html = ?5, subject = ?6, sent_at = ?7, folder_key = ?10\n"
                   "                 WHERE account_id = ?8 AND provider_message_id = ?9",
                   {text_param(provider_message_id), text_param(folder), blob_param(raw), text_param(m.body_text),
                    opt_text_param(m.body_html), text_param(m.subject), opt_text_param(m.sent_at),
                    text_param(account_id), text_param(*moved), key});
  }
  return execute(db,
                 "INSERT INTO messages (\n"
                 "                account_id, provider_message_id, folder, message_id, sender, recipients, sent_at, "
                 "subject,\n"
                 "                body_text, body_html, raw, in_reply_to, references_header, vanished, folder_key\n"
                 "             ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0, ?14)\n"
                 "             ON CONFLICT(account_id, provider_message_id) DO UPDATE SET\n"
                 "                folder = excluded.folder,\n"
                 "                raw = excluded.raw,\n"
                 "                body_text = excluded.body_text,\n"
                 "                body_html = excluded.body_html,\n"
                 "                vanished = 0,\n"
                 "                folder_key = excluded.folder_key",
                 {text_param(account_id), text_param(provider_message_id), text_param(folder),
                  opt_text_param(m.message_id), text_param(m.sender), text_param(m.recipients),
                  opt_text_param(m.sent_at), text_param(m.subject), text_param(m.body_text),
                  opt_text_param(m.body_html), blob_param(raw), opt_text_param(m.in_reply_to),
                  opt_text_param(m.references_header), key});
}

const ParsedAttachment& attachment_of(const ParsedAttachment& a) { return a; }
const ParsedAttachment& attachment_of(const ParsedAttachment* a) { return *a; }

// The pairs hold the attachments or point at them, so a stored message's attachment bytes
// are not copied on their way into the table: `bytes`, the row's last column, is inserted
// as zeros that SQLite does not build in memory, and the bytes are written over them in
// place (a bound blob would be copied whole into the row's record first).
template <class Pairs>
CacheResult<void> write_attachment_rows(MailCache& db, std::string_view account_id,
                                        std::string_view provider_message_id, const Pairs& attachments) {
  auto deleted = execute(db, "DELETE FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2",
                         {text_param(account_id), text_param(provider_message_id)});
  if (!deleted) return deleted;
  for (const auto& [ordinal, held] : attachments) {
    const ParsedAttachment& a = attachment_of(held);
    auto inserted = execute(db,
                            "INSERT INTO attachments (account_id, provider_message_id, ordinal, filename, mime_type, "
                            "disposition, content_id, sha256, bytes)\n"
                            "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                            {text_param(account_id), text_param(provider_message_id), int_param(ordinal),
                             text_param(a.filename), text_param(a.mime_type), opt_text_param(a.disposition),
                             opt_text_param(a.content_id), text_param(a.sha256),
                             zeroblob_param(static_cast<std::int64_t>(a.bytes.size()))});
    if (!inserted) return inserted;
    if (a.bytes.empty()) continue;
    if (auto written = write_blob(db, "attachments", "bytes", sqlite3_last_insert_rowid(db.handle()), a.bytes);
        !written)
      return written;
  }
  return {};
}

// The message row (written by `upsert`) and its attachment rows, in one transaction.
// With `handed_over` (the message itself, which the caller gives up), the attachments go
// first and their bytes are let go before the message row, then the raw bytes after it:
// SQLite builds the message's record whole in memory beside the bound raw bytes (`raw`
// is not the row's last column), and that should not meet the attachments too.
template <class Upsert>
CacheResult<void> store_with_attachments(MailCache& db, std::string_view account_id,
                                         std::string_view provider_message_id, const ParsedMessage& message,
                                         Upsert&& upsert, ParsedMessage* handed_over = nullptr,
                                         std::string* raw = nullptr) {
  auto savepoint = Savepoint::begin(db);
  if (!savepoint) return std::unexpected(savepoint.error());
  if (!handed_over)
    if (auto stored = upsert(); !stored) return stored;
  std::vector<std::pair<std::int64_t, const ParsedAttachment*>> numbered;
  numbered.reserve(message.attachments.size());
  std::int64_t ordinal = 0;
  for (const auto& a : message.attachments) numbered.emplace_back(ordinal++, &a);
  if (auto written = write_attachment_rows(db, account_id, provider_message_id, numbered); !written)
    return written;
  if (handed_over) {
    for (auto& a : handed_over->attachments) std::string().swap(a.bytes);
    if (auto stored = upsert(); !stored) return stored;
    if (raw) std::string().swap(*raw);
  }
  return savepoint->commit();
}
}  // namespace

std::optional<std::string> find_moved_message(const std::vector<VanishedRow>& candidates, std::string_view message_id,
                                              std::string_view sender) {
  const std::string wanted_id = incoming_id_key(message_id);
  if (wanted_id.empty() || candidates.empty()) return std::nullopt;
  const std::string wanted_sender = incoming_sender_key(sender);
  for (const auto& c : candidates) {
    if (!c.vanished) continue;
    if (stored_id_key(c.message_id) != wanted_id) continue;
    if (stored_sender_key(c.sender) != wanted_sender) continue;
    return c.provider_message_id;
  }
  return std::nullopt;
}

CacheResult<void> upsert_message(MailCache& db, std::string_view account_id, std::string_view provider_message_id,
                                 std::string_view folder, const ParsedMessage& m, std::string_view raw) {
  auto candidates = list_vanished_rows(db, account_id);
  if (!candidates) return std::unexpected(candidates.error());
  // When the incoming key already has a row, another row cannot be moved onto it (the key
  // is taken): the message is then stored under its own row, which a matching vanished
  // row of that same key still takes over as a move. Without this the batch would stop on
  // the uniqueness error at the same message in every later run.
  auto own = has_row(db, account_id, provider_message_id);
  if (!own) return std::unexpected(own.error());
  if (*own)
    std::erase_if(*candidates, [&](const VanishedRow& c) { return c.provider_message_id != provider_message_id; });
  return write_message(db, account_id, provider_message_id, folder, m, raw,
                       find_moved_message(*candidates, m.message_id.value_or(""), m.sender));
}

// ---- one batch ----

// The vanished rows of the batch's account as the move detection sees them: their folded
// keys by provider message id (in byte order, the order find_moved_message walks), and the
// ids by Message-ID key, so a stored message is matched without walking them all.
struct MessageBatch::Candidates {
  struct Keys {
    std::string id;
    std::string sender;
  };
  std::map<std::string, Keys, std::less<>> by_key;
  std::unordered_map<std::string, std::set<std::string, std::less<>>> by_message_id;

  void add(std::string provider_message_id, std::string_view message_id, std::string_view sender) {
    remove(provider_message_id);
    Keys keys{stored_id_key(message_id), stored_sender_key(sender)};
    if (keys.id.empty()) return;  // never matched: an incoming Message-ID that folds to nothing moves nothing
    by_message_id[keys.id].insert(provider_message_id);
    by_key.emplace(std::move(provider_message_id), std::move(keys));
  }

  void remove(std::string_view provider_message_id) {
    auto it = by_key.find(provider_message_id);
    if (it == by_key.end()) return;
    if (auto ids = by_message_id.find(it->second.id); ids != by_message_id.end()) {
      if (auto id = ids->second.find(provider_message_id); id != ids->second.end()) ids->second.erase(id);
      if (ids->second.empty()) by_message_id.erase(ids);
    }
    by_key.erase(it);
  }

  // As find_moved_message over the rows in key order; with `only`, over that row alone.
  std::optional<std::string> find(std::string_view message_id, std::string_view sender,
                                  std::optional<std::string_view> only) const {
    const std::string wanted_id = incoming_id_key(message_id);
    if (wanted_id.empty()) return std::nullopt;
    const std::string wanted_sender = incoming_sender_key(sender);
    if (only) {
      auto it = by_key.find(*only);
      if (it != by_key.end() && it->second.id == wanted_id && it->second.sender == wanted_sender) return it->first;
      return std::nullopt;
    }
    auto ids = by_message_id.find(wanted_id);
    if (ids == by_message_id.end()) return std::nullopt;
    for (const auto& id : ids->second)
      if (by_key.find(id)->second.sender == wanted_sender) return id;
    return std::nullopt;
  }
};

MessageBatch::MessageBatch(MailCache& db, std::string account_id) : db_(db), account_id_(std::move(account_id)) {}
MessageBatch::~MessageBatch() = default;

CacheResult<void> MessageBatch::store(std::string_view provider_message_id, std::string_view folder,
                                      const ParsedMessage& message, std::string_view raw,
                                      std::optional<std::string_view> folder_key) {
  return store_message(provider_message_id, folder, message, raw, folder_key, nullptr, nullptr);
}

CacheResult<void> MessageBatch::store_handed_over(std::string_view provider_message_id, std::string_view folder,
                                                  ParsedMessage& message, std::string& raw) {
  auto stored = store_message(provider_message_id, folder, message, raw, std::nullopt, &message, &raw);
  for (auto& a : message.attachments) std::string().swap(a.bytes);
  std::string().swap(raw);
  return stored;
}

CacheResult<void> MessageBatch::store_message(std::string_view provider_message_id, std::string_view folder,
                                              const ParsedMessage& message, std::string_view raw,
                                              std::optional<std::string_view> folder_key,
                                              ParsedMessage* handed_over, std::string* raw_owner) {
  if (!candidates_) {
    auto rows = list_vanished_rows(db_, account_id_);
    if (!rows) return std::unexpected(rows.error());
    auto loaded = std::make_unique<Candidates>();
    for (auto& r : *rows) loaded->add(std::move(r.provider_message_id), r.message_id, r.sender);
    candidates_ = std::move(loaded);
  }
  auto own = has_row(db_, account_id_, provider_message_id);
  if (!own) return std::unexpected(own.error());
  const auto moved = candidates_->find(message.message_id.value_or(""), message.sender,
                                       *own ? std::optional<std::string_view>(provider_message_id) : std::nullopt);
  auto stored = store_with_attachments(
      db_, account_id_, provider_message_id, message,
      [&] { return write_message(db_, account_id_, provider_message_id, folder, message, raw, moved, folder_key); },
      handed_over, raw_owner);
  if (!stored) return stored;
  // Committed: the incoming key is visible, and a moved row is no longer vanished.
  candidates_->remove(provider_message_id);
  if (moved) candidates_->remove(*moved);
  return {};
}

CacheResult<void> MessageBatch::mark_vanished(std::string_view provider_message_id,
                                              std::optional<std::string_view> folder) {
  auto marked = folder ? execute(db_,
                                 "UPDATE messages SET vanished = 1 WHERE account_id = ?1 AND provider_message_id = ?2 "
                                 "AND folder = ?3",
                                 {text_param(account_id_), text_param(provider_message_id), text_param(*folder)})
                       : mark_message_vanished(db_, account_id_, provider_message_id);
  if (!marked) return marked;
  return joined_vanished(provider_message_id);
}

CacheResult<void> MessageBatch::mark_vanished_in(std::string_view provider_message_id, std::string_view folder_key,
                                                 std::string_view folder) {
  auto marked = execute(db_,
                        "UPDATE messages SET vanished = 1 WHERE account_id = ?1 AND provider_message_id = ?2 "
                        "AND vanished = 0 AND (folder_key = ?3 OR (folder_key IS NULL AND folder = ?4))",
                        {text_param(account_id_), text_param(provider_message_id), text_param(folder_key),
                         text_param(folder)});
  if (!marked) return marked;
  return joined_vanished(provider_message_id);
}

CacheResult<void> MessageBatch::relocate(std::string_view provider_message_id, std::string_view folder,
                                         std::string_view folder_key) {
  auto moved = execute(db_,
                       "UPDATE messages SET folder = ?3, folder_key = ?4, vanished = 0 "
                       "WHERE account_id = ?1 AND provider_message_id = ?2",
                       {text_param(account_id_), text_param(provider_message_id), text_param(folder),
                        text_param(folder_key)});
  if (!moved) return moved;
  if (candidates_) candidates_->remove(provider_message_id);
  return {};
}

CacheResult<void> MessageBatch::mark_folder_key_vanished(std::string_view folder_key,
                                                         const std::function<bool(std::string_view)>& held) {
  auto ids = query(db_,
                   "SELECT provider_message_id FROM messages INDEXED BY messages_by_folder_key "
                   "WHERE account_id = ?1 AND folder_key = ?2 AND vanished = 0",
                   {text_param(account_id_), text_param(folder_key)}, text_column(0));
  if (!ids) return std::unexpected(ids.error());
  std::erase_if(*ids, [&](const std::string& id) { return held(id); });
  if (ids->empty()) return {};
  auto savepoint = Savepoint::begin(db_);
  if (!savepoint) return std::unexpected(savepoint.error());
  for (const auto& id : *ids) {
    auto marked = execute(db_, "UPDATE messages SET vanished = 1 WHERE account_id = ?1 AND provider_message_id = ?2",
                          {text_param(account_id_), text_param(id)});
    if (!marked) return marked;
    if (auto joined = joined_vanished(id); !joined) return joined;
  }
  return savepoint->commit();
}

CacheResult<void> MessageBatch::joined_vanished(std::string_view provider_message_id) {
  if (!candidates_ || changed_rows(db_) == 0) return {};
  // The row joins the candidates with the values it keeps while vanished.
  auto row = query_optional(db_, "SELECT message_id, sender FROM messages WHERE account_id = ?1 AND provider_message_id = ?2",
                            {text_param(account_id_), text_param(provider_message_id)},
                            [](const Row& r) -> CacheResult<std::pair<std::string, std::string>> {
                              auto message_id = r.opt_text(0);
                              if (!message_id) return std::unexpected(message_id.error());
                              auto sender = r.text(1);
                              if (!sender) return std::unexpected(sender.error());
                              return std::pair{message_id->value_or(""), std::move(*sender)};
                            });
  if (!row) return std::unexpected(row.error());
  if (*row) candidates_->add(std::string(provider_message_id), (*row)->first, (*row)->second);
  return {};
}

CacheResult<void> MessageBatch::mark_folder_vanished(std::string_view folder,
                                                     const std::function<bool(std::string_view)>& held) {
  auto ids = query(db_, "SELECT provider_message_id FROM messages WHERE account_id = ?1 AND vanished = 0 AND folder = ?2",
                   {text_param(account_id_), text_param(folder)}, text_column(0));
  if (!ids) return std::unexpected(ids.error());
  std::erase_if(*ids, [&](const std::string& id) { return held(id); });
  if (ids->empty()) return {};
  // One commit for the folder, however many rows it loses.
  auto savepoint = Savepoint::begin(db_);
  if (!savepoint) return std::unexpected(savepoint.error());
  for (const auto& id : *ids)
    if (auto marked = mark_vanished(id, folder); !marked) return marked;
  return savepoint->commit();
}

CacheResult<void> mark_message_vanished(MailCache& db, std::string_view account_id,
                                        std::string_view provider_message_id) {
  return execute(db, "UPDATE messages SET vanished = 1 WHERE account_id = ?1 AND provider_message_id = ?2",
                 {text_param(account_id), text_param(provider_message_id)});
}

CacheResult<void> replace_message_attachments(MailCache& db, std::string_view account_id,
                                              std::string_view provider_message_id,
                                              const std::vector<std::pair<std::int64_t, ParsedAttachment>>& attachments) {
  return write_attachment_rows(db, account_id, provider_message_id, attachments);
}

std::optional<std::int64_t> PageTotals::find(std::uint32_t version, std::string_view account_id,
                                             const std::optional<std::string>& folder) const {
  if (version != version_) return std::nullopt;
  for (const auto& c : counted_)
    if (c.account_id == account_id && c.folder == folder) return c.total;
  return std::nullopt;
}

void PageTotals::keep(std::uint32_t version, std::string_view account_id, const std::optional<std::string>& folder,
                      std::int64_t total) {
  constexpr std::size_t kMostKept = 32;  // accounts times folders a user pages through
  if (version != version_ || counted_.size() >= kMostKept) counted_.clear();
  version_ = version;
  counted_.push_back(Counted{std::string(account_id), folder, total});
}

CacheResult<MessagePage> list_message_page(MailCache& db, std::string_view account_id,
                                           const std::optional<std::string>& folder,
                                           std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  // One statement each for a page of every folder and a page of one folder, so that each
  // goes to its index (a condition "?2 IS NULL OR folder = ?2" would keep the folder's
  // count from the narrow index): the same rows as one statement for both.
  const std::int64_t page_limit = limit.value_or(-1);
  const std::int64_t page_offset = offset && *offset > 0 ? *offset : 0;
  auto summary = [](const Row& r) -> CacheResult<MessageSummary> {
    auto id = r.text(0);
    if (!id) return std::unexpected(id.error());
    auto f = r.text(1);
    if (!f) return std::unexpected(f.error());
    auto message_id = r.opt_text(2);
    if (!message_id) return std::unexpected(message_id.error());
    auto sender = r.text(3);
    if (!sender) return std::unexpected(sender.error());
    auto sent_at = r.opt_text(4);
    if (!sent_at) return std::unexpected(sent_at.error());
    auto subject = r.text(5);
    if (!subject) return std::unexpected(subject.error());
    return MessageSummary{std::move(*id),     std::move(*f),       std::move(*message_id),
                          std::move(*sender), std::move(*sent_at), std::move(*subject)};
  };
  auto rows = folder ? query(db,
                             "SELECT provider_message_id, folder, message_id, sender, sent_at, subject\n"
                             "             FROM messages WHERE account_id = ?1 AND vanished = 0 AND folder = ?2\n"
                             "             ORDER BY sent_at DESC, provider_message_id DESC\n"
                             "             LIMIT ?3 OFFSET ?4",
                             {text_param(account_id), text_param(*folder), int_param(page_limit), int_param(page_offset)},
                             summary)
                     : query(db,
                             "SELECT provider_message_id, folder, message_id, sender, sent_at, subject\n"
                             "             FROM messages WHERE account_id = ?1 AND vanished = 0\n"
                             "             ORDER BY sent_at DESC, provider_message_id DESC\n"
                             "             LIMIT ?2 OFFSET ?3",
                             {text_param(account_id), int_param(page_limit), int_param(page_offset)}, summary);
  if (!rows) return std::unexpected(rows.error());
  // The page's read brought the data version up to date, so a total kept at that
  // version counts exactly the rows the page was read from.
  auto& kept = db.page_totals();
  if (auto seen = data_version(db)) {
    if (auto total = kept.find(*seen, account_id, folder)) return MessagePage{std::move(*rows), *total};
  }
  auto total = folder ? query_one(db, "SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND vanished = 0 AND folder = ?2",
                                  {text_param(account_id), text_param(*folder)}, integer_column(0))
                      : query_one(db, "SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND vanished = 0",
                                  {text_param(account_id)}, integer_column(0));
  if (!total) return std::unexpected(total.error());
  if (auto counted_at = data_version(db)) kept.keep(*counted_at, account_id, folder, *total);
  return MessagePage{std::move(*rows), *total};
}

namespace {
void write_detail_head(const MessageDetail& m, std::size_t bodies, std::size_t raw_size, std::size_t room,
                       std::string& out);
void write_detail_tail(const MessageDetail& m, std::string& out);

constexpr std::string_view kDetailColumns =
    "SELECT provider_message_id, folder, message_id, sender, recipients, sent_at, subject, body_text, body_html, "
    "in_reply_to, references_header, ";

// Columns 0 to 10 of a detail row into the first eleven fields; every column is read, the
// first failure in column order is the result.
CacheResult<void> read_detail_texts(const Row& r, MessageDetail& d) {
  auto required = [&](int i, std::string& out) -> CacheResult<void> {
    auto v = r.text(i);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  auto optional = [&](int i, std::optional<std::string>& out) -> CacheResult<void> {
    auto v = r.opt_text(i);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  for (auto step : {required(0, d.provider_message_id), required(1, d.folder), optional(2, d.message_id),
                    required(3, d.sender), required(4, d.recipients), optional(5, d.sent_at), required(6, d.subject),
                    required(7, d.body_text), optional(8, d.body_html), optional(9, d.in_reply_to),
                    optional(10, d.references_header)})
    if (!step) return std::unexpected(step.error());
  return {};
}

// raw_bytes: the raw message stays bytes in `raw` (for a reply written as text), else it
// is Base64 in `raw_base64`.
CacheResult<std::optional<MessageDetail>> read_message_row(MailCache& db, std::string_view account_id,
                                                           std::string_view provider_message_id, bool raw_bytes) {
  return query_optional(
      db,
      std::string(kDetailColumns) +
          "raw\n"
          "             FROM messages WHERE account_id = ?1 AND provider_message_id = ?2",
      {text_param(account_id), text_param(provider_message_id)}, [raw_bytes](const Row& r) -> CacheResult<MessageDetail> {
        MessageDetail d;
        if (auto read = read_detail_texts(r, d); !read) return std::unexpected(read.error());
        auto raw = r.bytes(11);
        if (!raw) return std::unexpected(raw.error());
        if (raw_bytes) d.raw = std::move(*raw);
        else d.raw_base64 = common::base64_encode(*raw);
        return d;
      });
}

// Where a blob lies and how long it is, read without its bytes: typeof() and length() of a
// column are answered from the row's header, the column's pages are not read.
struct BlobPlace {
  std::int64_t rowid = 0;
  std::int64_t size = 0;
};

// From three columns: typeof(the blob), length(the blob), rowid. A value of another
// storage class fails as Row::bytes fails for the blob's own column (`index`, `name`).
CacheResult<BlobPlace> read_blob_place(const Row& r, int first, int index, std::string_view name) {
  auto type = r.text(first);
  if (!type) return std::unexpected(type.error());
  if (*type != "blob") {
    const int storage = *type == "null"      ? SQLITE_NULL
                        : *type == "integer" ? SQLITE_INTEGER
                        : *type == "real"    ? SQLITE_FLOAT
                                             : SQLITE_TEXT;
    return fail(std::string("Invalid column type ") + storage_class_name(storage) + " at index: " +
                std::to_string(index) + ", name: " + std::string(name));
  }
  auto size = r.integer(first + 1);
  if (!size) return std::unexpected(size.error());
  auto rowid = r.integer(first + 2);
  if (!rowid) return std::unexpected(rowid.error());
  return BlobPlace{*rowid, *size};
}

// The JSON text of a Base64 string of `size` bytes, plus room.
std::size_t base64_text_size(std::int64_t size) { return (static_cast<std::size_t>(size) + 2) / 3 * 4 + 2; }
}  // namespace

CacheResult<std::optional<MessageDetail>> get_message_row(MailCache& db, std::string_view account_id,
                                                          std::string_view provider_message_id) {
  return read_message_row(db, account_id, provider_message_id, false);
}

CacheResult<std::optional<MessageDetail>> get_message_row_raw(MailCache& db, std::string_view account_id,
                                                              std::string_view provider_message_id) {
  return read_message_row(db, account_id, provider_message_id, true);
}

namespace {
// A body column of a detail row as the row gives it: its storage class and, from the
// same row, where its text lies; the text itself is read from the pages when the reply is
// written.
struct BodyColumn {
  std::string type;  // typeof() of the column
  int index = 0;
  const char* name = "";
  bool optional = false;

  CacheResult<void> check() const {
    if (type == "text" || (optional && type == "null")) return {};
    const int storage = type == "null" ? SQLITE_NULL : type == "integer" ? SQLITE_INTEGER : type == "real" ? SQLITE_FLOAT
                                                                                                           : SQLITE_BLOB;
    return fail(std::string("Invalid column type ") + storage_class_name(storage) + " at index: " +
                std::to_string(index) + ", name: " + name);
  }
};

// The columns of a detail row but its bodies and its raw bytes, with the first failure
// of each part of the row kept in column order: the texts before the bodies fail first,
// those after them only once the bodies were read whole.
struct DetailRow {
  MessageDetail texts;
  std::optional<CacheError> before_bodies, after_bodies;
  BodyColumn body_text{"", 7, "body_text", false}, body_html{"", 8, "body_html", true};
  BlobPlace raw;
  std::int64_t rowid = 0;
};

CacheResult<DetailRow> read_detail_row(const Row& r) {
  DetailRow d;
  auto keep = [](std::optional<CacheError>& first, auto result, auto& into) {
    if (!result) {
      if (!first) first = result.error();
      return;
    }
    into = std::move(*result);
  };
  keep(d.before_bodies, r.text(0), d.texts.provider_message_id);
  keep(d.before_bodies, r.text(1), d.texts.folder);
  keep(d.before_bodies, r.opt_text(2), d.texts.message_id);
  keep(d.before_bodies, r.text(3), d.texts.sender);
  keep(d.before_bodies, r.text(4), d.texts.recipients);
  keep(d.before_bodies, r.opt_text(5), d.texts.sent_at);
  keep(d.before_bodies, r.text(6), d.texts.subject);
  keep(d.before_bodies, r.text(7), d.body_text.type);
  keep(d.before_bodies, r.text(8), d.body_html.type);
  keep(d.after_bodies, r.opt_text(9), d.texts.in_reply_to);
  keep(d.after_bodies, r.opt_text(10), d.texts.references_header);
  keep(d.before_bodies, r.integer(13), d.rowid);
  auto raw = read_blob_place(r, 11, 11, "raw");
  if (!raw) {
    if (!d.after_bodies) d.after_bodies = raw.error();
  } else {
    d.raw = *raw;
  }
  return d;
}

// The row's bodies' lengths in bytes, told by the pages' own record of them.
CacheResult<std::int64_t> body_bytes(MailCache& db, const BodyColumn& c, std::int64_t rowid) {
  if (c.type != "text") return 0;
  sqlite3_blob* blob = nullptr;
  const int rc = sqlite3_blob_open(db.handle(), "main", "messages", c.name, rowid, 0, &blob);
  const std::int64_t n = rc == SQLITE_OK ? sqlite3_blob_bytes(blob) : 0;
  if (blob) sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db.handle()));
  return n;
}
}  // namespace

CacheResult<std::optional<std::string>> message_detail_text(MailCache& db, std::string_view account_id,
                                                            std::string_view provider_message_id, std::size_t room) {
  // One read transaction: the bodies and the raw bytes read later are of the row the
  // texts came from.
  auto snapshot = Savepoint::begin(db);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto row = query_optional(db,
                            "SELECT provider_message_id, folder, message_id, sender, recipients, sent_at, subject, "
                            "typeof(body_text), typeof(body_html), in_reply_to, references_header, "
                            "typeof(raw), length(raw), rowid\n"
                            "             FROM messages WHERE account_id = ?1 AND provider_message_id = ?2",
                            {text_param(account_id), text_param(provider_message_id)}, read_detail_row);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  DetailRow& d = **row;
  if (d.before_bodies) return std::unexpected(*d.before_bodies);
  for (const BodyColumn* c : {&d.body_text, &d.body_html})
    if (auto checked = c->check(); !checked) return std::unexpected(checked.error());
  std::int64_t bodies = 0;
  for (const BodyColumn* c : {&d.body_text, &d.body_html}) {
    auto n = body_bytes(db, *c, d.rowid);
    if (!n) return std::unexpected(n.error());
    bodies += *n;
  }
  std::string text;
  write_detail_head(d.texts, static_cast<std::size_t>(bodies), static_cast<std::size_t>(d.raw.size), room, text);
  for (const BodyColumn* c : {&d.body_text, &d.body_html}) {
    text += c == &d.body_text ? ",\"bodyText\":" : ",\"bodyHtml\":";
    if (c->type != "text") {
      text += "null";
    } else if (auto written = append_text_json(db, "messages", c->name, d.rowid, c->index, text); !written) {
      return std::unexpected(written.error());
    }
  }
  if (d.after_bodies) return std::unexpected(*d.after_bodies);
  write_detail_tail(d.texts, text);
  if (auto written = append_blob_base64(db, "messages", "raw", d.raw.rowid, d.raw.size, text); !written)
    return std::unexpected(written.error());
  text += '}';
  if (auto done = snapshot->commit(); !done) return std::unexpected(done.error());
  return std::optional<std::string>(std::move(text));
}

CacheResult<std::optional<std::string>> attachment_base64_text(MailCache& db, std::string_view account_id,
                                                               std::string_view provider_message_id,
                                                               std::int64_t ordinal, std::size_t room) {
  auto snapshot = Savepoint::begin(db);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto place = query_optional(
      db,
      "SELECT typeof(bytes), length(bytes), rowid FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2 "
      "AND ordinal = ?3",
      {text_param(account_id), text_param(provider_message_id), int_param(ordinal)},
      [](const Row& r) { return read_blob_place(r, 0, 0, "bytes"); });
  if (!place) return std::unexpected(place.error());
  if (!*place) return std::optional<std::string>{};
  std::string text;
  text.reserve(base64_text_size((*place)->size) + room);
  if (auto written = append_blob_base64(db, "attachments", "bytes", (*place)->rowid, (*place)->size, text); !written)
    return std::unexpected(written.error());
  if (auto done = snapshot->commit(); !done) return std::unexpected(done.error());
  return std::optional<std::string>(std::move(text));
}

CacheResult<std::vector<std::string>> list_local_folder_names(MailCache& db, std::string_view account_id) {
  auto provider = query_optional(db, "SELECT provider FROM accounts WHERE id = ?1", {text_param(account_id)},
                                 text_column(0));
  if (!provider) return std::unexpected(provider.error());
  if (!*provider) return fail("mailbox not found");
  auto folders = query(db, "SELECT DISTINCT folder FROM messages WHERE account_id = ?1 AND vanished = 0",
                       {text_param(account_id)}, text_column(0));
  if (!folders) return std::unexpected(folders.error());
  std::vector<std::string> names = std::move(*folders);
  // A Graph account's selection holds folder ids, not the folder texts of its messages.
  if (**provider == "imap") {
    auto selected = list_account_folder_ids(db, account_id);
    if (!selected) return std::unexpected(selected.error());
    for (auto& id : *selected)
      if (std::find(names.begin(), names.end(), id) == names.end()) names.push_back(std::move(id));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

CacheResult<std::vector<AttachmentInfo>> list_attachment_rows(MailCache& db, std::string_view account_id,
                                                              std::string_view provider_message_id) {
  return query(db,
               "SELECT ordinal, filename, mime_type, disposition, content_id, sha256, length(bytes)\n"
               "             FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2 ORDER BY ordinal",
               {text_param(account_id), text_param(provider_message_id)},
               [](const Row& r) -> CacheResult<AttachmentInfo> {
                 auto ordinal = r.integer(0);
                 if (!ordinal) return std::unexpected(ordinal.error());
                 auto filename = r.text(1);
                 if (!filename) return std::unexpected(filename.error());
                 auto mime = r.text(2);
                 if (!mime) return std::unexpected(mime.error());
                 auto disposition = r.opt_text(3);
                 if (!disposition) return std::unexpected(disposition.error());
                 auto content_id = r.opt_text(4);
                 if (!content_id) return std::unexpected(content_id.error());
                 auto sha = r.text(5);
                 if (!sha) return std::unexpected(sha.error());
                 auto size = r.integer(6);
                 if (!size) return std::unexpected(size.error());
                 return AttachmentInfo{*ordinal,          std::move(*filename),   std::move(*mime),
                                       std::move(*disposition), std::move(*content_id), std::move(*sha), *size};
               });
}

CacheResult<std::optional<std::string>> read_attachment_bytes(MailCache& db, std::string_view account_id,
                                                              std::string_view provider_message_id,
                                                              std::int64_t ordinal) {
  return query_optional(
      db, "SELECT bytes FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2 AND ordinal = ?3",
      {text_param(account_id), text_param(provider_message_id), int_param(ordinal)},
      [](const Row& r) { return r.bytes(0); });
}

namespace {
common::Json opt_json(const std::optional<std::string>& v) { return v ? common::Json(*v) : common::Json(nullptr); }
}  // namespace

common::Json serialize_message_summary(const MessageSummary& m) {
  common::Json j = common::Json::object();
  j["providerMessageId"] = m.provider_message_id;
  j["folder"] = m.folder;
  j["messageId"] = opt_json(m.message_id);
  j["sender"] = m.sender;
  j["sentAt"] = opt_json(m.sent_at);
  j["subject"] = m.subject;
  return j;
}

common::Json serialize_message_page(const MessagePage& page) {
  common::Json messages = common::Json::array();
  for (const auto& m : page.messages) messages.push_back(serialize_message_summary(m));
  common::Json j = common::Json::object();
  j["messages"] = std::move(messages);
  j["total"] = page.total;
  return j;
}

common::Json serialize_message_detail(const MessageDetail& m) {
  common::Json j = common::Json::object();
  j["providerMessageId"] = m.provider_message_id;
  j["folder"] = m.folder;
  j["messageId"] = opt_json(m.message_id);
  j["sender"] = m.sender;
  j["recipients"] = m.recipients;
  j["sentAt"] = opt_json(m.sent_at);
  j["subject"] = m.subject;
  j["bodyText"] = m.body_text;
  j["bodyHtml"] = opt_json(m.body_html);
  j["inReplyTo"] = opt_json(m.in_reply_to);
  j["referencesHeader"] = opt_json(m.references_header);
  j["rawBase64"] = m.raw_base64;
  return j;
}

void append_base64_string(std::string& out, std::string_view bytes) {
  // Room for the channel's closing text too: a string grown past its room is copied whole.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4 + 2 + 256);
  out += '"';
  // Whole groups of three bytes a chunk, so the chunks' Base64 joins into the whole's.
  constexpr std::size_t kChunk = std::size_t{3} << 14;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) out += common::base64_encode(bytes.substr(at, kChunk));
  out += '"';
}

namespace {
// The JSON writer's text of one value: invalid UTF-8 replaced, as the channel's dump of
// serialize_message_detail gives it.
void json_text(std::string& out, const std::string& v) {
  out += common::Json(v).dump(-1, ' ', false, common::Json::error_handler_t::replace);
}
void json_opt(std::string& out, const std::optional<std::string>& v) {
  if (v) json_text(out, *v);
  else out += "null";
}

// The JSON text of a MessageDetail from its start up to the value of "subject", with room
// reserved for the whole text: its texts (`bodies` bytes of bodies among them), the Base64
// of `raw_size` bytes, the closing text and `room` bytes more.
void write_detail_head(const MessageDetail& m, std::size_t bodies, std::size_t raw_size, std::size_t room,
                       std::string& out) {
  // Room for the whole text at once, unless its texts need many escapes.
  std::size_t texts = bodies;
  for (const std::string* t : {&m.provider_message_id, &m.folder, &m.sender, &m.recipients, &m.subject})
    texts += t->size();
  for (const auto* t : {&m.message_id, &m.sent_at, &m.in_reply_to, &m.references_header})
    texts += *t ? (*t)->size() : 0;
  out.reserve(out.size() + texts + texts / 8 + (raw_size + 2) / 3 * 4 + 1024 + room);
  out += "{\"providerMessageId\":";
  json_text(out, m.provider_message_id);
  out += ",\"folder\":";
  json_text(out, m.folder);
  out += ",\"messageId\":";
  json_opt(out, m.message_id);
  out += ",\"sender\":";
  json_text(out, m.sender);
  out += ",\"recipients\":";
  json_text(out, m.recipients);
  out += ",\"sentAt\":";
  json_opt(out, m.sent_at);
  out += ",\"subject\":";
  json_text(out, m.subject);
}

// After the bodies: the last two texts and the key of "rawBase64".
void write_detail_tail(const MessageDetail& m, std::string& out) {
  out += ",\"inReplyTo\":";
  json_opt(out, m.in_reply_to);
  out += ",\"referencesHeader\":";
  json_opt(out, m.references_header);
  out += ",\"rawBase64\":";
}
}  // namespace

void write_message_detail_json(const MessageDetail& m, std::string& out) {
  write_detail_head(m, m.body_text.size() + (m.body_html ? m.body_html->size() : 0), m.raw.size(), 0, out);
  out += ",\"bodyText\":";
  json_text(out, m.body_text);
  out += ",\"bodyHtml\":";
  json_opt(out, m.body_html);
  write_detail_tail(m, out);
  append_base64_string(out, m.raw);
  out += '}';
}

common::Json serialize_attachment_info(const AttachmentInfo& a) {
  common::Json j = common::Json::object();
  j["ordinal"] = a.ordinal;
  j["filename"] = a.filename;
  j["mimeType"] = a.mime_type;
  j["disposition"] = opt_json(a.disposition);
  j["contentId"] = opt_json(a.content_id);
  j["sha256"] = a.sha256;
  j["sizeBytes"] = a.size_bytes;
  return j;
}

// ---- synchronisation batch writers ----

CacheResult<void> store_fetched_message(MailCache& db, std::string_view account_id,
                                        std::string_view provider_message_id, std::string_view folder,
                                        const ParsedMessage& message, std::string_view raw) {
  return store_with_attachments(db, account_id, provider_message_id, message, [&] {
    return upsert_message(db, account_id, provider_message_id, folder, message, raw);
  });
}

CacheResult<void> apply_graph_batch(MailCache& db, std::string_view account_id, const std::vector<GraphChange>& changes,
                                    const std::vector<FolderCursor>& cursors) {
  MessageBatch batch(db, std::string(account_id));
  for (const auto& change : changes) {
    CacheResult<void> done;
    if (!change.removed) {
      done = batch.store(change.provider_message_id, change.folder, change.parsed, change.raw);
    } else if (change.folder.empty()) {
      done = batch.mark_vanished(change.provider_message_id);
    } else {
      // Graph keeps an item's id when it moves to another folder, and the old folder's
      // delta then reports it removed, possibly after (or a run later than) the new
      // folder's delta stored it. Only a removal from the folder the row was last stored
      // from hides it.
      done = batch.mark_vanished(change.provider_message_id, change.folder);
    }
    if (!done) return done;
  }
  for (const auto& c : cursors) {
    // An unreadable stored state is replaced: the cursor is what the next pass needs.
    FolderState state = load_folder_state(db, account_id, c.folder).value_or(FolderState{});
    const std::string text = c.cursor.value_or("");
    state.delta_cursor = text.empty() ? std::nullopt : std::optional<std::string>(text);
    auto saved = save_folder_state_if_changed(db, account_id, c.folder, state);
    if (!saved) return saved;
  }
  return {};
}

}  // namespace quorvane::email
