/*
 * Plays a Microsoft Graph mailbox in memory for tests, including the token endpoint that hands out
 * access tokens. A request reaches FakeGraph::answer, which counts it, offers it to an optional
 * intercept and otherwise lets State route it by path. Tests change the mailbox through the public
 * methods; adding, moving or deleting a message also logs a numbered event, and delta replies are
 * built from that log. Links in replies carry token names that lead back to a stored round or
 * event number. The public methods take the one mutex, while State's own methods take none and
 * rely on the caller holding it.
 */
#include "support/fake_graph.hpp"

#include "common/json.hpp"
#include "common/http/url.hpp"

#include <algorithm>
#include <mutex>
#include <set>

using namespace quorvane;

namespace quorvane::testsupport {

namespace {

using common::Json;

// An empty parent marks a top folder and ends each walk up the tree. The order is the creation
// number, which fixes the position in folder listings.
struct Folder {
  std::string name;
  std::string parent;
  std::optional<std::string> well_known;
  std::size_t order = 0;
};

// The received time is kept as text and compared as text, so times sort properly only if tests and
// clients write them in one fixed format.
struct Message {
  std::string folder;
  std::string received;
  std::string raw;
};

// A move is logged as two events, a removal in the old folder and an arrival in the new one, so
// each folder's delta can be answered from its own events.
struct Event {
  std::uint64_t seq = 0;
  std::string folder;
  std::string id;
  bool removed = false;
};

// One delta round being paged: its items as they were when the round began.
struct Round {
  std::string folder;
  std::vector<Json> items;
  std::uint64_t state_seq = 0;  // the round shows the changes up to here
  std::optional<std::string> since;
};

// What a link's token name stands for. With a round set it is the next page of that round,
// starting at the offset; without one, delta_from is set and the token starts a new round.
struct Token {
  std::uint64_t serial = 0;
  std::shared_ptr<Round> round;  // a page of a round, or
  std::size_t offset = 0;
  std::optional<std::uint64_t> delta_from;  // a delta state: the changes after this
  std::string folder;
  std::optional<std::string> since;
};

// Splits on '&' and '=' before decoding, so an encoded separator stays inside its value, and
// "%24filter" is found as "$filter". Pieces without '=' are dropped, and of a repeated name the
// last value wins.
std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos)
      out[common::percent_decode(piece.substr(0, eq))] = common::percent_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// The path's segments, each percent-decoded.
std::vector<std::string> segments_of(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    out.push_back(common::percent_decode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

constexpr const char* kRootFolderId = "AAMkADroot";

PeerReply json_reply(const Json& j, int status = 200) { return PeerReply{.status = status, .body = j.dump()}; }
PeerReply error_reply(int status, const std::string& code) {
  return json_reply({{"error", {{"code", code}, {"message", code}}}}, status);
}

}  // namespace

struct FakeGraph::State {
  mutable std::mutex mu;
  Behaviour behaviour;
  std::map<std::string, Folder> folders;
  std::size_t folder_order = 0;
  std::map<std::string, Message> messages;
  std::uint64_t next_message = 1;
  // Only ever appended to. A delta state may reach back to any earlier event, so trimming the log
  // would lose changes for it.
  std::vector<Event> events;
  std::uint64_t seq = 0;
  // Entries stay after use, so a client may repeat a request with the same link and get the same
  // items again.
  std::map<std::string, Token> tokens;
  std::uint64_t token_serial = 0;
  std::uint64_t expired_before = 0;  // tokens of a lower serial answer 410
  std::set<std::string> valid_access;
  // Not reset when tokens are revoked, so a token issued afterwards differs from the revoked ones.
  std::uint64_t access_serial = 0;
  std::map<std::string, PeerReply> content;
  std::function<std::optional<PeerReply>(const RecordedRequest&)> intercept;
  std::map<std::string, std::size_t> downloads;
  std::size_t requests = 0;
  std::uint64_t bytes = 0;
  std::string base;

  // The number is raised before it is stored, so the first event is 1 and a delta state taken at 0
  // covers the whole log.
  void note(const std::string& folder, const std::string& id, bool removed) {
    events.push_back(Event{++seq, folder, id, removed});
  }

  // Page tokens and delta states share one serial, which lets a single limit expire both kinds.
  std::string new_token(Token t) {
    t.serial = ++token_serial;
    std::string name = "t" + std::to_string(t.serial);
    tokens[name] = std::move(t);
    return name;
  }

  // Walks up the parents from the folder, which counts as part of its own tree. A parent missing
  // from the map ends the walk with false, so folders must still be present when this is asked.
  // Parents must not form a cycle, or the walk may never end.
  bool in_folder_tree(const std::string& folder, const std::string& root) const {
    for (std::string f = folder; !f.empty();) {
      if (f == root) return true;
      auto it = folders.find(f);
      if (it == folders.end()) return false;
      f = it->second.parent;
    }
    return false;
  }

  // The folder's messages received on or after `since`, newest first (ties by id, newest
  // id first), as delta items.
  std::vector<Json> current_items(const std::string& folder, const std::optional<std::string>& since) const {
    std::vector<std::pair<std::string, std::string>> list;  // received, id
    for (const auto& [id, m] : messages)
      if (m.folder == folder && (!since || m.received >= *since)) list.emplace_back(m.received, id);
    // Pairs compare by received time and then by id, both descending: with equal times "m2" comes
    // before "m1".
    std::sort(list.begin(), list.end(), std::greater<>());
    std::vector<Json> items;
    for (const auto& [received, id] : list) items.push_back(Json{{"id", id}, {"receivedDateTime", received}});
    return items;
  }

  std::size_t page_size(const RecordedRequest& r) const {
    if (!behaviour.honour_page_size) return behaviour.page_size;
    auto prefer = r.header("Prefer").value_or("");
    auto at = prefer.find("odata.maxpagesize=");
    if (at == std::string::npos) return behaviour.page_size;
    // 18 is the length of "odata.maxpagesize=", so "odata.maxpagesize=50" gives 50. A requested 0
    // is raised to 1, as an empty page would link to the same offset forever.
    return std::max<std::size_t>(1, std::stoul(prefer.substr(at + 18)));
  }

  // Cuts one page out of a round. With 5 items and size 2 the offsets are 0, 2 and 4; the first
  // two pages carry a nextLink and the last a deltaLink. An empty round gives one empty page with
  // a deltaLink.
  PeerReply page_of(const std::shared_ptr<Round>& round, std::size_t offset, std::size_t size) {
    Json value = Json::array();
    const std::size_t end = std::min(round->items.size(), offset + size);
    for (std::size_t i = offset; i < end; ++i) value.push_back(round->items[i]);
    Json out = {{"value", value}};
    if (end < round->items.size()) {
      Token t;
      t.round = round;
      t.offset = end;
      out["@odata.nextLink"] =
          base + "/me/mailFolders/" + round->folder + "/messages/delta?$skiptoken=" + new_token(std::move(t));
    } else {
      Token t;
      // Uses the number saved when the round began, not the present one, so a change made while
      // the client was paging shows up in its next delta.
      t.delta_from = round->state_seq;
      t.folder = round->folder;
      t.since = round->since;
      out["@odata.deltaLink"] =
          base + "/me/mailFolders/" + round->folder + "/messages/delta?$deltatoken=" + new_token(std::move(t));
    }
    return json_reply(out);
  }

  // Answers three kinds of query: a further page of a running round, the changes since a delta
  // state, or a first listing. The folder check comes first, so a deleted folder gives 404 even
  // with a valid token.
  PeerReply delta(const RecordedRequest& r, const std::string& folder) {
    if (!folders.contains(folder)) return error_reply(404, "ErrorItemNotFound");
    auto q = query_of(r.target);
    const std::size_t size = page_size(r);
    for (const char* name : {"$skiptoken", "$deltatoken"}) {
      auto it = q.find(name);
      if (it == q.end()) continue;
      auto t = tokens.find(it->second);
      // A serial equal to the limit has expired too. Unknown names get the same 410, which tells
      // the client to start over with a new query.
      if (t == tokens.end() || t->second.serial <= expired_before) return error_reply(410, "syncStateNotFound");
      // The page size comes from the present request, so it may differ from page to page; the
      // stored offset still fits, since it counts items and not pages.
      if (t->second.round) return page_of(t->second.round, t->second.offset, size);
      // A delta state: what changed in the folder since it was handed out, the latest
      // change of each message only.
      auto round = std::make_shared<Round>();
      round->folder = folder;
      round->since = t->second.since;
      round->state_seq = seq;
      std::map<std::string, bool> latest;  // id → removed
      std::vector<std::string> order;
      // Several events of one message become one item, placed where its first event stood. With a
      // state at 4 and events 5 (added), 6 (read) and 7 (deleted), the message is listed once, as
      // removed.
      for (const auto& e : events) {
        if (e.seq <= *t->second.delta_from || e.folder != folder) continue;
        if (!latest.contains(e.id)) order.push_back(e.id);
        latest[e.id] = e.removed;
      }
      for (const auto& id : order) {
        auto m = messages.find(id);
        // The mailbox is checked as well as the last event: a message that is gone or now sits in
        // another folder is reported to this folder as removed.
        if (latest[id] || m == messages.end() || m->second.folder != folder) {
          round->items.push_back(Json{{"id", id}, {"@removed", {{"reason", "deleted"}}}});
        } else if (!round->since || m->second.received >= *round->since) {
          round->items.push_back(Json{{"id", id}, {"receivedDateTime", m->second.received}});
        }
      }
      return page_of(round, 0, size);
    }
    // A new query: the folder as it is now.
    auto round = std::make_shared<Round>();
    round->folder = folder;
    round->state_seq = seq;
    if (auto f = q.find("$filter"); f != q.end()) {
      // Takes everything after the 20 characters of "receivedDateTime ge " as the date, so that
      // condition has to come last in the filter. Without it the round has no lower bound.
      auto at = f->second.find("receivedDateTime ge ");
      if (at != std::string::npos) round->since = f->second.substr(at + 20);
    }
    round->items = current_items(folder, round->since);
    if (behaviour.initial_round_cap) {
      // The list is newest first, so a cap of 2 on 5 messages keeps the two newest. The deltaLink
      // still covers all events so far, so the three others appear in a later delta only if they
      // change.
      if (round->items.size() > *behaviour.initial_round_cap) round->items.resize(*behaviour.initial_round_cap);
      // A size one above the item count puts the whole round on one page, whatever size was asked
      // for, and stays above zero for an empty round.
      return page_of(round, 0, round->items.size() + 1);
    }
    return page_of(round, 0, size);
  }

  // "$orderby=receivedDateTime desc&$top=N&$filter=receivedDateTime lt|le X [and receivedDateTime ge D]".
  PeerReply backfill(const RecordedRequest& r, const std::string& folder) {
    if (!folders.contains(folder)) return error_reply(404, "ErrorItemNotFound");
    auto q = query_of(r.target);
    // Indexing the map yields an empty string for a missing parameter, so a query without an order
    // is refused as well.
    if (q["$orderby"] != "receivedDateTime desc") return error_reply(400, "BadRequest");
    std::size_t top = q.contains("$top") ? std::stoul(q["$top"]) : 10;
    if (top > 1000) return error_reply(400, "BadRequest");
    std::vector<std::pair<std::string, std::string>> conditions;  // operator, value
    std::string filter = q["$filter"];
    while (!filter.empty()) {
      auto and_at = filter.find(" and ");
      std::string term = filter.substr(0, and_at);
      if (!term.starts_with("receivedDateTime ")) return error_reply(400, "BadRequest");
      // The name and its space take 17 characters, the operator 2 and another space 1:
      // "receivedDateTime lt 2024-03-10T10:00:00Z" splits into "lt" and the time from position 20.
      conditions.emplace_back(term.substr(17, 2), term.substr(20));
      if (and_at == std::string::npos) break;
      filter = filter.substr(and_at + 5);
    }
    std::vector<std::tuple<std::string, std::size_t, std::string>> list;  // received, tie order, id
    for (const auto& [id, m] : messages) {
      if (m.folder != folder) continue;
      bool ok = true;
      for (const auto& [op, v] : conditions) {
        if (op == "lt") ok = ok && m.received < v;
        else if (op == "le") ok = ok && m.received <= v;
        else if (op == "ge") ok = ok && m.received >= v;
        else if (op == "gt") ok = ok && m.received > v;
      }
      // Messages received at the same time come in no order the client may rely on.
      if (ok) list.emplace_back(m.received, std::hash<std::string>{}(id), id);
    }
    // Newest first, with ties ordered by the hash of the id. There is no next link here, so a
    // client goes on by asking again with an earlier bound in its filter.
    std::sort(list.begin(), list.end(), std::greater<>());
    Json value = Json::array();
    for (std::size_t i = 0; i < list.size() && i < top; ++i)
      value.push_back(Json{{"id", std::get<2>(list[i])}, {"receivedDateTime", std::get<0>(list[i])}});
    return json_reply({{"value", value}});
  }

  // An empty parent lists the top folders. With 5 children and a page size of 2, $skip runs 0, 2,
  // 4, and the page from 4 has no nextLink. A skip beyond the end gives an empty list.
  PeerReply folder_list(const RecordedRequest& r, const std::string& parent) {
    if (!parent.empty() && !folders.contains(parent)) return error_reply(404, "ErrorItemNotFound");
    auto q = query_of(r.target);
    std::size_t skip = q.contains("$skip") ? std::stoul(q["$skip"]) : 0;
    std::vector<std::pair<std::size_t, std::string>> children;
    for (const auto& [id, f] : folders)
      if (f.parent == parent) children.emplace_back(f.order, id);
    // The map is sorted by id; sorting by creation number keeps a folder's place stable between
    // pages, and adding a folder puts it last.
    std::sort(children.begin(), children.end());
    Json value = Json::array();
    const std::size_t end = std::min(children.size(), skip + behaviour.folder_page_size);
    for (std::size_t i = skip; i < end; ++i) {
      const auto& f = folders[children[i].second];
      Json j = {{"id", children[i].second}, {"displayName", f.name}};
      if (f.well_known) j["wellKnownName"] = *f.well_known;
      value.push_back(j);
    }
    Json out = {{"value", value}};
    if (end < children.size()) {
      std::string path = parent.empty() ? "/me/mailFolders" : "/me/mailFolders/" + parent + "/childFolders";
      out["@odata.nextLink"] = base + path + "?$skip=" + std::to_string(end);
    }
    return json_reply(out);
  }

  // One folder, as "/me/mailFolders/<id>" gives it; the top folders' parent is the root
  // ("msgfolderroot"), which has an id of its own.
  PeerReply folder_of(const std::string& id) {
    if (id == "msgfolderroot")
      return json_reply({{"id", kRootFolderId}, {"displayName", "Top of Information Store"},
                         {"parentFolderId", "mailbox-root"}});
    auto f = folders.find(id);
    if (f == folders.end()) return error_reply(404, "ErrorItemNotFound");
    Json j = {{"id", id},
              {"displayName", f->second.name},
              {"parentFolderId", f->second.parent.empty() ? std::string(kRootFolderId) : f->second.parent}};
    if (f->second.well_known) j["wellKnownName"] = *f->second.well_known;
    return json_reply(j);
  }

  // The count goes up before the lookup, so a 404 or a substituted reply counts as a download too.
  // A substituted reply wins even if no message has that id.
  PeerReply content_of(const std::string& id) {
    ++downloads[id];
    if (auto c = content.find(id); c != content.end()) return c->second;
    auto m = messages.find(id);
    if (m == messages.end()) return error_reply(404, "ErrorItemNotFound");
    return PeerReply{.status = 200, .body = m->second.raw, .content_type = "message/rfc822"};
  }

  PeerReply answer(const RecordedRequest& r) {
    // Tested before the path prefix and the access check, since a client without a valid token
    // must be able to get one here. The request's grant is not examined.
    if (r.path.ends_with("/oauth2/v2.0/token")) {
      std::string token = "at-" + std::to_string(++access_serial);
      valid_access.insert(token);
      return json_reply({{"access_token", token}, {"refresh_token", "rt-1"}, {"expires_in", 3600}});
    }
    if (!r.path.starts_with("/v1.0/")) return error_reply(404, "NotFound");
    auto auth = r.header("Authorization").value_or("");
    // "Bearer " is 7 characters, so the rest is the bare token. It must be one issued here and not
    // revoked since; otherwise the 401 makes the client fetch a new one.
    if (!auth.starts_with("Bearer ") || !valid_access.contains(auth.substr(7)))
      return error_reply(401, "InvalidAuthenticationToken");
    auto seg = segments_of(r.target);
    // seg[0] = "v1.0", seg[1] = "me"
    if (seg.size() == 2 && seg[1] == "me")
      return json_reply({{"mail", "lawyer@contoso.test"}, {"userPrincipalName", "lawyer@contoso.test"}});
    if (seg.size() == 3 && seg[2] == "mailFolders") return folder_list(r, "");
    if (seg.size() == 4 && seg[2] == "mailFolders") return folder_of(seg[3]);
    if (seg.size() == 5 && seg[2] == "mailFolders" && seg[4] == "childFolders") return folder_list(r, seg[3]);
    if (seg.size() == 6 && seg[2] == "mailFolders" && seg[4] == "messages" && seg[5] == "delta") return delta(r, seg[3]);
    if (seg.size() == 5 && seg[2] == "mailFolders" && seg[4] == "messages") return backfill(r, seg[3]);
    if (seg.size() == 5 && seg[2] == "messages" && seg[4] == "$value") return content_of(seg[3]);
    if (seg.size() == 4 && seg[2] == "messages") {
      auto m = messages.find(seg[3]);
      if (m == messages.end()) return error_reply(404, "ErrorItemNotFound");
      return json_reply({{"id", seg[3]}, {"parentFolderId", m->second.folder}});
    }
    return error_reply(404, "NotFound");
  }
};

FakeGraph::FakeGraph() : state_(std::make_unique<State>()) {
  server_.use_for_microsoft();
  // Next links are this base plus "/me/...", and answer() accepts only paths under "/v1.0/", so
  // the base must already contain that version prefix for the links to work.
  state_->base = server_.graph_base();
  server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

// The handler holds a pointer to this object, so it is taken away before the state it uses is
// destroyed.
FakeGraph::~FakeGraph() { server_.set_handler(nullptr); }

// Requests and body bytes are counted for intercepted replies too, but downloads are not, because
// those are counted in State, which an intercept's reply bypasses.
PeerReply FakeGraph::answer(const RecordedRequest& r) {
  std::function<std::optional<PeerReply>(const RecordedRequest&)> intercept;
  {
    std::lock_guard l(state_->mu);
    ++state_->requests;
    // Copied so that it can be called after the lock is released, and so that an intercept which
    // replaces or clears itself does not destroy the function being run.
    intercept = state_->intercept;
  }
  // Outside the lock: an intercept may change the mailbox.
  std::optional<PeerReply> reply;
  if (intercept) reply = intercept(r);
  // Locked again for routing. The mailbox may have changed since the first lock, and the reply
  // shows it as it is now, including what the intercept did before returning nothing.
  std::lock_guard l(state_->mu);
  if (!reply) reply = state_->answer(r);
  state_->bytes += reply->body.size();
  return std::move(*reply);
}

void FakeGraph::add_folder(const std::string& id, const std::string& name, const std::string& parent,
                           const std::optional<std::string>& well_known) {
  std::lock_guard l(state_->mu);
  // Adding an existing id replaces the folder and gives it a new order, which moves it to the end
  // of its parent's list.
  state_->folders[id] = Folder{name, parent, well_known, state_->folder_order++};
}

void FakeGraph::rename_folder(const std::string& id, const std::string& name) {
  std::lock_guard l(state_->mu);
  state_->folders.at(id).name = name;
}

void FakeGraph::delete_folder(const std::string& id) {
  std::lock_guard l(state_->mu);
  auto& s = *state_;
  // Messages go before folders, because finding out whether one lies in the tree needs the parent
  // chain intact. Each removal is logged before the erase, while the iterator is still valid.
  for (auto it = s.messages.begin(); it != s.messages.end();) {
    if (s.in_folder_tree(it->second.folder, id)) {
      s.note(it->second.folder, it->first, true);
      it = s.messages.erase(it);
    } else {
      ++it;
    }
  }
  // Ids are gathered first and erased afterwards: erasing a parent during the search would cut the
  // chain, and its subfolders would no longer be found.
  std::vector<std::string> gone;
  for (const auto& [fid, f] : s.folders)
    if (s.in_folder_tree(fid, id)) gone.push_back(fid);
  for (const auto& fid : gone) s.folders.erase(fid);
}

std::string FakeGraph::add_message(const std::string& folder, const std::string& received, std::string id,
                                   std::string raw) {
  std::lock_guard l(state_->mu);
  auto& s = *state_;
  // Counts up even when the caller gives an id, so each generated Message-ID differs, also when a
  // message is added again under the same id.
  const std::uint64_t n = s.next_message++;
  if (id.empty()) id = "m" + std::to_string(n);
  if (raw.empty()) {
    std::string subject;
    for (char c : id) subject += (c >= 0x20 && c < 0x7f) ? c : '?';
    raw = "From: sender@example.test\r\nTo: lawyer@contoso.test\r\nSubject: " + subject + "\r\nMessage-ID: <fake-" +
          std::to_string(n) + "@example.test>\r\nDate: Sun, 10 Mar 2024 10:00:00 +0000\r\n\r\nbody of " + subject +
          "\r\n";
  }
  s.messages[id] = Message{folder, received, std::move(raw)};
  s.note(folder, id, false);
  return id;
}

void FakeGraph::delete_message(const std::string& id) {
  std::lock_guard l(state_->mu);
  auto it = state_->messages.find(id);
  // An unknown id is ignored here and logs nothing, whereas moving or marking one throws from
  // at().
  if (it == state_->messages.end()) return;
  state_->note(it->second.folder, id, true);
  state_->messages.erase(it);
}

void FakeGraph::move_message(const std::string& id, const std::string& folder) {
  std::lock_guard l(state_->mu);
  auto& m = state_->messages.at(id);
  // Logged before the folder is changed, as the removal must name the old one. The id stays the
  // same in the new folder.
  state_->note(m.folder, id, true);
  m.folder = folder;
  state_->note(folder, id, false);
}

// No read flag is stored; the event alone makes the next delta list the message again with
// unchanged fields.
void FakeGraph::mark_read(const std::string& id) {
  std::lock_guard l(state_->mu);
  state_->note(state_->messages.at(id).folder, id, false);
}

void FakeGraph::set_content(const std::string& id, PeerReply reply) {
  std::lock_guard l(state_->mu);
  state_->content[id] = std::move(reply);
}

void FakeGraph::clear_content(const std::string& id) {
  std::lock_guard l(state_->mu);
  state_->content.erase(id);
}

void FakeGraph::expire_delta_states() {
  std::lock_guard l(state_->mu);
  // Moves the limit to the last serial issued. After seven tokens, t1 to t7 answer 410, unfinished
  // rounds included, while t8 works.
  state_->expired_before = state_->token_serial;
}

void FakeGraph::revoke_access_tokens() {
  std::lock_guard l(state_->mu);
  state_->valid_access.clear();
}

void FakeGraph::set_behaviour(const Behaviour& behaviour) {
  std::lock_guard l(state_->mu);
  state_->behaviour = behaviour;
}

void FakeGraph::set_intercept(std::function<std::optional<PeerReply>(const RecordedRequest&)> intercept) {
  std::lock_guard l(state_->mu);
  state_->intercept = std::move(intercept);
}

std::map<std::string, std::string> FakeGraph::messages() const {
  std::lock_guard l(state_->mu);
  std::map<std::string, std::string> out;
  for (const auto& [id, m] : state_->messages) out[id] = m.folder;
  return out;
}

// Goes from the folder up and puts each parent's name in front: "A", then "Clients/A", then
// "Inbox/Clients/A". An unknown folder or parent throws from at(), and an empty id gives an empty
// path.
std::string FakeGraph::folder_path(const std::string& folder_id) const {
  std::lock_guard l(state_->mu);
  std::string path;
  for (std::string f = folder_id; !f.empty();) {
    const auto& folder = state_->folders.at(f);
    path = path.empty() ? folder.name : folder.name + "/" + path;
    f = folder.parent;
  }
  return path;
}

std::string FakeGraph::raw_of(const std::string& id) const {
  std::lock_guard l(state_->mu);
  return state_->messages.at(id).raw;
}

std::size_t FakeGraph::downloads_of(const std::string& id) const {
  std::lock_guard l(state_->mu);
  auto it = state_->downloads.find(id);
  return it == state_->downloads.end() ? 0 : it->second;
}

std::size_t FakeGraph::downloads() const {
  std::lock_guard l(state_->mu);
  std::size_t n = 0;
  for (const auto& [id, count] : state_->downloads) n += count;
  return n;
}

std::size_t FakeGraph::requests() const {
  std::lock_guard l(state_->mu);
  return state_->requests;
}

std::uint64_t FakeGraph::bytes_served() const {
  std::lock_guard l(state_->mu);
  return state_->bytes;
}

// Clears only the counters. The mailbox, event log and tokens stay, so a test can measure a later
// sync that continues from an earlier delta state.
void FakeGraph::reset_counts() {
  std::lock_guard l(state_->mu);
  state_->downloads.clear();
  state_->requests = 0;
  state_->bytes = 0;
}

}  // namespace quorvane::testsupport
