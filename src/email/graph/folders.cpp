#include "email/graph/folders.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "email/graph/reads.hpp"
#include "email/store_link.hpp"

#include <strings.h>

#include <utility>

namespace quorvane::email {
namespace {

constexpr const char* kSelect = "?$top=100&$select=id,displayName,wellKnownName";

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

}  // namespace

std::expected<void, std::string> walk_graph_folders(const GraphPageFetch& fetch, const std::string& url,
                                                    const std::string& parent_path, std::set<std::string>& seen,
                                                    std::vector<GraphFolder>& out, std::size_t max_pages) {
  // Each entry is one level still to list. A level's children are pushed in reverse, so
  // they are walked in listing order, each with its whole subtree before the next sibling.
  std::vector<std::pair<std::string, std::string>> pending = {{url, parent_path}};
  std::set<std::string> followed;  // every URL asked for in this walk
  std::size_t pages = 0;
  const std::string base = graph_base();
  while (!pending.empty()) {
    auto [level_url, level_path] = std::move(pending.back());
    pending.pop_back();
    std::vector<std::pair<std::string, std::string>> children;
    std::optional<std::string> next = level_url;
    while (next) {
      if (!followed.insert(*next).second)
        return std::unexpected(std::string("Microsoft Graph folder listing repeats a page"));
      if (++pages > max_pages)
        return std::unexpected("Microsoft Graph folder listing has more than " + std::to_string(max_pages) + " pages");
      auto page = fetch(*next);
      if (!page) return std::unexpected(page.error());
      next.reset();
      if (!page->is_object()) continue;
      if (auto value = page->find("value"); value != page->end() && value->is_array()) {
        for (const auto& e : *value) {
          auto f = read_folder(e, level_path);
          if (!f) return std::unexpected(f.error());
          if (!seen.insert(f->id).second) continue;
          children.emplace_back(f->id, f->path);
          out.push_back(std::move(*f));
        }
      }
      if (auto link = page->find("@odata.nextLink"); link != page->end() && link->is_string())
        next = link->get<std::string>();
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      auto segment = graph_path_segment(it->first);
      if (!segment) {
        common::logger("quorvane::email::graph_folders")
            ->warn("not listing the subfolders of a folder whose id cannot be one URL path segment: {}",
                   printable_graph_id(it->first));
        continue;
      }
      pending.emplace_back(base + "/me/mailFolders/" + *segment + "/childFolders" + kSelect, it->second);
    }
  }
  return {};
}

std::expected<std::vector<GraphFolder>, std::string> list_graph_folders(const GraphPageFetch& fetch,
                                                                        std::size_t max_pages) {
  std::vector<GraphFolder> out;
  std::set<std::string> seen;
  auto r = walk_graph_folders(fetch, graph_base() + "/me/mailFolders" + kSelect, "", seen, out, max_pages);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<GraphFolder>, std::string> list_graph_folders(const std::string& access_token,
                                                                        const MicrosoftTimeouts& timeouts) {
  return list_graph_folders([&](const std::string& url) { return graph_get_json(access_token, url, timeouts); });
}

MailboxFolder graph_folder_to_mailbox_folder(GraphFolder folder) {
  bool junk = folder.well_known_name && strcasecmp(folder.well_known_name->c_str(), "junkemail") == 0;
  bool trash = folder.well_known_name && strcasecmp(folder.well_known_name->c_str(), "deleteditems") == 0;
  bool checked = folder_selected_by_default(folder.display_name, junk, trash);
  return MailboxFolder{std::move(folder.id), std::move(folder.path), checked};
}

}  // namespace quorvane::email
