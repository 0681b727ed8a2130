#include "email/imap/fetch.hpp"

#include "common/log.hpp"
#include "email/mime/mime.hpp"

#include <libetpan/libetpan.h>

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
// parsed as soon as its response is complete, and never held by libetpan as well.
struct FetchCapture {
  std::string_view folder;
  std::int64_t uid_validity = 0;
  ImapFolderFetch* out = nullptr;
  std::string body;  // the BODY[] bytes of the response being read
  bool sized = false;
  std::optional<std::string> failure;  // a failure inside a hook (out of memory)
  std::vector<std::uint32_t> kept;     // UIDs whose message was read
  std::vector<std::uint32_t> seen;     // UIDs of every complete response, as they came
  std::vector<std::uint32_t> empty;    // UIDs whose response carried no content
};

bool on_body_bytes(int, mailimap_msg_att_body_section*, const char* bytes, size_t length, void* context) {
  auto* c = static_cast<FetchCapture*>(context);
  try {
    c->body.append(bytes, length);
  } catch (...) {
    if (!c->failure) c->failure = "io: out of memory";
  }
  return true;  // libetpan keeps no copy
}

void on_body_progress(size_t, size_t total, void* context) {
  auto* c = static_cast<FetchCapture*>(context);
  if (c->sized) return;
  c->sized = true;
  try {
    c->body.reserve(total);
  } catch (...) {
    if (!c->failure) c->failure = "io: out of memory";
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
  if (uid) {
    try {
      c->seen.push_back(*uid);
    } catch (...) {
      if (!c->failure) c->failure = "io: out of memory";
      return;
    }
  }
  if (uid && !has_body) {
    try {
      c->empty.push_back(*uid);
    } catch (...) {
      if (!c->failure) c->failure = "io: out of memory";
    }
  }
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
    c->kept.push_back(*uid);
    c->out->messages.push_back(FetchedMessage{
        .provider_message_id = ImapMessageId{std::string(c->folder), c->uid_validity, *uid}.to_string(),
        .folder = std::string(c->folder),
        .parsed = std::move(*parsed),
        .raw = std::move(body)});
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
  }
  ~CaptureHooks() {
    mailimap_set_msg_body_handler(imap_, nullptr, nullptr);
    mailimap_set_msg_att_handler(imap_, nullptr, nullptr);
    mailimap_set_progress_callback(imap_, nullptr, nullptr, nullptr);
  }
  CaptureHooks(const CaptureHooks&) = delete;
  CaptureHooks& operator=(const CaptureHooks&) = delete;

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
  std::vector<std::pair<std::uint32_t, std::uint32_t>> gone;
};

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
    return out;
  }
  if (out.exists && *out.exists == 0) {
    out.gone_known = true;  // an empty folder: whatever it held is gone
    out.gone = {{1, UINT32_MAX}};
    return out;
  }
  SetPtr all(mailimap_set_new_interval(1, 0));
  FetchTypePtr uid_only(mailimap_fetch_type_new_fetch_att(mailimap_fetch_att_new_uid()));
  if (!all || !uid_only) return std::unexpected("io: out of memory");
  clist* changed = nullptr;
  mailimap_qresync_vanished* vanished = nullptr;
  rc = mailimap_uid_fetch_qresync(imap, all.get(), uid_only.get(), static_cast<std::uint64_t>(*previous->highest_modseq),
                                  &changed, &vanished);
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
  presence.uids = *listed;
  all = std::move(*listed);
  return presence;
}

// 2. Keep the marks only under the same UIDVALIDITY.
FolderState marks_under(const std::optional<FolderState>& previous, std::int64_t validity) {
  if (previous && previous->uid_validity && *previous->uid_validity == validity) return *previous;
  return FolderState{.uid_validity = validity, .highest_uid = 0, .backfill_uid = std::nullopt, .delta_cursor = std::nullopt};
}

// 3-4. What may be fetched: of a complete folder that the SELECT could judge, only what
// came from the stored UIDNEXT on (nothing when UIDNEXT did not move); of any other
// folder, everything the criteria find.
std::expected<std::vector<std::uint32_t>, std::string> fetchable_uids(ImapSession& session,
                                                                      const std::optional<std::string>& sync_since,
                                                                      const FolderState& state, const Selected& sel,
                                                                      bool delta,
                                                                      std::optional<std::vector<std::uint32_t>>& all) {
  auto criteria = imap_search_criteria(sync_since);
  if (!criteria) return std::unexpected(criteria.error());
  const bool complete = state.backfill_uid && *state.backfill_uid == 0;
  std::vector<std::uint32_t> uids;
  if (complete && delta && state.uid_next) {
    const std::int64_t from = *state.uid_next;
    const bool moved = !sel.uid_next || *sel.uid_next > from;
    if (moved && from > 0 && from <= UINT32_MAX) {
      criteria->from_uid = static_cast<std::uint32_t>(from);
      auto found = search_uids(session, *criteria);
      if (!found) return std::unexpected(found.error());
      uids = std::move(*found);
    }
  } else if (!criteria->since && all) {
    uids = std::move(*all);
  } else {
    auto found = search_uids(session, *criteria);
    if (!found) return std::unexpected(found.error());
    uids = std::move(*found);
  }
  return uids;
}

// The UIDs to fetch, and how many of the folder's the cache lacks.
struct Choice {
  std::vector<std::uint32_t> chosen;
  std::size_t missing = 0;
};

// 5-6. Newest first; what the cache lacks, up to the limit.
std::expected<Choice, std::string> choose_missing(std::vector<std::uint32_t> uids, const HeldUids& held,
                                                  std::int64_t validity, std::size_t limit) {
  std::reverse(uids.begin(), uids.end());
  std::vector<std::uint32_t> kept;
  if (!uids.empty() && held) {
    auto h = held(validity);
    if (!h) return std::unexpected(h.error());
    kept = std::move(*h);
  }
  Choice choice;
  choice.chosen = select_imap_uids(uids, kept, limit);
  for (std::uint32_t uid : uids) choice.missing += std::binary_search(kept.begin(), kept.end(), uid) ? 0 : 1;
  return choice;
}

// What one UID FETCH gave: the sorted UIDs whose message was read, and, when the FETCH
// ended part-way, why and the UID the server was sending then.
struct Fetched {
  std::vector<std::uint32_t> kept;
  std::optional<std::string> failure;
  std::optional<std::uint32_t> in_flight;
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

// 8-9. UID FETCH BODY.PEEK[] of the chosen set, in the chosen order. The messages go to
// `out` as they complete, and stay there when the FETCH fails part-way.
std::expected<Fetched, std::string> fetch_chosen(ImapSession& session, std::string_view folder, std::int64_t validity,
                                                 const std::vector<std::uint32_t>& chosen, ImapFolderFetch& out) {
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
  clist* fetched_raw = nullptr;
  int rc = MAILIMAP_NO_ERROR;
  {
    CaptureHooks hooks(imap, capture);
    rc = mailimap_uid_fetch(imap, set.get(), type.get(), &fetched_raw);
  }
  ListPtr fetched(fetched_raw);  // empty: every response went through the hooks
  Fetched result;
  if (rc != MAILIMAP_NO_ERROR) result.failure = imap_failure_text(session, rc);
  else if (capture.failure) result.failure = *capture.failure;
  // A server that cannot read a message answers it without content and then ends the
  // session (Dovecot: "* 4 FETCH (UID 4)", then BYE): that message is the one at fault.
  if (result.failure)
    result.in_flight = capture.empty.empty() ? in_flight_uid(chosen, capture.seen) : capture.empty.back();
  std::sort(capture.kept.begin(), capture.kept.end());
  result.kept = std::move(capture.kept);
  return result;
}

}  // namespace

std::string imap_header_message_id(std::string_view header) {
  constexpr std::string_view kName = "message-id:";
  if (header.size() < kName.size()) return {};
  for (std::size_t i = 0; i < kName.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != kName[i]) return {};
  // The id is the first token after the name; folding and trailing blanks around it do
  // not count against its bound (an id of 998 characters with its line end is whole).
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const std::string_view rest = header.substr(kName.size());
  std::size_t from = 0;
  while (from < rest.size() && blank(rest[from])) ++from;
  std::size_t to = from;
  while (to < rest.size() && !blank(rest[to])) {
    if (to - from == 998) return {};
    ++to;
  }
  return std::string(rest.substr(from, to - from));
}

namespace {
// What the server names each listed message now (UID, Message-ID, size), in slices of
// kIdentitySlice UIDs so that no answer holds the whole folder at once.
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
    clist* names = clist_new();
    char* name = strdup("MESSAGE-ID");
    if (!names || !name || clist_append(names, name) != 0) {
      free(name);
      if (names) clist_free(names);
      return std::unexpected("io: out of memory");
    }
    mailimap_header_list* list = mailimap_header_list_new(names);
    mailimap_section* section = list ? mailimap_section_new_header_fields(list) : nullptr;
    mailimap_fetch_att* header = section ? mailimap_fetch_att_new_body_peek_section(section) : nullptr;
    if (!header || mailimap_fetch_type_new_fetch_att_list_add(type.get(), header) != MAILIMAP_NO_ERROR) {
      if (header) mailimap_fetch_att_free(header);
      else if (section) mailimap_section_free(section);
      else if (list) mailimap_header_list_free(list);
      else clist_foreach(names, [](void* name, void*) { free(name); }, nullptr), clist_free(names);
      return std::unexpected("io: out of memory");
    }
    clist* fetched_raw = nullptr;
    const int rc = mailimap_uid_fetch(session.handle(), set.get(), type.get(), &fetched_raw);
    ListPtr fetched(fetched_raw);
    if (rc != MAILIMAP_NO_ERROR) return std::unexpected(imap_failure_text(session, rc));
    for (clistiter* it = fetched ? clist_begin(fetched.get()) : nullptr; it; it = clist_next(it)) {
      auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
      if (!att || !att->att_list) continue;
      FolderPresence::Identity identity;
      bool has_size = false;
      for (clistiter* a = clist_begin(att->att_list); a; a = clist_next(a)) {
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
          identity.message_id = imap_header_message_id(std::string_view(st->att_data.att_body_section->sec_body_part,
                                                                   st->att_data.att_body_section->sec_length));
      }
      if (identity.uid && has_size && !identity.message_id.empty()) out.push_back(std::move(identity));
    }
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
}  // namespace

bool imap_folder_holds(const FolderPresence& presence, const ImapMessageId& id) {
  if (id.folder != presence.folder) return true;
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

std::expected<FolderPresence, std::string> imap_folder_presence(ImapSession& session, std::string_view folder,
                                                                const std::optional<FolderState>& previous) {
  auto sel = select_folder(session, folder, previous);
  if (!sel) return std::unexpected(sel.error());
  std::optional<std::vector<std::uint32_t>> all;
  return presence_of(session, folder, *sel, previous, all);
}

std::expected<ImapFolderFetch, std::string> imap_fetch_folder(ImapSession& session, std::string_view folder,
                                                              const std::optional<FolderState>& previous,
                                                              const std::optional<std::string>& sync_since,
                                                              std::size_t limit, const HeldUids& held,
                                                              const DueUids& due) {
  // 1. SELECT; what left the folder, listing it only when the SELECT cannot tell.
  auto sel = select_folder(session, folder, previous);
  if (!sel) return std::unexpected(sel.error());
  const std::int64_t validity = sel->uid_validity;
  std::optional<std::vector<std::uint32_t>> all;
  auto present = presence_of(session, folder, *sel, previous, all);
  if (!present) return std::unexpected(present.error());

  FolderState state = marks_under(previous, validity);
  auto uids = fetchable_uids(session, sync_since, state, *sel, present->delta, all);
  if (!uids) return std::unexpected(uids.error());
  auto choice = choose_missing(std::move(*uids), held, validity, limit);
  if (!choice) return std::unexpected(choice.error());

  // What the SELECT said, for the next run's judgement of the folder.
  state.uid_next = sel->uid_next;
  state.message_count = sel->exists;
  state.highest_modseq = sel->highest_modseq;

  ImapFolderFetch out;
  out.presence = std::move(*present);
  // A new UIDVALIDITY: this run learns what the server names each message now, and the
  // cache's messages that are the same keep their place under their new ids; what is still
  // missing after that is fetched from the next run on.
  if (previous && previous->uid_validity && *previous->uid_validity != validity && validity > 0 &&
      !out.presence.delta) {
    auto identities = fetch_identities(session, out.presence.uids);
    if (!identities) return std::unexpected(identities.error());
    out.presence.former_validity = *previous->uid_validity;
    out.presence.identities = std::move(*identities);
    out.state = std::move(state);
    return out;
  }
  // Held-back UIDs whose wait is over, within what is left of the limit: each is asked for
  // alone, after the rest, so that a message the server cannot serve costs only itself.
  std::vector<std::uint32_t> retries;
  if (due && choice->chosen.size() < limit) {
    auto owed = due(validity, limit - choice->chosen.size());
    if (!owed) return std::unexpected(owed.error());
    for (std::uint32_t uid : *owed) {
      // A folder listed whole tells what it holds: a UID it no longer has is not owed.
      if (!out.presence.delta && !std::binary_search(out.presence.uids.begin(), out.presence.uids.end(), uid))
        out.released.push_back(uid);
      else
        retries.push_back(uid);
    }
  }
  // 7. Nothing missing: the back-fill is complete.
  if (choice->chosen.empty()) {
    state.backfill_uid = 0;
  } else {
    auto fetched = fetch_chosen(session, folder, validity, choice->chosen, out);
    if (!fetched) return std::unexpected(fetched.error());
    out.released.insert(out.released.end(), fetched->kept.begin(), fetched->kept.end());
    if (fetched->failure) {
      // What arrived is the caller's to keep; the marks and what the SELECT said stay as
      // they were, so the next run judges the folder as this one did.
      out.failure = std::move(fetched->failure);
      out.in_flight = fetched->in_flight;
      out.state = marks_under(previous, validity);
      return out;
    }
    move_marks(state, *choice);
    std::sort(out.skipped.begin(), out.skipped.end());
    for (std::uint32_t uid : choice->chosen)
      if (!std::binary_search(fetched->kept.begin(), fetched->kept.end(), uid) &&
          !std::binary_search(out.skipped.begin(), out.skipped.end(), uid))
        out.unfetchable.push_back(uid);
  }
  for (std::uint32_t uid : retries) {
    const std::size_t skipped_before = out.skipped.size();
    auto fetched = fetch_chosen(session, folder, validity, {uid}, out);
    if (!fetched) return std::unexpected(fetched.error());
    if (fetched->failure) {
      out.failure = std::move(fetched->failure);
      out.in_flight = uid;
      break;
    }
    if (!fetched->kept.empty()) out.released.push_back(uid);
    else if (out.skipped.size() == skipped_before) out.unfetchable.push_back(uid);
  }
  out.state = std::move(state);
  return out;
}

}  // namespace quorvane::email
