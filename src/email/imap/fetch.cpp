#include "email/imap/fetch.hpp"

#include "common/log.hpp"
#include "email/imap/tls_stream.hpp"
#include "email/mime/mime.hpp"

#include <libetpan/libetpan.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quorvane::email {
namespace {

template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const {
    if (p) F(p);
  }
};
using SetPtr = std::unique_ptr<mailimap_set, Freer<mailimap_set, mailimap_set_free>>;
using FetchTypePtr = std::unique_ptr<mailimap_fetch_type, Freer<mailimap_fetch_type, mailimap_fetch_type_free>>;
using SearchKeyPtr = std::unique_ptr<mailimap_search_key, Freer<mailimap_search_key, mailimap_search_key_free>>;
using ListPtr = std::unique_ptr<clist, Freer<clist, mailimap_fetch_list_free>>;
using SearchResultPtr = std::unique_ptr<clist, Freer<clist, mailimap_search_result_free>>;

// The date part of the criteria as a libetpan search key, which writes it as IMAP does:
// ALL, or SINCE with the day (DD-Mon-YYYY).
SearchKeyPtr date_key(const std::optional<SyncDate>& since) {
  if (!since) return SearchKeyPtr(mailimap_search_key_new_all());
  mailimap_date* date = mailimap_date_new(static_cast<int>(since->day), static_cast<int>(since->month), since->year);
  if (!date) return nullptr;
  SearchKeyPtr key(mailimap_search_key_new_since(date));
  if (!key) mailimap_date_free(date);
  return key;
}

std::string select_failure_text(const ImapReply& reply) {
  std::string code = reply.code.empty() ? std::string("none") : reply.code;
  if (reply.status == "NO") return "no response: code: " + code + ", info: " + reply.text;
  if (reply.status == "BAD") return "bad response: code: " + code + ", info: " + reply.text;
  std::string status = reply.status == "BYE" ? "Bye" : reply.status == "PREAUTH" ? "PreAuth" : reply.status;
  if (status.empty()) status = "unknown";
  return "io: status: " + status + ", code: " + code + ", information: " + reply.text;
}

std::string select_failure(ImapSession& session, int rc) {
  if (ImapReply untagged = imap_untagged_failure(session); !untagged.status.empty())
    return select_failure_text(untagged);
  if (rc != MAILIMAP_ERROR_SELECT) return imap_failure_text(session, rc);
  return select_failure_text(imap_last_reply(session));
}

// The FETCH responses, taken as libetpan reads them: each message's BODY[] literal is
// written straight into the string that will keep it (sized from the literal's length),
// parsed as soon as its response is complete, handed over (or kept in the result), and
// never held by libetpan as well.
struct FetchCapture {
  std::string_view folder;
  std::int64_t uid_validity = 0;
  ImapFolderFetch* out = nullptr;
  const ImapFetchHooks* hooks = nullptr;
  std::string body;  // the BODY[] bytes of the response being read
  bool sized = false;
  std::optional<std::string> failure;        // a body this side could not hold (out of memory)
  std::optional<std::string> local_failure;  // a message the hooks could not keep
  std::vector<std::uint32_t> kept;     // UIDs whose message was read
  std::vector<std::uint32_t> seen;     // UIDs of every complete response, as they came
  std::vector<std::uint32_t> empty;    // UIDs whose response carried no content
};

void tick(FetchCapture* c) {
  if (c->hooks && c->hooks->tick && !c->local_failure) c->hooks->tick();
}

bool on_body_bytes(int, mailimap_msg_att_body_section*, const char* bytes, size_t length, void* context) {
  auto* c = static_cast<FetchCapture*>(context);
  try {
    if (!c->failure) c->body.append(bytes, length);
  } catch (...) {
    c->failure = "io: out of memory";
    std::string().swap(c->body);
  }
  tick(c);
  return true;  // libetpan keeps no copy
}

void on_body_progress(size_t, size_t total, void* context) {
  auto* c = static_cast<FetchCapture*>(context);
  if (c->sized) return;
  c->sized = true;
  try {
    if (!c->failure) c->body.reserve(total);
  } catch (...) {
    c->failure = "io: out of memory";
  }
}

void on_wait(void* context) { tick(static_cast<FetchCapture*>(context)); }

template <class T>
bool note(FetchCapture* c, std::vector<T>& list, T value) {
  try {
    list.push_back(value);
    return true;
  } catch (...) {
    if (!c->failure) c->failure = "io: out of memory";
    return false;
  }
}

void on_response(mailimap_msg_att* att, void* context) {
  auto* c = static_cast<FetchCapture*>(context);
  std::string body = std::move(c->body);
  c->body = std::string();
  c->sized = false;
  if (c->failure || !att || !att->att_list) return;
  std::optional<std::uint32_t> uid;
  bool has_body = false;
  for (clistiter* a = clist_begin(att->att_list); a; a = clist_next(a)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(a));
    if (!item || item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) continue;
    mailimap_msg_att_static* st = item->att_data.att_static;
    if (st->att_type == MAILIMAP_MSG_ATT_UID) uid = st->att_data.att_uid;
    if (st->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && st->att_data.att_body_section) {
      mailimap_msg_att_body_section* section = st->att_data.att_body_section;
      // A quoted (not literal) body bypasses the byte hook; NIL has no body at all.
      if (section->sec_body_part && body.empty()) body.assign(section->sec_body_part, section->sec_length);
      has_body = has_body || section->sec_body_part || !body.empty();
    }
  }
  if (uid && !note(c, c->seen, *uid)) return;
  if (uid && !has_body && !note(c, c->empty, *uid)) return;
  if (!uid || !has_body) return;  // no UID, or no message content: skipped, no error
  try {
    auto parsed = parse_raw_message(body);
    if (!parsed) {
      // One message the parser cannot read must not hold the folder back for ever: it is
      // left out (its UID still counts as fetched) and the rest goes on.
      c->out->skipped.push_back(*uid);
      common::logger("quorvane::email::imap_fetch")
          ->warn("skipped a message that cannot be read: folder {}, UID {}: {}", c->folder, *uid, parsed.error());
      return;
    }
    if (c->local_failure) return;  // the cache failed: nothing more is kept
    FetchedMessage message{
        .provider_message_id = ImapMessageId{std::string(c->folder), c->uid_validity, *uid}.to_string(),
        .folder = std::string(c->folder),
        .parsed = std::move(*parsed),
        .raw = std::move(body)};
    if (c->hooks && c->hooks->message) {
      if (!c->hooks->message(std::move(message))) {
        c->local_failure = c->hooks->failure ? c->hooks->failure() : std::string("the message could not be kept");
        return;
      }
    } else {
      c->out->messages.push_back(std::move(message));
    }
    c->kept.push_back(*uid);
  } catch (...) {
    if (!c->failure) c->failure = "io: out of memory";
  }
}

// Installs the hooks for one FETCH and removes them whichever way it ends.
class CaptureHooks {
 public:
  CaptureHooks(mailimap* imap, FetchCapture& capture) : imap_(imap) {
    mailimap_set_msg_body_handler(imap_, on_body_bytes, &capture);
    mailimap_set_msg_att_handler(imap_, on_response, &capture);
    mailimap_set_progress_callback(imap_, on_body_progress, nullptr, &capture);
    if (capture.hooks && capture.hooks->tick) tls_stream_set_wait_hook(imap_->imap_stream, on_wait, &capture);
  }
  ~CaptureHooks() {
    mailimap_set_msg_body_handler(imap_, nullptr, nullptr);
    mailimap_set_msg_att_handler(imap_, nullptr, nullptr);
    mailimap_set_progress_callback(imap_, nullptr, nullptr, nullptr);
    tls_stream_set_wait_hook(imap_->imap_stream, nullptr, nullptr);
  }
  CaptureHooks(const CaptureHooks&) = delete;
  CaptureHooks& operator=(const CaptureHooks&) = delete;

 private:
  mailimap* imap_;
};

// What an identity FETCH (RFC822.SIZE and BODY.PEEK[HEADER]) gives: each header section is
// digested as it arrives, so that a slice of the folder costs its digests, not its headers.
struct Digester {
  std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>> ctx{EVP_MD_CTX_new()};
  bool started = false;
  std::size_t bytes = 0;
  void reset() {
    started = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    bytes = 0;
  }
  void add(std::string_view piece) {
    if (!started) reset();
    bytes += piece.size();
    if (started && bytes <= kMostHeaderBytes) EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
  }
  // Empty when nothing came or the section passed the bound.
  std::string finish() {
    std::string out;
    if (started && bytes <= kMostHeaderBytes) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      if (EVP_DigestFinal_ex(ctx.get(), digest, &n) == 1) out.assign(reinterpret_cast<char*>(digest), n);
    }
    started = false;
    bytes = 0;
    return out;
  }
};

struct IdentityCapture {
  std::vector<FolderPresence::Identity>* out = nullptr;
  Digester digest;
  bool streamed = false;
  bool failed = false;
};

bool on_header_bytes(int, mailimap_msg_att_body_section*, const char* bytes, size_t length, void* context) {
  auto* c = static_cast<IdentityCapture*>(context);
  c->digest.add(std::string_view(bytes, length));
  c->streamed = true;
  return true;
}

void on_identity(mailimap_msg_att* att, void* context) {
  auto* c = static_cast<IdentityCapture*>(context);
  FolderPresence::Identity identity;
  bool has_size = false;
  std::optional<std::string_view> quoted;
  for (clistiter* a = att && att->att_list ? clist_begin(att->att_list) : nullptr; a; a = clist_next(a)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(a));
    if (!item || item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) continue;
    mailimap_msg_att_static* st = item->att_data.att_static;
    if (st->att_type == MAILIMAP_MSG_ATT_UID) identity.uid = st->att_data.att_uid;
    if (st->att_type == MAILIMAP_MSG_ATT_RFC822_SIZE) {
      identity.size = static_cast<std::int64_t>(st->att_data.att_rfc822_size);
      has_size = true;
    }
    if (st->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && st->att_data.att_body_section &&
        st->att_data.att_body_section->sec_body_part)
      quoted = std::string_view(st->att_data.att_body_section->sec_body_part, st->att_data.att_body_section->sec_length);
  }
  if (!c->streamed && quoted) c->digest.add(*quoted);
  identity.header_digest = c->digest.finish();
  c->streamed = false;
  if (!identity.uid || !has_size || identity.header_digest.empty()) return;
  try {
    c->out->push_back(std::move(identity));
  } catch (...) {
    c->failed = true;
  }
}

// libetpan hands responses to the hooks only while a body progress function is set.
void on_header_progress(size_t, size_t, void*) {}

class IdentityHooks {
 public:
  IdentityHooks(mailimap* imap, IdentityCapture& capture) : imap_(imap) {
    mailimap_set_msg_body_handler(imap_, on_header_bytes, &capture);
    mailimap_set_msg_att_handler(imap_, on_identity, &capture);
    mailimap_set_progress_callback(imap_, on_header_progress, nullptr, &capture);
  }
  ~IdentityHooks() {
    mailimap_set_msg_body_handler(imap_, nullptr, nullptr);
    mailimap_set_msg_att_handler(imap_, nullptr, nullptr);
    mailimap_set_progress_callback(imap_, nullptr, nullptr, nullptr);
  }
  IdentityHooks(const IdentityHooks&) = delete;
  IdentityHooks& operator=(const IdentityHooks&) = delete;

 private:
  mailimap* imap_;
};

}  // namespace

std::vector<std::uint32_t> select_imap_uids(const std::vector<std::uint32_t>& uids_desc,
                                            const std::vector<std::uint32_t>& held, std::size_t limit) {
  std::vector<std::uint32_t> chosen;
  for (std::uint32_t uid : uids_desc) {
    if (chosen.size() >= limit) break;
    if (!std::binary_search(held.begin(), held.end(), uid)) chosen.push_back(uid);
  }
  return chosen;
}

std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> imap_uid_ranges(
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces) {
  if (pieces.size() > kMostUidRanges) return std::nullopt;
  for (auto& [first, last] : pieces) {
    if (first == 0) first = UINT32_MAX;
    if (last == 0) last = UINT32_MAX;
    if (first > last) std::swap(first, last);
  }
  std::sort(pieces.begin(), pieces.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
  for (const auto& p : pieces) {
    if (!merged.empty() && (merged.back().second == UINT32_MAX || p.first <= merged.back().second + 1)) {
      merged.back().second = std::max(merged.back().second, p.second);
      continue;
    }
    merged.push_back(p);
  }
  return merged;
}

namespace {
using QresyncVanishedPtr =
    std::unique_ptr<mailimap_qresync_vanished, Freer<mailimap_qresync_vanished, mailimap_qresync_vanished_free>>;

// What a SELECT said of the folder.
struct Selected {
  std::int64_t uid_validity = 0;  // 0 when the reply carries none
  std::optional<std::int64_t> uid_next;
  std::optional<std::int64_t> exists;
  std::optional<std::int64_t> highest_modseq;
  // The folder was judged against its stored HIGHESTMODSEQ; `gone` is what VANISHED
  // reported (nothing when it sent none), unless it was too scattered to keep (`gone_known`).
  bool qresync = false;
  bool gone_known = false;
  bool unchanged = false;  // HIGHESTMODSEQ is the stored one: nothing at all changed
  std::vector<std::pair<std::uint32_t, std::uint32_t>> gone;
};

// The highest UID the cache can hold of a folder under its stored state: below the UIDNEXT
// of its last SELECT, and never below the highest UID fetched.
std::int64_t known_top(const FolderState& stored) {
  return std::min<std::int64_t>(UINT32_MAX, std::max(stored.uid_next.value_or(0) - 1, stored.highest_uid));
}

// SELECT (not EXAMINE; nothing is changed since the fetch uses BODY.PEEK); with QRESYNC
// and a stored HIGHESTMODSEQ under the same UIDVALIDITY, also what left the folder since.
std::expected<Selected, std::string> select_folder(ImapSession& session, std::string_view folder,
                                                   const std::optional<FolderState>& previous) {
  mailimap* imap = session.handle();
  if (auto v = imap_validate_argument(folder); !v) return std::unexpected(v.error());
  std::string name(folder);
  Selected out;
  int rc = MAILIMAP_NO_ERROR;
  const bool resync = session.qresync() && previous && previous->uid_validity && *previous->uid_validity > 0 &&
                      *previous->uid_validity <= UINT32_MAX && previous->highest_modseq && *previous->highest_modseq > 0;
  if (session.qresync()) {
    uint64_t modseq = 0;
    rc = mailimap_select_condstore(imap, name.c_str(), &modseq);
    if (rc == MAILIMAP_NO_ERROR && modseq > 0 && modseq <= INT64_MAX)
      out.highest_modseq = static_cast<std::int64_t>(modseq);
  } else {
    rc = mailimap_select(imap, name.c_str());
  }
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(select_failure(session, rc));
  // An untagged NO, BAD or BYE among the replies fails the SELECT like a refused completion.
  if (ImapReply untagged = imap_untagged_failure(session); !untagged.status.empty())
    return std::unexpected(select_failure_text(untagged));
  if (const mailimap_selection_info* info = imap->imap_selection_info) {
    out.uid_validity = static_cast<std::int64_t>(info->sel_uidvalidity);
    if (info->sel_uidnext > 0) out.uid_next = static_cast<std::int64_t>(info->sel_uidnext);
    if (info->sel_has_exists) out.exists = static_cast<std::int64_t>(info->sel_exists);
  }
  if (!resync || out.uid_validity != *previous->uid_validity) return out;
  // What left the folder since the stored HIGHESTMODSEQ. (libetpan's SELECT with QRESYNC
  // parameters writes them without their parentheses, which Dovecot ignores; the UID FETCH
  // with CHANGEDSINCE and VANISHED asks the same and names changed messages only.)
  out.qresync = true;
  if (out.highest_modseq && *out.highest_modseq == *previous->highest_modseq) {
    out.gone_known = true;  // nothing changed at all
    out.unchanged = true;
    return out;
  }
  if (out.exists && *out.exists == 0) {
    out.gone_known = true;  // an empty folder: whatever it held is gone
    out.gone = {{1, UINT32_MAX}};
    return out;
  }
  // Asked over the UIDs the cache can hold, never "1:*": "*" is the highest UID in use, so a
  // server that reads it strictly leaves out the UIDs gone from the top of the folder.
  const std::int64_t top = known_top(*previous);
  if (top <= 0) {
    out.gone_known = true;  // the cache holds nothing of the folder that could have left
    return out;
  }
  SetPtr known(mailimap_set_new_interval(1, static_cast<std::uint32_t>(top)));
  FetchTypePtr uid_only(mailimap_fetch_type_new_fetch_att(mailimap_fetch_att_new_uid()));
  if (!known || !uid_only) return std::unexpected("io: out of memory");
  clist* changed = nullptr;
  mailimap_qresync_vanished* vanished = nullptr;
  rc = mailimap_uid_fetch_qresync(imap, known.get(), uid_only.get(),
                                  static_cast<std::uint64_t>(*previous->highest_modseq), &changed, &vanished);
  ListPtr changed_guard(changed);  // flag changes: the cache keeps no flags
  QresyncVanishedPtr vanished_guard(vanished);
  if (rc != MAILIMAP_NO_ERROR) {
    // libetpan has freed both already when the server refused (and never set them before).
    (void)changed_guard.release();
    (void)vanished_guard.release();
    return std::unexpected(imap_failure_text(session, rc));
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
  bool too_many = false;
  if (vanished && vanished->qr_known_uids && vanished->qr_known_uids->set_list) {
    for (clistiter* it = clist_begin(vanished->qr_known_uids->set_list); it; it = clist_next(it)) {
      if (pieces.size() > kMostUidRanges) {
        too_many = true;
        break;
      }
      if (auto* item = static_cast<mailimap_set_item*>(clist_content(it))) pieces.emplace_back(item->set_first, item->set_last);
    }
  }
  auto ranges = too_many ? std::nullopt : imap_uid_ranges(std::move(pieces));
  out.gone_known = ranges.has_value();
  if (ranges) out.gone = std::move(*ranges);
  return out;
}

// UID SEARCH with a search key; the UIDs ascending, each once.
std::expected<std::vector<std::uint32_t>, std::string> search_uids(ImapSession& session, mailimap_search_key* key) {
  clist* found_raw = nullptr;
  int rc = mailimap_uid_search(session.handle(), nullptr, key, &found_raw);
  SearchResultPtr found(found_raw);
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(imap_failure_text(session, rc));
  std::vector<std::uint32_t> uids;
  for (clistiter* it = found ? clist_begin(found.get()) : nullptr; it; it = clist_next(it))
    if (auto* u = static_cast<std::uint32_t*>(clist_content(it))) uids.push_back(*u);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

// UID SEARCH with the criteria; with a `from_uid`, only UIDs from it on.
std::expected<std::vector<std::uint32_t>, std::string> search_uids(ImapSession& session,
                                                                  const ImapSearchCriteria& criteria) {
  SearchKeyPtr key = date_key(criteria.since);
  if (!key) return std::unexpected(std::string(kSyncDateError));
  if (!criteria.from_uid) return search_uids(session, key.get());
  const std::uint32_t from = *criteria.from_uid;
  // "UID n:*" also answers the highest UID when it lies below n (RFC 3501): filtered below.
  SetPtr range(mailimap_set_new_interval(from, 0));
  if (!range) return std::unexpected("io: out of memory");
  SearchKeyPtr by_uid(mailimap_search_key_new_uid(range.get()));
  if (!by_uid) return std::unexpected("io: out of memory");
  range.release();
  SearchKeyPtr both;
  if (!criteria.since) {
    both = std::move(by_uid);
  } else {
    both.reset(mailimap_search_key_new_multiple_empty());
    if (!both || mailimap_search_key_multiple_add(both.get(), by_uid.get()) != MAILIMAP_NO_ERROR)
      return std::unexpected("io: out of memory");
    by_uid.release();
    if (mailimap_search_key_multiple_add(both.get(), key.get()) != MAILIMAP_NO_ERROR)
      return std::unexpected("io: out of memory");
    key.release();
  }
  auto found = search_uids(session, both.get());
  if (found) std::erase_if(*found, [&](std::uint32_t uid) { return uid < from; });
  return found;
}

// The folder listed whole: what it holds is what the listing says.
void listed_whole(FolderPresence& presence, const std::vector<std::uint32_t>& uids) {
  presence.delta = false;
  presence.gone.clear();
  presence.uids = uids;
}

// What the folder holds now, or what left it since the stored state. Lists the folder
// (UID SEARCH ALL) only when the SELECT could not tell; `all` then holds the listing.
std::expected<FolderPresence, std::string> presence_of(ImapSession& session, std::string_view folder,
                                                       const Selected& sel, const std::optional<FolderState>& previous,
                                                       std::optional<std::vector<std::uint32_t>>& all) {
  FolderPresence presence{std::string(folder), sel.uid_validity, {}};
  const bool same = previous && previous->uid_validity && *previous->uid_validity == sel.uid_validity;
  if (same && sel.qresync && sel.gone_known) {
    presence.delta = true;
    presence.gone = sel.gone;
    return presence;
  }
  if (same && !sel.qresync && previous->uid_next && previous->message_count && sel.uid_next && sel.exists &&
      *previous->uid_next == *sel.uid_next && *previous->message_count == *sel.exists) {
    presence.delta = true;  // nothing came and nothing left
    return presence;
  }
  auto listed = search_uids(session, ImapSearchCriteria{});
  if (!listed) return std::unexpected(listed.error());
  listed_whole(presence, *listed);
  all = std::move(*listed);
  return presence;
}

// 2. Keep the marks only under the same UIDVALIDITY.
FolderState marks_under(const std::optional<FolderState>& previous, std::int64_t validity) {
  if (previous && previous->uid_validity && *previous->uid_validity == validity) return *previous;
  return FolderState{.uid_validity = validity, .highest_uid = 0, .backfill_uid = std::nullopt, .delta_cursor = std::nullopt};
}

// How many of `uids` (ascending) are not in `held` (ascending).
std::size_t count_missing(const std::vector<std::uint32_t>& uids, const std::vector<std::uint32_t>& held) {
  std::size_t n = 0;
  for (std::uint32_t uid : uids) n += std::binary_search(held.begin(), held.end(), uid) ? 0 : 1;
  return n;
}

// Of the held UIDs, those outside the gone ranges.
std::size_t count_staying(const std::vector<std::uint32_t>& held,
                          const std::vector<std::pair<std::uint32_t, std::uint32_t>>& gone) {
  std::size_t n = 0;
  for (std::uint32_t uid : held) {
    auto it = std::upper_bound(gone.begin(), gone.end(), std::pair{uid, UINT32_MAX});
    n += it == gone.begin() || std::prev(it)->second < uid ? 1 : 0;
  }
  return n;
}

// The UIDs to fetch, and how many of the folder's the cache lacks.
struct Choice {
  std::vector<std::uint32_t> chosen;
  std::size_t missing = 0;
};

// 5-6. Newest first; what the cache lacks, up to the limit.
std::expected<Choice, std::string> choose_missing(const std::vector<std::uint32_t>& ascending, const HeldUids& held,
                                                  std::int64_t validity, std::size_t limit) {
  std::vector<std::uint32_t> uids(ascending.rbegin(), ascending.rend());
  std::vector<std::uint32_t> kept;
  if (!uids.empty() && held) {
    auto h = held(validity);
    if (!h) return std::unexpected(h.error());
    kept = std::move(*h);
  }
  Choice choice;
  choice.chosen = select_imap_uids(uids, kept, limit);
  choice.missing = count_missing(ascending, kept);
  return choice;
}

// What one UID FETCH gave: the sorted UIDs whose message was read, and, when the FETCH
// ended part-way, why, the UID the server was sending then and whether it answered for it.
struct Fetched {
  std::vector<std::uint32_t> kept;
  std::optional<std::string> failure;
  std::optional<std::uint32_t> in_flight;
  bool blamed = false;
  std::optional<std::string> local_failure;
};

// The UID whose response was under way when a FETCH ended: the first chosen one not
// received, in the order the responses came. Servers answer in the mailbox's order
// (ascending), unless the responses so far came newest first.
std::optional<std::uint32_t> in_flight_uid(const std::vector<std::uint32_t>& chosen,
                                           const std::vector<std::uint32_t>& seen) {
  std::vector<std::uint32_t> got(seen);
  std::sort(got.begin(), got.end());
  std::optional<std::uint32_t> lowest, highest;
  for (std::uint32_t uid : chosen) {
    if (std::binary_search(got.begin(), got.end(), uid)) continue;
    if (!lowest || uid < *lowest) lowest = uid;
    if (!highest || uid > *highest) highest = uid;
  }
  const bool newest_first = seen.size() >= 2 && seen[0] > seen[1];
  return newest_first ? highest : lowest;
}

// 8-9. UID FETCH BODY.PEEK[] of the chosen set, in the chosen order. The messages are
// handed over as they complete, and stay handed over when the FETCH fails part-way.
std::expected<Fetched, std::string> fetch_chosen(ImapSession& session, std::string_view folder, std::int64_t validity,
                                                 const std::vector<std::uint32_t>& chosen, ImapFolderFetch& out,
                                                 const ImapFetchHooks& hooks) {
  mailimap* imap = session.handle();
  SetPtr set(mailimap_set_new_empty());
  if (!set) return std::unexpected("io: out of memory");
  for (std::uint32_t uid : chosen)
    if (mailimap_set_add_single(set.get(), uid) != MAILIMAP_NO_ERROR) return std::unexpected("io: out of memory");
  // A UID FETCH reply carries the UID by itself (RFC 3501), so BODY.PEEK[] is the one item.
  FetchTypePtr type(mailimap_fetch_type_new_fetch_att(mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr))));
  if (!type) return std::unexpected("io: out of memory");
  FetchCapture capture;
  capture.folder = folder;
  capture.uid_validity = validity;
  capture.out = &out;
  capture.hooks = &hooks;
  clist* fetched_raw = nullptr;
  int rc = MAILIMAP_NO_ERROR;
  {
    CaptureHooks installed(imap, capture);
    rc = mailimap_uid_fetch(imap, set.get(), type.get(), &fetched_raw);
  }
  ListPtr fetched(fetched_raw);  // empty: every response went through the hooks
  Fetched result;
  result.local_failure = std::move(capture.local_failure);
  if (rc != MAILIMAP_NO_ERROR) result.failure = imap_failure_text(session, rc);
  else if (capture.failure) result.failure = *capture.failure;
  if (result.failure) {
    // A server that cannot read a message answers it without content and then ends the
    // session (Dovecot: "* 4 FETCH (UID 4)", then BYE): that message is the one at fault. So
    // is one the server refused, or announced beyond what this side can hold. A connection
    // that ended (or a reply no parser reads) says nothing of the message in flight.
    const bool connection = rc == MAILIMAP_ERROR_STREAM || rc == MAILIMAP_ERROR_PARSE;
    if (!capture.empty.empty()) {
      result.in_flight = capture.empty.back();
      result.blamed = true;
    } else {
      result.in_flight = in_flight_uid(chosen, capture.seen);
      result.blamed = !connection;
    }
  }
  std::sort(capture.kept.begin(), capture.kept.end());
  result.kept = std::move(capture.kept);
  return result;
}

// What the server names each listed message now (UID, size, header digest), in slices of
// kIdentitySlice UIDs; each header is digested as it arrives.
constexpr std::size_t kIdentitySlice = 2'000;
std::expected<std::vector<FolderPresence::Identity>, std::string> fetch_identities(
    ImapSession& session, const std::vector<std::uint32_t>& uids) {
  std::vector<FolderPresence::Identity> out;
  out.reserve(uids.size());
  for (std::size_t from = 0; from < uids.size(); from += kIdentitySlice) {
    SetPtr set(mailimap_set_new_empty());
    if (!set) return std::unexpected("io: out of memory");
    for (std::size_t i = from; i < std::min(uids.size(), from + kIdentitySlice); ++i)
      if (mailimap_set_add_single(set.get(), uids[i]) != MAILIMAP_NO_ERROR) return std::unexpected("io: out of memory");
    FetchTypePtr type(mailimap_fetch_type_new_fetch_att_list_empty());
    if (!type) return std::unexpected("io: out of memory");
    mailimap_fetch_att* size = mailimap_fetch_att_new_rfc822_size();
    if (!size || mailimap_fetch_type_new_fetch_att_list_add(type.get(), size) != MAILIMAP_NO_ERROR) {
      if (size) mailimap_fetch_att_free(size);
      return std::unexpected("io: out of memory");
    }
    mailimap_section* section = mailimap_section_new_header();
    mailimap_fetch_att* header = section ? mailimap_fetch_att_new_body_peek_section(section) : nullptr;
    if (!header || mailimap_fetch_type_new_fetch_att_list_add(type.get(), header) != MAILIMAP_NO_ERROR) {
      if (header) mailimap_fetch_att_free(header);
      else if (section) mailimap_section_free(section);
      return std::unexpected("io: out of memory");
    }
    IdentityCapture capture;
    capture.out = &out;
    clist* fetched_raw = nullptr;
    int rc = MAILIMAP_NO_ERROR;
    {
      IdentityHooks installed(session.handle(), capture);
      rc = mailimap_uid_fetch(session.handle(), set.get(), type.get(), &fetched_raw);
    }
    ListPtr fetched(fetched_raw);
    if (rc != MAILIMAP_NO_ERROR) return std::unexpected(imap_failure_text(session, rc));
    if (capture.failed) return std::unexpected("io: out of memory");
  }
  return out;
}

// 10. Move the marks from the chosen UIDs; the folder is complete once this fetch took
// all that was missing.
void move_marks(FolderState& state, const Choice& choice) {
  auto largest = static_cast<std::int64_t>(choice.chosen.front());
  auto smallest = static_cast<std::int64_t>(choice.chosen.back());
  state.highest_uid = std::max(state.highest_uid, largest);
  if (choice.chosen.size() >= choice.missing)
    state.backfill_uid = 0;
  else
    state.backfill_uid = state.backfill_uid && *state.backfill_uid > 0 ? std::min(*state.backfill_uid, smallest) : smallest;
}

// Nothing is missing: the back-fill is complete, and the new listing has replaced what the
// former UIDVALIDITY's messages still showed.
void complete(FolderState& state) {
  state.backfill_uid = 0;
  state.former_uid_validity = std::nullopt;
}

// A FETCH that ended part-way (at the server or here): what arrived was handed over; the
// marks and what the SELECT said stay as they were, so that the next run judges the folder
// as this one did. False when it ended whole.
bool ended_part_way(Fetched& fetched, const FolderState& stored, ImapFolderFetch& out) {
  out.local_failure = std::move(fetched.local_failure);
  if (!fetched.failure && !out.local_failure) return false;
  out.state = stored;
  out.failure = std::move(fetched.failure);
  out.in_flight = fetched.in_flight;
  out.in_flight_blamed = fetched.blamed;
  return true;
}

// The asked UIDs that a whole FETCH neither gave nor skipped (`skipped` sorted): the
// server has no message for them.
void note_unfetchable(const std::vector<std::uint32_t>& asked, const Fetched& fetched,
                      const std::vector<std::uint32_t>& skipped, std::vector<std::uint32_t>& unfetchable) {
  for (std::uint32_t uid : asked)
    if (!std::binary_search(fetched.kept.begin(), fetched.kept.end(), uid) &&
        !std::binary_search(skipped.begin(), skipped.end(), uid))
      unfetchable.push_back(uid);
}
}  // namespace

std::optional<std::string_view> imap_header_section(std::string_view raw) {
  std::size_t end = raw.size();
  if (raw.starts_with("\r\n")) end = 2;
  else if (raw.starts_with("\n")) end = 1;
  else {
    const std::string_view window = raw.substr(0, kMostHeaderBytes + 4);
    const std::size_t crlf = window.find("\r\n\r\n");
    const std::size_t lf = window.find("\n\n");
    if (crlf != std::string_view::npos) end = crlf + 4;
    if (lf != std::string_view::npos) end = std::min(end, lf + 2);
    if (crlf == std::string_view::npos && lf == std::string_view::npos && raw.size() > kMostHeaderBytes)
      return std::nullopt;
  }
  if (end > kMostHeaderBytes) return std::nullopt;
  return raw.substr(0, end);
}

std::string imap_header_digest(std::string_view raw) {
  auto header = imap_header_section(raw);
  if (!header) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(header->data()), header->size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool imap_folder_holds(const FolderPresence& presence, const ImapMessageId& id) {
  if (id.folder != presence.folder) return true;
  // Rows of the former UIDVALIDITY stay until the new listing has replaced them.
  if (presence.uid_validity && presence.former_validity && id.uid_validity == *presence.former_validity &&
      id.uid_validity != *presence.uid_validity)
    return true;
  const bool same_validity = presence.uid_validity && id.uid_validity == *presence.uid_validity;
  if (presence.delta) {
    // Only what VANISHED named under the folder's UIDVALIDITY is known to be gone.
    if (!same_validity) return true;
    auto it = std::upper_bound(presence.gone.begin(), presence.gone.end(), std::pair{id.uid, UINT32_MAX});
    return it == presence.gone.begin() || std::prev(it)->second < id.uid;
  }
  return same_validity && std::binary_search(presence.uids.begin(), presence.uids.end(), id.uid);
}

bool imap_folder_holds(const FolderPresence& presence, std::string_view provider_message_id) {
  auto id = ImapMessageId::parse(provider_message_id);
  return !id || imap_folder_holds(presence, *id);
}

std::expected<ImapFolderLook, std::string> imap_look_folder(ImapSession& session, std::string_view folder,
                                                            const std::optional<FolderState>& previous,
                                                            const std::optional<std::string>& sync_since,
                                                            const HeldUids& held) {
  // 1. SELECT; what left the folder, listing it only when the SELECT cannot tell.
  auto sel = select_folder(session, folder, previous);
  if (!sel) return std::unexpected(sel.error());
  const std::int64_t validity = sel->uid_validity;
  ImapFolderLook look;
  look.folder = std::string(folder);
  std::optional<std::vector<std::uint32_t>> all;
  auto present = presence_of(session, folder, *sel, previous, all);
  if (!present) return std::unexpected(present.error());
  look.presence = std::move(*present);

  FolderState state = marks_under(previous, validity);
  look.stored = state;
  const std::optional<std::int64_t> stored_uid_next = state.uid_next;
  const std::optional<std::int64_t> stored_outside = state.outside_count;
  // What the SELECT said, for the next run's judgement of the folder.
  state.uid_next = sel->uid_next;
  state.message_count = sel->exists;
  state.highest_modseq = sel->highest_modseq;
  auto criteria = imap_search_criteria(sync_since);
  if (!criteria) return std::unexpected(criteria.error());

  std::optional<std::vector<std::uint32_t>> cached;  // what the cache holds, once asked
  auto held_now = [&]() -> std::expected<const std::vector<std::uint32_t>*, std::string> {
    if (!cached) {
      auto h = held ? held(validity) : std::expected<std::vector<std::uint32_t>, std::string>(std::vector<std::uint32_t>{});
      if (!h) return std::unexpected(h.error());
      cached = std::move(*h);
    }
    return &*cached;
  };

  // 3-4. What may be fetched: of a complete folder that the SELECT could judge, only what
  // came from the stored UIDNEXT on (nothing when UIDNEXT did not move); of any other
  // folder, everything the criteria find.
  const bool is_complete = state.backfill_uid && *state.backfill_uid == 0;
  bool by_new_mail = is_complete && look.presence.delta && stored_uid_next;
  if (by_new_mail) {
    const std::int64_t from = *stored_uid_next;
    const bool moved = !sel->uid_next || *sel->uid_next > from;
    if (moved && from > 0 && from <= UINT32_MAX) {
      ImapSearchCriteria newer = *criteria;
      newer.from_uid = static_cast<std::uint32_t>(from);
      auto found = search_uids(session, newer);
      if (!found) return std::unexpected(found.error());
      look.fetchable = std::move(*found);
    }
    // Something changed: what the server says the folder holds must be what the cache
    // holds after the change with the mail that came, whatever the server's reading of the
    // UIDs it reported (one that reads "*" strictly leaves out those gone from the top).
    if (sel->qresync && !sel->unchanged && held && sel->exists) {
      auto h = held_now();
      if (!h) return std::unexpected(h.error());
      const std::int64_t expected = static_cast<std::int64_t>(count_staying(**h, look.presence.gone) +
                                                              count_missing(look.fetchable, **h)) +
                                    stored_outside.value_or(0);
      if (expected != *sel->exists) {
        auto listed = search_uids(session, ImapSearchCriteria{});
        if (!listed) return std::unexpected(listed.error());
        listed_whole(look.presence, *listed);
        all = std::move(*listed);
        by_new_mail = false;
      }
    }
  }
  if (!by_new_mail) {
    if (!criteria->since && all) {
      look.fetchable = *all;
    } else {
      auto found = search_uids(session, *criteria);
      if (!found) return std::unexpected(found.error());
      look.fetchable = std::move(*found);
      // Searched whole: the search is the listing.
      if (!criteria->since) {
        listed_whole(look.presence, look.fetchable);
        all = look.fetchable;
      }
    }
    // Of the listing, what the sync start date leaves out: the cache never holds those.
    if (all) state.outside_count = static_cast<std::int64_t>(count_missing(*all, look.fetchable));
  }

  // A new UIDVALIDITY: learn what the server names each message now, so that the cache's
  // messages that are the same keep their place under their new ids before anything is
  // fetched; what is still missing after that is fetched as usual. The former messages
  // stay listed until the new listing has replaced them.
  if (previous && previous->uid_validity && *previous->uid_validity != validity && validity > 0 &&
      !look.presence.delta) {
    auto identities = fetch_identities(session, look.presence.uids);
    if (!identities) return std::unexpected(identities.error());
    look.validity_changed = true;
    look.presence.former_validity = *previous->uid_validity;
    look.presence.identities = std::move(*identities);
    state.former_uid_validity = *previous->uid_validity;
  } else if (state.former_uid_validity) {
    look.presence.former_validity = state.former_uid_validity;
  }

  if (!look.fetchable.empty()) {
    auto h = held_now();
    if (!h) return std::unexpected(h.error());
    look.missing = count_missing(look.fetchable, **h);
  }
  look.done = !look.validity_changed && look.missing == 0;
  if (look.done) complete(state);
  look.state = std::move(state);
  return look;
}

std::expected<ImapFolderFetch, std::string> imap_fetch_looked(ImapSession& session, const ImapFolderLook& look,
                                                              std::size_t limit, const HeldUids& held,
                                                              const DueUids& due, ImapRetryWindow* retries,
                                                              const ImapFetchHooks& hooks) {
  ImapFolderFetch out;
  out.state = look.state;
  const std::int64_t validity = look.state.uid_validity.value_or(0);
  // The folder is selected again; one whose UIDVALIDITY changed since the look waits for
  // the next run's.
  auto sel = select_folder(session, look.folder, std::nullopt);
  if (!sel) return std::unexpected(sel.error());
  if (sel->uid_validity != validity) {
    out.left = true;
    return out;
  }
  if (limit > 0) {
    auto choice = choose_missing(look.fetchable, held, validity, limit);
    if (!choice) return std::unexpected(choice.error());
    if (choice->chosen.empty()) {
      complete(out.state);  // 7. nothing missing
    } else {
      auto fetched = fetch_chosen(session, look.folder, validity, choice->chosen, out, hooks);
      if (!fetched) return std::unexpected(fetched.error());
      out.released.insert(out.released.end(), fetched->kept.begin(), fetched->kept.end());
      out.taken = fetched->kept.size();
      if (ended_part_way(*fetched, look.stored, out)) return out;
      move_marks(out.state, *choice);
      if (out.state.backfill_uid == 0) complete(out.state);
      std::sort(out.skipped.begin(), out.skipped.end());
      note_unfetchable(choice->chosen, *fetched, out.skipped, out.unfetchable);
    }
  }
  // Held-back UIDs whose wait is over, while the run's window for them lasts: asked for
  // after the rest, a few at a time; one whose last attempt ended the FETCH alone, so that
  // a message the server cannot serve costs only itself.
  constexpr std::size_t kDuePage = 256;
  constexpr std::size_t kDueSet = 32;
  while (due && retries && retries->open()) {
    auto page = due(validity, kDuePage);
    if (!page) return std::unexpected(page.error());
    if (page->empty()) break;
    for (std::size_t from = 0; from < page->size() && retries->open();) {
      if (!retries->until) retries->until = std::chrono::steady_clock::now() + kImapRetryWindow;
      std::vector<std::uint32_t> set;
      if ((*page)[from].alone) {
        set.push_back((*page)[from++].uid);
      } else {
        while (from < page->size() && !(*page)[from].alone && set.size() < kDueSet) set.push_back((*page)[from++].uid);
      }
      const std::size_t skipped_before = out.skipped.size();
      auto fetched = fetch_chosen(session, look.folder, validity, set, out, hooks);
      if (!fetched) return std::unexpected(fetched.error());
      out.released.insert(out.released.end(), fetched->kept.begin(), fetched->kept.end());
      if (ended_part_way(*fetched, look.stored, out)) return out;
      std::vector<std::uint32_t> skipped(out.skipped.begin() + static_cast<std::ptrdiff_t>(skipped_before), out.skipped.end());
      std::sort(skipped.begin(), skipped.end());
      note_unfetchable(set, *fetched, skipped, out.unfetchable);
    }
  }
  return out;
}

std::expected<ImapFolderFetch, std::string> imap_fetch_folder(ImapSession& session, std::string_view folder,
                                                              const std::optional<FolderState>& previous,
                                                              const std::optional<std::string>& sync_since,
                                                              std::size_t limit, const HeldUids& held,
                                                              const DueUids& due) {
  auto look = imap_look_folder(session, folder, previous, sync_since, held);
  if (!look) return std::unexpected(look.error());
  if (look->validity_changed) {
    ImapFolderFetch out;
    out.presence = std::move(look->presence);
    out.state = std::move(look->state);
    return out;
  }
  ImapRetryWindow window;
  auto fetched = imap_fetch_looked(session, *look, limit, held, due, &window);
  if (fetched) fetched->presence = std::move(look->presence);
  return fetched;
}

}  // namespace quorvane::email
