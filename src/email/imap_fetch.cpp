#include "email/imap_fetch.hpp"

#include "common/log.hpp"
#include "email/mime.hpp"

#include <libetpan/libetpan.h>

#include <algorithm>
#include <memory>

namespace app_lib::email {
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

// The criteria text as a libetpan search key: "ALL" or "SINCE DD-Mon-YYYY".
SearchKeyPtr search_key(const std::string& criteria) {
  if (criteria == "ALL") return SearchKeyPtr(mailimap_search_key_new_all());
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (criteria.size() == 17 && criteria.starts_with("SINCE ")) {
    int day = std::stoi(criteria.substr(6, 2));
    std::string mon = criteria.substr(9, 3);
    int year = std::stoi(criteria.substr(13, 4));
    for (int m = 0; m < 12; ++m) {
      if (mon == months[m]) {
        mailimap_date* date = mailimap_date_new(day, m + 1, year);
        if (!date) return nullptr;
        return SearchKeyPtr(mailimap_search_key_new_since(date));
      }
    }
  }
  return nullptr;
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
  if (!uid || !has_body) return;  // no UID, or no message content: skipped, no error
  try {
    auto parsed = parse_raw_message(body);
    if (!parsed) {
      // One message the parser cannot read must not hold the folder back for ever: it is
      // left out (its UID still counts as fetched) and the rest goes on.
      c->out->skipped.push_back(*uid);
      common::logger("app_lib::email::imap_fetch")
          ->warn("skipped a message that cannot be read: folder {}, UID {}: {}", c->folder, *uid, parsed.error());
      return;
    }
    c->out->messages.push_back(FetchedMessage{
        .provider_message_id = imap_provider_message_id(c->folder, c->uid_validity, *uid),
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

std::vector<std::uint32_t> select_imap_uids(const std::vector<std::uint32_t>& uids_desc, std::int64_t highest_uid,
                                            std::optional<std::int64_t> backfill_uid, std::size_t limit) {
  std::vector<std::uint32_t> chosen;
  for (std::uint32_t uid : uids_desc) {
    if (chosen.size() >= limit) break;
    auto u = static_cast<std::int64_t>(uid);
    if (u > highest_uid || !backfill_uid || u < *backfill_uid) chosen.push_back(uid);
  }
  return chosen;
}

std::string imap_provider_message_id(std::string_view folder, std::int64_t uid_validity, std::uint32_t uid) {
  return std::string(folder) + ";UIDVALIDITY=" + std::to_string(uid_validity) + "/;UID=" + std::to_string(uid);
}

namespace {
// SELECT; the mailbox's UIDVALIDITY (0 when the reply carries none).
std::expected<std::int64_t, std::string> select_folder(ImapSession& session, std::string_view folder) {
  mailimap* imap = session.handle();
  // SELECT (not EXAMINE; nothing is changed since the fetch uses BODY.PEEK).
  if (auto v = imap_validate_argument(folder); !v) return std::unexpected(v.error());
  std::string name(folder);
  int rc = mailimap_select(imap, name.c_str());
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(select_failure(session, rc));
  // An untagged NO, BAD or BYE among the replies fails the SELECT like a refused completion.
  if (ImapReply untagged = imap_untagged_failure(session); !untagged.status.empty())
    return std::unexpected(select_failure_text(untagged));
  return imap->imap_selection_info ? static_cast<std::int64_t>(imap->imap_selection_info->sel_uidvalidity) : 0;
}

// UID SEARCH with the criteria text; the UIDs ascending, each once.
std::expected<std::vector<std::uint32_t>, std::string> search_uids(ImapSession& session, const std::string& criteria) {
  SearchKeyPtr key = search_key(criteria);
  if (!key) return std::unexpected(std::string("sync date must be YYYY-MM-DD"));
  clist* found_raw = nullptr;
  int rc = mailimap_uid_search(session.handle(), nullptr, key.get(), &found_raw);
  SearchResultPtr found(found_raw);
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(imap_failure_text(session, rc));
  std::vector<std::uint32_t> uids;
  for (clistiter* it = found ? clist_begin(found.get()) : nullptr; it; it = clist_next(it))
    if (auto* u = static_cast<std::uint32_t*>(clist_content(it))) uids.push_back(*u);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

// The digits of a UID or UIDVALIDITY, as written by imap_provider_message_id.
std::optional<std::uint64_t> decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}
}  // namespace

bool imap_folder_holds(const FolderPresence& presence, std::string_view id) {
  constexpr std::string_view kValidity = ";UIDVALIDITY=", kUid = "/;UID=";
  if (!id.starts_with(presence.folder)) return true;
  id.remove_prefix(presence.folder.size());
  if (!id.starts_with(kValidity)) return true;
  id.remove_prefix(kValidity.size());
  const std::size_t slash = id.find(kUid);
  if (slash == std::string_view::npos) return true;
  const auto validity = decimal(id.substr(0, slash));
  const auto uid = decimal(id.substr(slash + kUid.size()));
  if (!validity || !uid || *uid > UINT32_MAX) return true;
  if (!presence.uid_validity || static_cast<std::int64_t>(*validity) != *presence.uid_validity) return false;
  return std::binary_search(presence.uids.begin(), presence.uids.end(), static_cast<std::uint32_t>(*uid));
}

std::expected<FolderPresence, std::string> imap_folder_presence(ImapSession& session, std::string_view folder) {
  auto validity = select_folder(session, folder);
  if (!validity) return std::unexpected(validity.error());
  auto uids = search_uids(session, "ALL");
  if (!uids) return std::unexpected(uids.error());
  return FolderPresence{std::string(folder), *validity, std::move(*uids)};
}

std::expected<ImapFolderFetch, std::string> imap_fetch_folder(ImapSession& session, std::string_view folder,
                                                              const std::optional<FolderState>& previous,
                                                              const std::optional<std::string>& sync_since,
                                                              std::size_t limit) {
  mailimap* imap = session.handle();
  // 1. SELECT, and every UID the folder holds, whatever the sync start date: what an
  // earlier run stored and the server no longer holds is marked vanished by the batch.
  auto present = imap_folder_presence(session, folder);
  if (!present) return std::unexpected(present.error());
  const std::int64_t validity = *present->uid_validity;

  // 2. Keep the marks only under the same UIDVALIDITY.
  FolderState state;
  if (previous && previous->uid_validity && *previous->uid_validity == validity) {
    state = *previous;
  } else {
    state = FolderState{.uid_validity = validity, .highest_uid = 0, .backfill_uid = std::nullopt, .delta_cursor = std::nullopt};
  }

  // 3-4. UID SEARCH of what may be fetched (the presence search already is "ALL").
  auto criteria = imap_search_query(sync_since);
  if (!criteria) return std::unexpected(criteria.error());
  std::vector<std::uint32_t> uids;
  if (*criteria == "ALL") {
    uids = present->uids;
  } else {
    auto found = search_uids(session, *criteria);
    if (!found) return std::unexpected(found.error());
    uids = std::move(*found);
  }

  // 5-6. Newest first, then choose.
  std::reverse(uids.begin(), uids.end());
  std::vector<std::uint32_t> chosen = select_imap_uids(uids, state.highest_uid, state.backfill_uid, limit);

  ImapFolderFetch out;
  out.presence = std::move(*present);
  // 7. Nothing to choose: the back-fill is complete.
  if (chosen.empty()) {
    state.backfill_uid = 0;
    out.state = std::move(state);
    return out;
  }

  // 8-9. UID FETCH BODY.PEEK[] of the chosen set, in the chosen order.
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
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(imap_failure_text(session, rc));
  if (capture.failure) return std::unexpected(*capture.failure);

  // 10. Move the marks from the chosen UIDs.
  auto largest = static_cast<std::int64_t>(chosen.front());
  auto smallest = static_cast<std::int64_t>(chosen.back());
  state.highest_uid = std::max(state.highest_uid, largest);
  state.backfill_uid = state.backfill_uid ? std::min(*state.backfill_uid, smallest) : smallest;
  out.state = std::move(state);
  return out;
}

}  // namespace app_lib::email
