#pragma once
// The whole Graph mail-folder tree of the signed-in mailbox as a flat list with paths, and
// its mapping to the folders offered for selection.
#include "common/json_fwd.hpp"
#include "email/mailbox_folder.hpp"
#include "email/graph/microsoft.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::email {

struct GraphFolder {
  std::string id;
  std::string path;  // display names of the ancestors and the folder, joined by "/"
  std::string display_name;
  std::optional<std::string> well_known_name;  // none when missing, null or empty
  bool operator==(const GraphFolder&) const = default;
};

// One listing page as JSON, or the request's error text.
using GraphPageFetch = std::function<std::expected<common::Json, std::string>(const std::string& url)>;

// A walk asks for at most this many pages in all (every level's pages and one children
// listing per folder): a service that keeps handing out new links cannot hold it for ever.
inline constexpr std::size_t kMaxGraphFolderPages = 5000;

// Top level first (all its pages), then each folder's children with their subtrees, in
// listing order; a folder id met again is skipped with its subtree. Fails whole: no partial
// list. A "@odata.nextLink" the walk has already followed fails it ("Microsoft Graph folder
// listing repeats a page"), as does a walk past max_pages ("Microsoft Graph folder listing
// has more than <n> pages"). A folder whose id cannot be one URL path segment is listed,
// but its children are not asked for (a warning is logged).
std::expected<std::vector<GraphFolder>, std::string> list_graph_folders(const GraphPageFetch& fetch,
                                                                        std::size_t max_pages = kMaxGraphFolderPages);
// The same with graph_get_json and the token.
std::expected<std::vector<GraphFolder>, std::string> list_graph_folders(const std::string& access_token,
                                                                        const MicrosoftTimeouts& timeouts = {});

// Lists one level from url (following "@odata.nextLink") under parent_path, then walks each
// child's level. Runs with an explicit work list, so a deep tree does not deepen the stack.
std::expected<void, std::string> walk_graph_folders(const GraphPageFetch& fetch, const std::string& url,
                                                    const std::string& parent_path, std::set<std::string>& seen,
                                                    std::vector<GraphFolder>& out,
                                                    std::size_t max_pages = kMaxGraphFolderPages);

// {id, name = path, checked = default selection of the display name; junk: junkemail,
// trash: deleteditems, compared without regard to ASCII case}.
MailboxFolder graph_folder_to_mailbox_folder(GraphFolder folder);

}  // namespace quorvane::email
