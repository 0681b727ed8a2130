/*
 * Works out the folders of a Microsoft 365 mailbox and their paths, in two directions.
 * walk_graph_folders goes down from a listing and collects each folder with its subtree, while
 * GraphFolderPaths climbs from a single folder to the root and remembers what it fetched on the
 * way. Both read folders through read_folder, join names with "/" and get their data through a
 * fetch function passed in. One list_graph_folders overload supplies a fetch bound to an access
 * token, and graph_folder_to_mailbox_folder turns the result into the form shown for selection.
 */
#include "email/graph/folders.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "email/graph/reads.hpp"
#include "email/store_link.hpp"

#include <strings.h>

#include <utility>

namespace quorvane::email {
namespace {

// Shared by the top level and the child listings, so folders at each depth carry the same fields
// for read_folder.
constexpr const char* kSelect = "?$top=100&$select=id,displayName,wellKnownName";

// Requires id and displayName to be strings. A wellKnownName that is missing, null or empty leaves
// the field unset, but one of another type is an error. Under the parent "Inbox" the name "Bills"
// gives the path "Inbox/Bills"; under an empty parent it stands alone.
std::expected<GraphFolder, std::string> read_folder(const common::Json& e, const std::string& parent_path) {
  if (!e.is_object()) return std::unexpected(std::string("invalid type: expected a mail folder object"));
  GraphFolder f;
  auto id = e.find("id");
  if (id == e.end()) return std::unexpected(std::string("missing field `id`"));
  if (!id->is_string()) return std::unexpected(std::string("invalid type for `id`: expected a string"));
  auto name = e.find("displayName");
  if (name == e.end()) return std::unexpected(std::string("missing field `displayName`"));
  if (!name->is_string()) return std::unexpected(std::string("invalid type for `displayName`: expected a string"));
  f.id = id->get<std::string>();
  f.display_name = name->get<std::string>();
  if (auto wk = e.find("wellKnownName"); wk != e.end() && !wk->is_null()) {
    if (!wk->is_string()) return std::unexpected(std::string("invalid type for `wellKnownName`: expected a string"));
    if (!wk->get<std::string>().empty()) f.well_known_name = wk->get<std::string>();
  }
  f.path = parent_path.empty() ? f.display_name : parent_path + "/" + f.display_name;
  return f;
}

// For listings that do not come to an end as they should. The walk returns these directly, so they
// end it at any depth and are not recorded as a gap.
GraphError listing_error(std::string text) {
  GraphError e;
  e.kind = GraphError::Kind::Listing;
  e.text = std::move(text);
  return e;
}

GraphError bad_answer(std::string text) {
  GraphError e;
  e.kind = GraphError::Kind::BadJson;
  e.text = std::move(text);
  return e;
}

auto log() { return common::logger("quorvane::email::graph_folders"); }

// One level still to list: its first URL, the path of the folder it lists the children of,
// and that folder's id (empty for the top level).
struct Level {
  std::string url;
  std::string path;
  std::string owner;
};

}  // namespace

// Goes depth first with its own stack instead of recursion. Results are added to out and seen,
// which the caller owns, so on an error out still holds what was read so far. The page limit
// counts over the whole walk, not for each folder.
std::expected<void, GraphError> walk_graph_folders(const GraphPageFetch& fetch, const std::string& url,
                                                   const std::string& parent_path, std::set<std::string>& seen,
                                                   GraphFolderTree& out, std::size_t max_pages) {
  // A level's children are pushed in reverse, so they are walked in listing order, each with
  // its whole subtree before the next sibling.
  std::vector<Level> pending = {{url, parent_path, ""}};
  std::set<std::string> followed;  // every URL asked for in this walk
  std::size_t pages = 0;
  const std::string base = graph_base();
  bool first = true;  // the level the walk was given: its failure is the walk's
  while (!pending.empty()) {
    Level level = std::move(pending.back());
    pending.pop_back();
    // True for the first level taken from the stack and false for the rest, because exchange
    // clears the flag as it reads it.
    const bool whole = std::exchange(first, false);
    std::vector<std::pair<std::string, std::string>> children;
    std::optional<std::string> next = level.url;
    // This level's listing failed: the folder is kept (the children read so far too), the
    // rest below it is not known.
    auto gap = [&](const GraphError& e) -> bool {
      // False tells the caller of gap to end the walk: either the starting level itself failed, or
      // the error is one after which further requests are pointless. Otherwise the failure is
      // logged and recorded, and the walk goes on with the next level.
      if (whole || ends_graph_requests(e)) return false;
      log()->warn("the subfolders of folder {} could not be listed: {}", level.path, e.text);
      out.unlisted.push_back(GraphFolderGap{level.owner, level.path, e.text});
      return true;
    };
    while (next) {
      // Checked before fetching and across all levels, so a next link that points back to an
      // earlier page cannot loop forever.
      if (!followed.insert(*next).second) return std::unexpected(listing_error("Microsoft Graph folder listing repeats a page"));
      // Counted before the fetch: with max_pages 2, the third page is refused without being
      // requested.
      if (++pages > max_pages)
        return std::unexpected(
            listing_error("Microsoft Graph folder listing has more than " + std::to_string(max_pages) + " pages"));
      auto page = fetch(*next);
      // Cleared here so that the loop ends unless this page supplies another link.
      next.reset();
      if (!page) {
        if (!gap(page.error())) return std::unexpected(page.error());
        break;
      }
      if (!page->is_object()) continue;
      bool readable = true;
      if (auto value = page->find("value"); value != page->end() && value->is_array()) {
        for (const auto& e : *value) {
          auto f = read_folder(e, level.path);
          if (!f) {
            // One unreadable entry gives up the rest of this level, its later pages included. The
            // folders read before it stay in out, and their children are still listed.
            if (!gap(bad_answer(f.error()))) return std::unexpected(bad_answer(f.error()));
            readable = false;
            break;
          }
          // A folder met a second time is neither added nor descended into again; it keeps the
          // path under which it was first seen.
          if (!seen.insert(f->id).second) continue;
          // Id and path are copied before the next line moves the folder away; swapping the two
          // lines would push emptied strings.
          children.emplace_back(f->id, f->path);
          out.folders.push_back(std::move(*f));
        }
      }
      // The break above leaves just the loop over entries, so this flag is needed to skip the next
      // link as well.
      if (!readable) break;
      if (auto link = page->find("@odata.nextLink"); link != page->end() && link->is_string())
        next = link->get<std::string>();
    }
    // For children A and B, B is pushed first and A last, so A is popped next. A's own children
    // then land on top of B and are listed before it.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      // The id becomes part of a URL path, so one that cannot be a single segment is skipped here.
      // The folder itself is already in out; it is its subfolders that are not asked for.
      auto segment = graph_path_segment(it->first);
      if (!segment) {
        log()->warn("not listing the subfolders of a folder whose id cannot be one URL path segment: {}",
                    printable_graph_id(it->first));
        continue;
      }
      pending.push_back(Level{base + "/me/mailFolders/" + *segment + "/childFolders" + kSelect, it->second, it->first});
    }
  }
  return {};
}

// Starts at the top level with an empty path and a fresh set of ids. A successful result can still
// have entries in unlisted, so a caller that needs the complete tree has to look there.
std::expected<GraphFolderTree, GraphError> walk_graph_folder_tree(const GraphPageFetch& fetch, std::size_t max_pages) {
  GraphFolderTree out;
  std::set<std::string> seen;
  auto r = walk_graph_folders(fetch, graph_base() + "/me/mailFolders" + kSelect, "", seen, out, max_pages);
  if (!r) return std::unexpected(r.error());
  return out;
}

// Keeps the folders alone. Gaps below the top level do not show in the result, just in the log.
std::expected<std::vector<GraphFolder>, std::string> list_graph_folders(const GraphPageFetch& fetch,
                                                                        std::size_t max_pages) {
  auto tree = walk_graph_folder_tree(fetch, max_pages);
  if (!tree) return std::unexpected(tree.error().text);
  return std::move(tree->folders);
}

// The lambda holds references to token and timeouts, which is enough because it is used up within
// this call.
std::expected<std::vector<GraphFolder>, std::string> list_graph_folders(const std::string& access_token,
                                                                        const MicrosoftTimeouts& timeouts) {
  return list_graph_folders([&](const std::string& url) { return graph_request_json(access_token, url, timeouts); });
}

// The full path becomes the shown name, but the default choice is made from the folder's own name:
// for "Inbox/Old", "Old" is what folder_selected_by_default gets. Junk and trash are recognised by
// the well-known name, ignoring case, so translated display names do not matter.
MailboxFolder graph_folder_to_mailbox_folder(GraphFolder folder) {
  bool junk = folder.well_known_name && strcasecmp(folder.well_known_name->c_str(), "junkemail") == 0;
  bool trash = folder.well_known_name && strcasecmp(folder.well_known_name->c_str(), "deleteditems") == 0;
  bool checked = folder_selected_by_default(folder.display_name, junk, trash);
  return MailboxFolder{std::move(folder.id), std::move(folder.path), checked};
}

// Answers from infos_ when the id was fetched before. Only successes are stored, so a folder whose
// request failed is asked for again next time.
std::expected<GraphFolderPaths::Info, GraphError> GraphFolderPaths::info(const std::string& id) {
  if (auto known = infos_.find(id); known != infos_.end()) return known->second;
  auto segment = graph_path_segment(id);
  if (!segment)
    return std::unexpected(bad_answer("the folder id " + printable_graph_id(id) + " cannot be one URL path segment"));
  auto answer = fetch_(graph_base() + "/me/mailFolders/" + *segment + "?$select=id,displayName,parentFolderId,wellKnownName");
  if (!answer) return std::unexpected(answer.error());
  // Used for its checks and fields; the path it builds from an empty parent is not needed here.
  auto folder = read_folder(*answer, "");
  if (!folder) return std::unexpected(bad_answer(folder.error()));
  // Without this check another folder's data would be stored under the requested id and spoil
  // later paths.
  if (folder->id != id) return std::unexpected(bad_answer("Microsoft Graph answered for another folder"));
  Info out{.display_name = std::move(folder->display_name), .parent_id = std::nullopt,
           .well_known_name = std::move(folder->well_known_name)};
  if (auto parent = answer->find("parentFolderId"); parent != answer->end() && !parent->is_null()) {
    if (!parent->is_string())
      return std::unexpected(bad_answer("invalid type for `parentFolderId`: expected a string"));
    out.parent_id = parent->get<std::string>();
  }
  infos_.emplace(id, out);
  return out;
}

// Asks through the fixed name msgfolderroot for the root's real id, because parentFolderId holds
// ids and the climb in folder() must recognise where to stop. It is fetched until it succeeds once
// and then kept.
std::expected<std::string, GraphError> GraphFolderPaths::root() {
  if (root_) return *root_;
  auto answer = fetch_(graph_base() + "/me/mailFolders/msgfolderroot?$select=id");
  if (!answer) return std::unexpected(answer.error());
  if (!answer->is_object()) return std::unexpected(bad_answer("invalid type: expected a mail folder object"));
  auto id = answer->find("id");
  if (id == answer->end()) return std::unexpected(bad_answer("missing field `id`"));
  if (!id->is_string()) return std::unexpected(bad_answer("invalid type for `id`: expected a string"));
  root_ = id->get<std::string>();
  return *root_;
}

// Climbs from the folder through its parents to the root and joins the names. The flag in Failure
// is true when the folder's own request failed, and false when the trouble lies with the root or
// an ancestor. root() has to come first, since the code below reads root_ directly.
std::expected<GraphFolder, GraphFolderPaths::Failure> GraphFolderPaths::folder(const std::string& id) {
  if (auto r = root(); !r) return std::unexpected(Failure{r.error(), false});
  auto own = info(id);
  if (!own) return std::unexpected(Failure{own.error(), true});
  // The names from the folder up to the root's child, the folder's first.
  std::vector<std::string> names = {own->display_name};
  std::set<std::string> met = {id};
  // The root itself has nothing to climb, so its path is just its own name.
  std::optional<std::string> up = id == *root_ ? std::nullopt : own->parent_id;
  while (up && *up != *root_) {
    // names already counts the folder itself, so a path of exactly kMaxGraphFolderDepth names is
    // accepted and one more is refused.
    if (names.size() >= kMaxGraphFolderDepth)
      return std::unexpected(Failure{
          bad_answer("Microsoft Graph folder lies deeper than " + std::to_string(kMaxGraphFolderDepth) + " levels"),
          false});
    // The starting id is in the set from the beginning, so a chain leading back to the folder
    // itself is caught too.
    if (!met.insert(*up).second)
      return std::unexpected(Failure{bad_answer("Microsoft Graph folder ancestry repeats a folder"), false});
    // Goes through the cache, so folders that share ancestors do not request them again.
    auto parent = info(*up);
    if (!parent) return std::unexpected(Failure{parent.error(), false});
    names.push_back(parent->display_name);
    // A parent without a parent id also ends the loop, and the path then starts at that parent.
    up = parent->parent_id;
  }
  // As the walk joins them: a name under an empty path stands alone.
  std::string path;
  // Read backwards, because the names were collected from the bottom up: "2024", "Bills", "Inbox"
  // becomes "Inbox/Bills/2024".
  for (auto it = names.rbegin(); it != names.rend(); ++it) path = path.empty() ? *it : path + "/" + *it;
  return GraphFolder{id, std::move(path), own->display_name, own->well_known_name};
}

}  // namespace quorvane::email
