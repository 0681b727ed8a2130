#include "email/graph/sync.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/seams.hpp"
#include "common/text/text.hpp"
#include "email/graph/reads.hpp"
#include "email/mime/mime.hpp"
#include "email/graph/oauth_token.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace quorvane::email {
namespace {

using Clock = std::chrono::steady_clock;
using common::Json;

// The most items one back-fill page asks for: Graph's own ceiling for $top.
constexpr std::size_t kMaxBackfillTop = 1000;
// The newest messages of a folder looked at in each run while its full listing is under
// way, so that new mail does not wait for the listing's end.
constexpr std::size_t kNewestWhileListing = 10;
// What a "resume:<n>:<url>" cursor of an earlier version still names: the page to read again.
constexpr std::string_view kOldResumePrefix = "resume:";

auto log() { return common::logger("quorvane::email::graph_sync"); }

std::optional<std::string> start_date(const std::optional<std::string>& sync_since) {
  if (!sync_since) return std::nullopt;
  std::string d = common::trim_unicode(*sync_since);
  if (d.empty()) return std::nullopt;
  return d;
}

std::string folder_segment(const std::string& folder_id) {
  return graph_path_segment(folder_id).value_or(percent_encode(folder_id));
}

// "resume:<digits>:<url>" → url.
std::optional<std::string> old_resume_url(const std::string& cursor) {
  if (!cursor.starts_with(kOldResumePrefix)) return std::nullopt;
  std::string_view rest = std::string_view(cursor).substr(kOldResumePrefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (char c : rest.substr(0, colon))
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(rest.substr(colon + 1));
}

std::int64_t wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : ms.count();
}

// Shown in this folder now.
bool visible_here(const GraphMessagePlace& m, const GraphFolder& f) {
  if (m.vanished) return false;
  return m.where == GraphMessagePlace::Where::InFolder ||
         (m.where == GraphMessagePlace::Where::Unkeyed && m.folder == f.path);
}

// Errors after which nothing more is asked of this server in this pass: it cannot be
// reached, or it refuses the mailbox's access.
bool ends_the_pass(const GraphError& e) {
  switch (e.kind) {
    case GraphError::Kind::Token:
      return true;
    case GraphError::Kind::Transport:
      // A proxy that is down or refuses the tunnel lets nothing through either.
      return e.http == common::HttpError::Kind::Connect || e.http == common::HttpError::Kind::Tls ||
             e.http == common::HttpError::Kind::Refused || e.http == common::HttpError::Kind::Proxy;
    case GraphError::Kind::Status:
      return e.status == 401;
    default:
      return false;
  }
}

// The sign-in itself failed: Graph refused the token and a refresh could not mend it.
bool is_auth(const GraphError& e) {
  return e.kind == GraphError::Kind::Token || (e.kind == GraphError::Kind::Status && e.status == 401);
}

bool is_inbox(const GraphFolder& f) {
  return f.well_known_name && common::ascii_lower(*f.well_known_name) == "inbox";
}

// The content a parsed message holds beside its raw form.
std::size_t parsed_size(const ParsedMessage& m) {
  std::size_t n = m.subject.size() + m.body_text.size() + (m.body_html ? m.body_html->size() : 0);
  for (const auto& a : m.attachments) n += a.bytes.size();
  return n;
}

enum class Step { Skipped, Counted, Stop };

// What the items of one delta page came to: how many counted against the budget, whether
// all were taken, and the oldest receipt time among them with how many share it.
struct PageTally {
  std::size_t examined = 0;
  bool complete = true;
  std::optional<std::string> oldest;
  std::size_t ties_at_oldest = 0;
};

// What the items of one back-fill page came to: how many counted against the budget,
// whether all were taken, whether they passed the sync start, and the oldest stamp passed.
struct BackfillTally {
  std::size_t examined = 0;
  bool complete = true, reached_start = false, any_stamp = false;
  std::string last;
  std::size_t ties = 0;
};

std::optional<std::string> text_member(const Json& answer, const char* name) {
  if (!answer.is_object()) return std::nullopt;
  auto l = answer.find(name);
  if (l == answer.end() || !l->is_string()) return std::nullopt;
  return l->get<std::string>();
}

// The working state of one pass.
struct Pass {
  GraphSession& session;
  const GraphSyncOptions& options;
  const GraphCacheView& cache;
  const std::optional<std::string>& sync_since;
  const std::vector<std::string>& selected_ids;
  GraphSyncResult& result;
  std::int64_t now_ms = wall_ms();
  std::unordered_set<std::string> taken;    // ids this pass already fetched, tried or relocated
  std::unordered_set<std::string> removals;  // ids this pass already reported removed
  std::unordered_map<std::string, std::string> placed;  // id → the folder this pass put it in
  std::size_t content_bytes = 0;
  std::size_t held_bytes = 0;  // content of the changes not yet handed to the cache
  std::size_t handed = 0;      // changes handed to the cache already
  bool stopped = false;  // out of time or of content room: take nothing more
  std::optional<std::string> fatal;
  bool fatal_auth = false;

  void end_pass(const GraphError& e) {
    fatal = e.text;
    fatal_auth = is_auth(e);
  }

  // A page of this folder could not be had: the pass stops (out of time, throttled), ends
  // (the server or the sign-in is gone), or, for anything else, leaves this folder for a
  // later run and goes on with the others.
  void page_failed(const GraphFolder& folder, const GraphError& e) { folder_failed(folder.id, folder.path, e); }
  void folder_failed(const std::string& id, const std::string& path, const GraphError& e) {
    if (e.kind == GraphError::Kind::OutOfTime || (e.kind == GraphError::Kind::Status && e.status == 429)) {
      stop(e.text);
      return;
    }
    if (ends_the_pass(e)) {
      end_pass(e);
      return;
    }
    log()->warn("folder {} could not be read (tried again later): {}", path, e.text);
    result.folder_failures.push_back(GraphFolderFailure{id, path, e.text, false});
  }

  // The path the cache knows a folder by, else its id.
  std::string known_path(const std::string& id) const {
    for (const auto& [known, path] : cache.known_folders)
      if (known == id) return path;
    return id;
  }

  const GraphFolderWait* wait_of(const std::string& id) const {
    for (const auto& w : cache.folder_waits)
      if (w.folder_id == id) return &w;
    return nullptr;
  }

  void resolve_folders(const std::vector<FolderCursor>& cursors);
  void prove_gone(const std::vector<std::pair<std::string, GraphError>>& missing,
                  const std::vector<FolderCursor>& cursors);

  // Which folder the server holds the message in: this one, another, none (the server no
  // longer has it), or not known: the question could not be asked or its answer not read,
  // and `unknown_why` says why.
  enum class Holder { Here, Elsewhere, Gone, Unknown, Stop };
  std::string unknown_why;
  Holder holder_of(const std::string& id, const GraphFolder& folder) {
    auto segment = graph_path_segment(id);
    if (!segment) {
      unknown_why = "the message id " + printable_graph_id(id) + " cannot be one URL path segment";
      return Holder::Unknown;
    }
    auto answer = session.get_json(graph_base() + "/me/messages/" + *segment + "?$select=parentFolderId");
    if (!answer) {
      const GraphError& e = answer.error();
      if (e.kind == GraphError::Kind::OutOfTime || (e.kind == GraphError::Kind::Status && e.status == 429)) {
        stop(e.text);
        return Holder::Stop;
      }
      if (ends_the_pass(e)) {
        end_pass(e);
        return Holder::Stop;
      }
      if (e.kind == GraphError::Kind::Status && e.status == 404) return Holder::Gone;
      unknown_why = e.text;
      return Holder::Unknown;
    }
    const auto parent = text_member(*answer, "parentFolderId");
    if (!parent) {
      unknown_why = "Microsoft Graph did not say which folder holds the message";
      return Holder::Unknown;
    }
    return *parent == folder.id ? Holder::Here : Holder::Elsewhere;
  }

  // This folder's page lists a message the cache holds under another folder, and Graph
  // could not say which holds it: neither page is believed. The question stays open and is
  // asked again next run.
  void unsettled(const std::string& id, const GraphFolder& folder) {
    log()->warn("could not ask which folder holds a message (asked again next run): folder {}, id {}: {}",
                folder.path, printable_graph_id(id), unknown_why);
    result.failures.push_back(
        GraphFailureUpdate{GraphFailureUpdate::Op::Unsettled, id, folder.id, folder.path, unknown_why});
  }

  void cleared(const std::string& id, const GraphFolder& folder) {
    result.failures.push_back(GraphFailureUpdate{GraphFailureUpdate::Op::Cleared, id, folder.id, folder.path, {}});
  }

  void relocate(const std::string& id, const GraphFolder& folder) {
    taken.insert(id);
    placed[id] = folder.id;
    result.changes.push_back(GraphChange{.provider_message_id = id, .folder = folder.path, .removed = false,
                                         .parsed = {}, .raw = {}, .folder_id = folder.id, .relocated = true});
  }

  // A message the cache shows under another folder, which this folder's page lists: the
  // server says where it is now (either listing may be the older), and it goes there.
  Step place(const std::string& id, const GraphFolder& folder, bool had_failure) {
    switch (holder_of(id, folder)) {
      case Holder::Stop:
        return Step::Stop;
      case Holder::Unknown:
        unsettled(id, folder);
        return Step::Counted;
      case Holder::Elsewhere:
      case Holder::Gone:
        if (had_failure) cleared(id, folder);
        return Step::Counted;
      case Holder::Here:
        break;
    }
    relocate(id, folder);
    if (had_failure) cleared(id, folder);
    return Step::Counted;
  }

  GraphCacheView::Entry lookup(std::string_view id, const std::string& folder_id) const {
    if (!cache.lookup) return {};
    return cache.lookup(id, folder_id);
  }

  std::size_t changes_made() const { return handed + result.changes.size(); }

  // Once the changes held pass the bound, they go to the cache now, so that a run holds
  // about one message's content however many it fetches.
  void hand_over() {
    if (!cache.store || held_bytes < options.max_held_content_bytes) return;
    std::vector<GraphChange> changes = std::move(result.changes);
    result.changes.clear();
    const std::size_t n = changes.size();
    if (!cache.store(std::move(changes))) {
      // Kept for the run's own write at its end, which reports why the cache refused them.
      result.changes = std::move(changes);
      stop("the messages fetched so far could not be stored");
      return;
    }
    handed += n;
    held_bytes = 0;
  }

  void stop(std::string_view why) {
    if (!stopped) log()->warn("the run stops taking messages: {}", why);
    stopped = true;
  }

  void note_failure(const std::string& id, const GraphFolder& folder, std::string error) {
    log()->warn("left out a message that cannot be fetched (tried again later): folder {}, id {}: {}", folder.path,
                printable_graph_id(id), error);
    result.failures.push_back(GraphFailureUpdate{GraphFailureUpdate::Op::Failed, id, folder.id, folder.path,
                                                 std::move(error)});
  }

  // Downloads, parses and adds one message. Counted whether or not it could be had: the
  // attempt is what the budget bounds.
  Step download(const std::string& id, const GraphFolder& folder, bool had_failure) {
    if (content_bytes >= options.max_run_content_bytes) {
      stop("the run holds as much message content as it may");
      return Step::Stop;
    }
    taken.insert(id);
    auto segment = graph_path_segment(id);
    if (!segment) {
      note_failure(id, folder, "the message id " + printable_graph_id(id) + " cannot be one URL path segment");
      return Step::Counted;
    }
    auto raw = session.get_bytes(graph_base() + "/me/messages/" + *segment + "/$value", options.max_message_bytes);
    if (!raw) {
      const GraphError& e = raw.error();
      if (e.kind == GraphError::Kind::OutOfTime || (e.kind == GraphError::Kind::Status && e.status == 429)) {
        taken.erase(id);
        stop(e.text);
        return Step::Stop;
      }
      if (ends_the_pass(e)) {
        end_pass(e);
        return Step::Stop;
      }
      note_failure(id, folder, e.text);
      return Step::Counted;
    }
    auto parsed = parse_raw_message(*raw);
    if (!parsed) {
      note_failure(id, folder, parsed.error());
      return Step::Counted;
    }
    for (auto& w : parsed->warnings) {
      log()->warn("kept a message read in part: folder {}, id {}: {}", folder.path, printable_graph_id(id), w);
      result.read_in_part.push_back(GraphReadInPart{id, folder.path, std::move(w)});
    }
    parsed->warnings.clear();
    content_bytes += raw->size();
    held_bytes += raw->size() + parsed_size(*parsed);
    if (had_failure)
      result.failures.push_back(GraphFailureUpdate{GraphFailureUpdate::Op::Cleared, id, folder.id, folder.path, {}});
    result.changes.push_back(GraphChange{.provider_message_id = id, .folder = folder.path, .removed = false,
                                         .parsed = std::move(*parsed), .raw = std::move(*raw), .folder_id = folder.id,
                                         .relocated = false});
    placed[id] = folder.id;
    hand_over();
    return Step::Counted;
  }

  // A message the folder's page lists as present: fetched when the cache lacks it, moved
  // into this folder when the cache holds it elsewhere, passed over otherwise.
  Step present(const std::string& id, const GraphFolder& folder) {
    if (taken.contains(id)) {
      const auto p = placed.find(id);
      if (p == placed.end() || p->second == folder.id) return Step::Skipped;
      // Another folder's page put it there in this pass, and either page may be the older.
      switch (holder_of(id, folder)) {
        case Holder::Stop:
          return Step::Stop;
        case Holder::Unknown:
          unsettled(id, folder);
          return Step::Counted;
        case Holder::Here:
          break;
        default:
          return Step::Counted;
      }
      relocate(id, folder);
      return Step::Counted;
    }
    const auto entry = lookup(id, folder.id);
    const bool record_here = entry.failure && entry.failure->folder_id == folder.id;
    if (entry.message) {
      if (visible_here(*entry.message, folder)) {
        if (record_here) cleared(id, folder);
        return Step::Skipped;
      }
      // Another folder's listing put it there: a page read later may be older than that
      // listing, so the server says where it is now.
      if (!entry.message->vanished && entry.message->where == GraphMessagePlace::Where::Elsewhere)
        return place(id, folder, record_here);
      relocate(id, folder);
      if (record_here) cleared(id, folder);
      return Step::Counted;
    }
    if (entry.failure && entry.failure->next_attempt_at > now_ms) {
      if (entry.failure->folder_id != folder.id)
        result.failures.push_back(GraphFailureUpdate{GraphFailureUpdate::Op::Moved, id, folder.id, folder.path, {}});
      return Step::Skipped;
    }
    return download(id, folder, entry.failure.has_value());
  }

  // A message the folder's page reports removed: marked vanished when the cache shows it
  // in this folder; a failure record of it there goes.
  Step removed(const std::string& id, const GraphFolder& folder) {
    if (removals.contains(id)) return Step::Skipped;
    const auto entry = lookup(id, folder.id);
    if (entry.failure && entry.failure->folder_id == folder.id)
      result.failures.push_back(GraphFailureUpdate{GraphFailureUpdate::Op::Cleared, id, folder.id, folder.path, {}});
    if (cache.lookup && !(entry.message && visible_here(*entry.message, folder))) return Step::Skipped;
    removals.insert(id);
    result.changes.push_back(GraphChange{.provider_message_id = id, .folder = folder.path, .removed = true,
                                         .parsed = {}, .raw = {}, .folder_id = folder.id, .relocated = false});
    return Step::Counted;
  }

  bool too_old(const std::string& received) const {
    return sync_since && received.size() >= 10 && !received_on_or_after(received, *sync_since);
  }

  // Both return whether the folder has more to give than this read's share took.
  bool delta_page(const GraphFolder& folder, const std::optional<std::string>& cursor, std::size_t remaining,
                  bool first_read);
  std::optional<std::size_t> newest_page(const GraphFolder& folder, GraphFolderRead& read, std::size_t remaining);
  std::optional<Json> delta_answer(const GraphFolder& folder, std::string& url, const std::string& fresh,
                                   GraphFolderRead& read, std::size_t remaining);
  std::optional<PageTally> take_delta_items(const Json& items, const GraphFolder& folder, GraphFolderRead& read,
                                            std::size_t remaining);
  std::optional<std::string> next_delta_cursor(const PageTally& tally, const std::string& url, std::size_t item_count,
                                               const std::optional<std::string>& next_link,
                                               const std::optional<std::string>& delta_link,
                                               GraphFolderRead& read) const;
  bool backfill_page(const GraphFolder& folder, const BackfillCursor& cursor, std::size_t remaining);
  bool read_folder(const GraphFolder& folder, const std::optional<std::string>& cursor, std::size_t share,
                   bool first_read);
  bool listing(const GraphFolder& folder) const;
  std::optional<BackfillTally> take_backfill_items(const Json& items, const GraphFolder& folder,
                                                   const BackfillCursor& cursor, GraphFolderRead& read,
                                                   std::size_t remaining);
  void retries();
};

const Json& items_of(const Json& answer) {
  static const Json kEmpty = Json::array();
  if (!answer.is_object()) return kEmpty;
  auto v = answer.find("value");
  return v != answer.end() && v->is_array() ? *v : kEmpty;
}


// The first page of the folder's delta listing from `url`, or a new listing when the
// delta state expired. On failure the pass stops or records the fatal error.
std::optional<Json> Pass::delta_answer(const GraphFolder& folder, std::string& url, const std::string& fresh,
                                       GraphFolderRead& read, std::size_t remaining) {
  // The page holds what the run can still take, so one page fills the run's budget.
  auto answer = session.get_json(url, remaining);
  if (!answer && answer.error().sync_state_lost() && !read.listing_started) {
    // The delta state expired: a new query lists the folder anew; what the cache holds
    // stays, and what the new listing no longer shows is swept once it ends.
    log()->warn("the delta state of folder {} expired ({}); listing it anew", folder.path, answer.error().text);
    url = fresh;
    read.listing_started = true;
    answer = session.get_json(url, remaining);
  }
  if (!answer) {
    page_failed(folder, answer.error());
    return std::nullopt;
  }
  return std::move(*answer);
}

// Takes the page's items in order until the budget or the run ends; nothing when the
// pass met a fatal error.
std::optional<PageTally> Pass::take_delta_items(const Json& items, const GraphFolder& folder, GraphFolderRead& read,
                                                std::size_t remaining) {
  PageTally tally;
  for (const Json& item : items) {
    if (stopped || tally.examined >= remaining) {
      tally.complete = false;
      break;
    }
    if (!item.is_object()) continue;
    auto id = item.find("id");
    const bool id_text = id != item.end() && id->is_string();
    if (item.contains("@removed")) {
      if (id_text && removed(id->get<std::string>(), folder) == Step::Counted) ++tally.examined;
      continue;
    }
    if (!id_text) continue;
    const std::string& mid = id->get_ref<const std::string&>();
    if (auto r = item.find("receivedDateTime"); r != item.end() && r->is_string()) {
      const std::string& received = r->get_ref<const std::string&>();
      if (too_old(received)) continue;
      if (!tally.oldest || received < *tally.oldest) {
        tally.oldest = received;
        tally.ties_at_oldest = 1;
      } else if (received == *tally.oldest) {
        ++tally.ties_at_oldest;
      }
    }
    read.listed.push_back(mid);
    const Step step = present(mid, folder);
    if (fatal) return std::nullopt;
    if (step == Step::Stop) {
      tally.complete = false;
      break;
    }
    if (step == Step::Counted) ++tally.examined;
  }
  return tally;
}

// Where the folder's next read starts after this page.
std::optional<std::string> Pass::next_delta_cursor(const PageTally& tally, const std::string& url,
                                                   std::size_t item_count,
                                                   const std::optional<std::string>& next_link,
                                                   const std::optional<std::string>& delta_link,
                                                   GraphFolderRead& read) const {
  std::optional<std::string> next;
  if (!tally.complete) {
    // The budget or the run ended inside the page: the next run reads the same page again
    // and passes over what the cache then holds, so nothing on it is skipped by count.
    next = url;
  } else if (!next_link && item_count >= options.backfill_switch_items && tally.oldest) {
    next = backfill_cursor_text(BackfillCursor{*tally.oldest, tally.ties_at_oldest, delta_link});
  } else if (next_link) {
    next = next_link;
  } else if (delta_link) {
    next = delta_link;
    read.round_ended = true;
  }
  return next;
}

// The folder's newest messages, newest first, at most kNewestWhileListing: what the cache
// lacks is fetched now rather than when the listing under way reaches it. The count taken,
// or none when the page could not be read.
std::optional<std::size_t> Pass::newest_page(const GraphFolder& folder, GraphFolderRead& read,
                                             std::size_t remaining) {
  auto answer = session.get_json(graph_backfill_url(folder.id, "", sync_since, std::min(remaining, kNewestWhileListing),
                                                    false) +
                                 "&$select=id,receivedDateTime");
  if (!answer) {
    page_failed(folder, answer.error());
    return std::nullopt;
  }
  std::size_t counted = 0;
  for (const Json& item : items_of(*answer)) {
    if (stopped || counted >= remaining) break;
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) continue;
    if (auto r = item.find("receivedDateTime"); r != item.end() && r->is_string() && too_old(r->get<std::string>()))
      continue;
    const std::string& mid = id->get_ref<const std::string&>();
    read.listed.push_back(mid);
    const Step step = present(mid, folder);
    if (fatal) return std::nullopt;
    if (step == Step::Stop) {
      read.listed.pop_back();
      break;
    }
    if (step == Step::Counted) ++counted;
  }
  return counted;
}

bool Pass::delta_page(const GraphFolder& folder, const std::optional<std::string>& cursor, std::size_t remaining,
                      bool first_read) {
  GraphFolderRead read{.folder_id = folder.id, .path = folder.path, .listing_started = false, .round_ended = false,
                       .listed = {}};
  const std::string fresh = graph_delta_url(folder.id, sync_since);
  std::string url = fresh;
  if (cursor && !cursor->empty()) url = old_resume_url(*cursor).value_or(*cursor);
  // A new query lists the folder anew, also when it is the page a run stopped inside.
  read.listing_started = url == fresh;
  if (first_read && !read.listing_started && listing(folder)) {
    const auto newest = newest_page(folder, read, remaining);
    if (!newest) return false;
    remaining -= std::min(remaining, *newest);
    if (remaining == 0 || stopped) {
      result.folders_read.push_back(std::move(read));
      return false;
    }
  }
  const auto answer = delta_answer(folder, url, fresh, read, remaining);
  if (!answer) return false;
  const Json& items = items_of(*answer);
  const auto next_link = text_member(*answer, "@odata.nextLink");
  const auto delta_link = text_member(*answer, "@odata.deltaLink");

  const auto tally = take_delta_items(items, folder, read, remaining);
  if (!tally) return false;
  const auto next = next_delta_cursor(*tally, url, items.size(), next_link, delta_link, read);
  if (next) result.cursors.push_back(FolderCursor{.folder = folder.id, .cursor = next});
  const bool more = tally->examined >= remaining && !read.round_ended;
  result.folders_read.push_back(std::move(read));
  return more;
}

// Takes the back-fill page's items, newest first, until the budget or the run ends or
// they pass the sync start; nothing when the pass met a fatal error.
std::optional<BackfillTally> Pass::take_backfill_items(const Json& items, const GraphFolder& folder,
                                                       const BackfillCursor& cursor, GraphFolderRead& read,
                                                       std::size_t remaining) {
  BackfillTally tally;
  // The oldest stamp passed and how many messages at exactly it were passed on this page
  // (those at the cursor's own stamp are listed again by "on or before", so they count anew).
  tally.last = cursor.stamp;
  for (const Json& item : items) {
    if (stopped || tally.examined >= remaining) {
      tally.complete = false;
      break;
    }
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) continue;
    const std::string& mid = id->get_ref<const std::string&>();
    std::optional<std::string> received;
    if (auto r = item.find("receivedDateTime"); r != item.end() && r->is_string()) {
      received = r->get<std::string>();
      if (sync_since && !received_on_or_after(*received, *sync_since)) {
        tally.reached_start = true;
        break;
      }
    }
    read.listed.push_back(mid);
    const Step step = present(mid, folder);
    if (fatal) return std::nullopt;
    if (step == Step::Stop) {
      tally.complete = false;
      read.listed.pop_back();
      break;
    }
    if (step == Step::Counted) ++tally.examined;
    if (received) {
      tally.any_stamp = true;
      if (*received == tally.last) {
        ++tally.ties;
      } else {
        tally.last = *received;
        tally.ties = 1;
      }
    }
  }
  return tally;
}

bool Pass::backfill_page(const GraphFolder& folder, const BackfillCursor& cursor, std::size_t remaining) {
  GraphFolderRead read{.folder_id = folder.id, .path = folder.path, .listing_started = false, .round_ended = false,
                       .listed = {}};
  // Messages at exactly the stamp that earlier pages passed come first again (they are the
  // newest of "on or before"); the page has room for them and for `remaining` more. Only
  // when that room would pass Graph's ceiling does the page step past the stamp.
  bool include = !cursor.stamp.empty();
  std::size_t top = remaining + (include ? cursor.ties : 0);
  if (include && top > kMaxBackfillTop) {
    log()->warn("more than {} messages of folder {} share the received time {}; the back-fill steps past it",
                kMaxBackfillTop - remaining, folder.path, cursor.stamp);
    include = false;
    top = remaining;
  }
  auto answer = session.get_json(graph_backfill_url(folder.id, cursor.stamp, sync_since, top, include));
  if (!answer) {
    page_failed(folder, answer.error());
    return false;
  }
  const Json& items = items_of(*answer);
  const auto tally = take_backfill_items(items, folder, cursor, read, remaining);
  if (!tally) return false;
  std::string next;
  if (tally->reached_start || (tally->complete && (items.size() < top || !tally->any_stamp))) {
    // The back-fill is done: the folder's delta query goes on where it stood.
    next = cursor.delta_link.value_or("");
    read.round_ended = true;
  } else if (!tally->any_stamp) {
    next = backfill_cursor_text(cursor);  // nothing passed: the same page next time
  } else {
    next = backfill_cursor_text(BackfillCursor{tally->last, tally->ties, cursor.delta_link});
  }
  result.cursors.push_back(FolderCursor{.folder = folder.id, .cursor = next});
  const bool more = tally->examined >= remaining && !read.round_ended;
  result.folders_read.push_back(std::move(read));
  return more;
}

// Each selected folder, and its ancestors for its path, asked of Graph alone: what a run
// asks does not grow with the folders it does not synchronise. A folder that waits after
// failing is not asked; it is named among the waiting ones.
void Pass::resolve_folders(const std::vector<FolderCursor>& cursors) {
  GraphFolderPaths paths([this](const std::string& url) { return session.get_json(url); });
  if (auto root = paths.root(); !root) {
    // Without the tree's root no folder's place is known: the run's failure, as a folder
    // listing that cannot be read is.
    if (root.error().kind == GraphError::Kind::OutOfTime ||
        (root.error().kind == GraphError::Kind::Status && root.error().status == 429))
      stop(root.error().text);
    else
      end_pass(root.error());
    return;
  }
  std::vector<GraphFolder> found;
  std::vector<std::pair<std::string, GraphError>> missing;  // Graph answered 404 for the folder itself
  std::set<std::string> asked;
  for (const auto& id : selected_ids) {
    if (stopped || fatal) break;
    if (!asked.insert(id).second) continue;
    if (!graph_path_segment(id)) {
      log()->warn("not synchronising a folder whose id cannot be one URL path segment: {}", printable_graph_id(id));
      continue;
    }
    if (const auto* wait = wait_of(id); wait && wait->next_attempt_at > now_ms) {
      result.waiting_folders.push_back(GraphFolderFailure{id, known_path(id), wait->last_error, false});
      continue;
    }
    auto folder = paths.folder(id);
    if (folder) {
      found.push_back(std::move(*folder));
      continue;
    }
    const GraphError& e = folder.error().error;
    if (folder.error().own && e.kind == GraphError::Kind::Status && e.status == 404) {
      missing.emplace_back(id, e);
      continue;
    }
    folder_failed(id, known_path(id), e);
  }
  if (fatal) return;
  // Inbox first, then in the order selected (two passes: libstdc++'s stable_partition trips
  // clang's deprecation warning inside its temporary buffer).
  std::vector<bool> inbox(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) inbox[i] = is_inbox(found[i]);
  result.selected_folders.reserve(found.size());
  for (const bool first : {true, false})
    for (std::size_t i = 0; i < found.size(); ++i)
      if (inbox[i] == first) result.selected_folders.push_back(std::move(found[i]));
  if (!stopped) prove_gone(missing, cursors);
}

// A selected folder Graph answered 404 for is gone only when nothing the cache holds is at
// stake, or when a whole walk of the tree, with every folder's children listed, does not
// show it; else it is owed as a failing folder and asked again after its wait.
void Pass::prove_gone(const std::vector<std::pair<std::string, GraphError>>& missing,
                      const std::vector<FolderCursor>& cursors) {
  std::optional<GraphFolderTree> tree;
  bool walked = false;
  for (const auto& [id, error] : missing) {
    const bool held = std::any_of(cache.known_folders.begin(), cache.known_folders.end(),
                                  [&](const auto& k) { return k.first == id; }) ||
                      std::any_of(cursors.begin(), cursors.end(), [&](const FolderCursor& c) { return c.folder == id; });
    if (!held) {
      result.gone_folders.push_back(id);
      continue;
    }
    if (!walked) {
      walked = true;
      auto walk = walk_graph_folder_tree([this](const std::string& url) { return session.get_json(url); });
      if (walk) {
        tree = std::move(*walk);
      } else if (walk.error().kind == GraphError::Kind::OutOfTime ||
                 (walk.error().kind == GraphError::Kind::Status && walk.error().status == 429)) {
        stop(walk.error().text);
      } else if (ends_the_pass(walk.error())) {
        end_pass(walk.error());
      } else {
        log()->warn("the folder tree could not be walked: {}", walk.error().text);
      }
    }
    if (fatal || stopped) return;
    const bool listed = tree && std::any_of(tree->folders.begin(), tree->folders.end(),
                                            [&](const GraphFolder& f) { return f.id == id; });
    if (tree && !listed && tree->unlisted.empty()) {
      result.gone_folders.push_back(id);
      continue;
    }
    folder_failed(id, known_path(id), error);
  }
}

bool Pass::listing(const GraphFolder& folder) const {
  return std::find(cache.listing_folders.begin(), cache.listing_folders.end(), folder.id) !=
         cache.listing_folders.end();
}

// One page of the folder within its share; a folder that failed before and is read again
// has its failure cleared.
bool Pass::read_folder(const GraphFolder& folder, const std::optional<std::string>& cursor, std::size_t share,
                       bool first_read) {
  const std::size_t failures_before = result.folder_failures.size();
  bool more = false;
  if (auto backfill = cursor ? parse_backfill_cursor(*cursor) : std::nullopt)
    more = backfill_page(folder, *backfill, share);
  else
    more = delta_page(folder, cursor, share, first_read);
  if (first_read && !fatal && !stopped && result.folder_failures.size() == failures_before) {
    for (const auto& w : cache.folder_waits)
      if (w.folder_id == folder.id)
        result.folder_failures.push_back(GraphFolderFailure{folder.id, folder.path, {}, true});
  }
  return more;
}

void Pass::retries() {
  std::size_t tried = 0;
  for (const auto& record : cache.due) {
    if (stopped || fatal || tried >= options.retries_per_run || changes_made() >= options.limit) break;
    const GraphFolder* folder = nullptr;
    for (const auto& f : result.selected_folders)
      if (f.id == record.folder_id) folder = &f;
    if (!folder) {
      // Its folder is not synchronised now (no longer selected, or not known to Graph this
      // run): kept while the folder is selected, for the run that reads it again.
      if (std::find(selected_ids.begin(), selected_ids.end(), record.folder_id) == selected_ids.end())
        result.failures.push_back(GraphFailureUpdate{GraphFailureUpdate::Op::Cleared, record.provider_message_id,
                                                     record.folder_id, record.folder, {}});
      continue;
    }
    if (taken.contains(record.provider_message_id)) continue;
    const auto entry = lookup(record.provider_message_id, folder->id);
    if (entry.message) {
      if (visible_here(*entry.message, *folder)) {  // the cache has it here meanwhile
        cleared(record.provider_message_id, *folder);
        continue;
      }
      // The page that listed it here was not believed: the server says where it is.
      ++tried;
      if (place(record.provider_message_id, *folder, true) == Step::Stop) break;
      continue;
    }
    ++tried;
    if (download(record.provider_message_id, *folder, true) == Step::Stop) break;
  }
}

}  // namespace

std::string graph_delta_url(const std::string& folder_id, const std::optional<std::string>& sync_since) {
  std::string url =
      graph_base() + "/me/mailFolders/" + folder_segment(folder_id) + "/messages/delta?$select=id,receivedDateTime";
  if (auto d = start_date(sync_since)) url += "&$filter=" + percent_encode("receivedDateTime ge " + *d + "T00:00:00Z");
  return url;
}

std::string graph_backfill_url(const std::string& folder_id, const std::string& stamp,
                               const std::optional<std::string>& sync_since, std::size_t page_size,
                               bool include_stamp) {
  std::string filter;
  if (!stamp.empty()) filter = std::string("receivedDateTime ") + (include_stamp ? "le " : "lt ") + stamp;
  if (auto d = start_date(sync_since))
    filter += (filter.empty() ? "" : " and ") + std::string("receivedDateTime ge ") + *d + "T00:00:00Z";
  // The blank in "receivedDateTime desc" goes out as %20, as a URL parser would write it.
  std::string url = graph_base() + "/me/mailFolders/" + folder_segment(folder_id) +
                    "/messages?$orderby=receivedDateTime%20desc&$top=" + std::to_string(page_size);
  if (!filter.empty()) url += "&$filter=" + percent_encode(filter);
  return url;
}

std::optional<BackfillCursor> parse_backfill_cursor(std::string_view cursor) {
  if (!cursor.starts_with(kBackfillPrefix)) return std::nullopt;
  cursor.remove_prefix(kBackfillPrefix.size());
  BackfillCursor out;
  std::size_t nl = cursor.find('\n');
  out.stamp = std::string(cursor.substr(0, nl));
  while (nl != std::string_view::npos) {
    cursor.remove_prefix(nl + 1);
    nl = cursor.find('\n');
    std::string_view line = cursor.substr(0, nl);
    if (line.starts_with("ties=")) {
      std::size_t n = 0;
      bool ok = line.size() > 5 && line.size() <= 5 + 9;
      for (char c : line.substr(5)) {
        if (c < '0' || c > '9') ok = false;
        else n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      if (ok) out.ties = n;
    } else if (line.starts_with("delta=") && line.size() > 6) {
      out.delta_link = std::string(line.substr(6));
    }
  }
  return out;
}

std::string backfill_cursor_text(const BackfillCursor& cursor) {
  std::string out = std::string(kBackfillPrefix) + cursor.stamp;
  if (cursor.ties > 0) out += "\nties=" + std::to_string(cursor.ties);
  if (cursor.delta_link) out += "\ndelta=" + *cursor.delta_link;
  return out;
}

std::expected<GraphSyncResult, GraphPassFailure> graph_sync_pass(const EmailSecret& secret,
                                                                 const std::vector<std::string>& selected_folder_ids,
                                                                 const std::vector<FolderCursor>& cursors,
                                                                 const std::optional<std::string>& sync_since,
                                                                 const GraphSyncOptions& options,
                                                                 const GraphCacheView& cache) {
  const auto not_graph = [] {
    return std::unexpected(GraphPassFailure{std::string("mailbox is not a Microsoft 365 account"), false});
  };
  if (!std::holds_alternative<GraphSecret>(secret)) return not_graph();
  std::chrono::milliseconds bound = options.run_bound;
  if (auto seam = common::test_seam_ms("GRAPH_RUN_BOUND_MS")) bound = *seam;
  const auto deadline = Clock::now() + bound;
  GraphSyncOptions effective = options;
  if (auto seam = common::test_seam("GRAPH_BACKFILL_SWITCH_ITEMS")) {
    std::size_t n = 0;
    for (char c : *seam) n = (c >= '0' && c <= '9') ? n * 10 + static_cast<std::size_t>(c - '0') : 0;
    if (n > 0 && seam->size() < 10) effective.backfill_switch_items = n;
  }
  auto refreshed = refresh_graph_token(secret, options.timeouts);
  // The token endpoint refusing the stored refresh token is the sign-in's failure; one it
  // could not be asked, or that answered nonsense, is not.
  if (!refreshed)
    return std::unexpected(
        GraphPassFailure{refreshed.error().text, refreshed.error().kind == TokenError::Kind::Refused});
  auto* graph = std::get_if<GraphSecret>(&*refreshed);
  if (!graph) return not_graph();
  GraphSession session(*graph, options.timeouts, deadline);
  GraphSyncResult result{.changes = {}, .secret = EmailSecret{session.secret()}, .cursors = {},
                         .selected_folders = {}, .gone_folders = {}, .folders_read = {}, .failures = {},
                         .folder_failures = {}, .waiting_folders = {}};
  Pass pass{.session = session, .options = effective, .cache = cache, .sync_since = sync_since,
            .selected_ids = selected_folder_ids, .result = result, .now_ms = wall_ms(), .taken = {}, .removals = {},
            .placed = {}, .content_bytes = 0, .stopped = false, .fatal = std::nullopt, .fatal_auth = false,
            .unknown_why = {}};
  pass.resolve_folders(cursors);
  if (pass.fatal) return std::unexpected(GraphPassFailure{*pass.fatal, pass.fatal_auth});
  pass.retries();

  std::vector<const GraphFolder*> due;
  for (const GraphFolder& folder : result.selected_folders) due.push_back(&folder);
  auto cursor_of = [&](const GraphFolder& folder) -> std::optional<std::string> {
    // This run's own cursor for it first (a second read goes on from the first).
    for (auto c = result.cursors.rbegin(); c != result.cursors.rend(); ++c)
      if (c->folder == folder.id) return c->cursor.value_or("");
    for (const auto& c : cursors)
      if (c.folder == folder.id) return c.cursor;
    return std::nullopt;
  };
  const auto can_take = [&] { return !pass.fatal && !pass.stopped && pass.changes_made() < options.limit; };
  // Each folder gets an equal share of what is left, so that a big folder's first listing
  // does not hold the others back; what a folder leaves unused goes to the ones after it,
  // and what is left after all goes to the folders that had more than their share.
  std::vector<const GraphFolder*> more;
  for (std::size_t i = 0; i < due.size() && can_take(); ++i) {
    const std::size_t left = options.limit - pass.changes_made();
    const std::size_t folders_left = due.size() - i;
    const std::size_t share = std::max<std::size_t>(1, (left + folders_left - 1) / folders_left);
    if (pass.read_folder(*due[i], cursor_of(*due[i]), share, true)) more.push_back(due[i]);
  }
  for (const GraphFolder* folder : more) {
    if (!can_take()) break;
    (void)pass.read_folder(*folder, cursor_of(*folder), options.limit - pass.changes_made(), false);
  }
  if (pass.fatal) return std::unexpected(GraphPassFailure{*pass.fatal, pass.fatal_auth});
  result.secret = EmailSecret{session.secret()};
  return result;
}

std::expected<GraphSyncResult, std::string> graph_sync_account(const EmailSecret& secret,
                                                               const std::vector<std::string>& selected_folder_ids,
                                                               const std::vector<FolderCursor>& cursors,
                                                               const std::optional<std::string>& sync_since,
                                                               const GraphSyncOptions& options,
                                                               const GraphCacheView& cache) {
  auto pass = graph_sync_pass(secret, selected_folder_ids, cursors, sync_since, options, cache);
  if (!pass) return std::unexpected(std::move(pass.error().text));
  return std::move(*pass);
}

std::expected<GraphSyncResult, std::string> graph_sync_account(const EmailSecret& secret,
                                                               const std::vector<std::string>& selected_folder_ids,
                                                               const std::vector<FolderCursor>& cursors,
                                                               const std::optional<std::string>& sync_since,
                                                               std::size_t limit, const MicrosoftTimeouts& timeouts) {
  GraphSyncOptions options;
  options.limit = limit;
  options.timeouts = timeouts;
  return graph_sync_account(secret, selected_folder_ids, cursors, sync_since, options, {});
}

}  // namespace quorvane::email
