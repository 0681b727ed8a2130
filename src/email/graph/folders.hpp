#pragma once
// The Graph mail-folder tree of the signed-in mailbox as a flat list with paths, its mapping
// to the folders offered for selection, and the path of one folder asked of Graph alone.
#include "common/json_fwd.hpp"
#include "email/mailbox_folder.hpp"
#include "email/graph/microsoft.hpp"
#include "email/graph/reads.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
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

// A listed folder whose own subfolder listing failed: the folder is kept, what lies below
// it is not known.
struct GraphFolderGap {
  std::string id;
  std::string path;
  std::string error;
  bool operator==(const GraphFolderGap&) const = default;
};

struct GraphFolderTree {
  std::vector<GraphFolder> folders;
  std::vector<GraphFolderGap> unlisted;
};

// One Graph answer as JSON, or the request's error.
using GraphPageFetch = std::function<std::expected<common::Json, GraphError>(const std::string& url)>;

// A walk asks for at most this many pages in all (every level's pages and one children
// listing per folder): a service that keeps handing out new links cannot hold it for ever.
inline constexpr std::size_t kMaxGraphFolderPages = 5000;

// Top level first (all its pages), then each folder's children with their subtrees, in
// listing order; a folder id met again is skipped with its subtree. The top level fails the
// walk whole. A folder whose children cannot be listed (an error answer, a page that is not
// a folder listing) is kept and named in `unlisted`, and the walk goes on; only an error
// after which Graph cannot be asked more (ends_graph_requests) ends it. A "@odata.nextLink"
// the walk has already followed fails it ("Microsoft Graph folder listing repeats a page"),
// as does a walk past max_pages ("Microsoft Graph folder listing has more than <n> pages").
// A folder whose id cannot be one URL path segment is listed, but its children are not
// asked for (a warning is logged).
std::expected<GraphFolderTree, GraphError> walk_graph_folder_tree(const GraphPageFetch& fetch,
                                                                  std::size_t max_pages = kMaxGraphFolderPages);

// The folders of walk_graph_folder_tree; each folder whose children could not be listed is
// named in a warning of the log.
std::expected<std::vector<GraphFolder>, std::string> list_graph_folders(const GraphPageFetch& fetch,
                                                                        std::size_t max_pages = kMaxGraphFolderPages);
// The same with the token.
std::expected<std::vector<GraphFolder>, std::string> list_graph_folders(const std::string& access_token,
                                                                        const MicrosoftTimeouts& timeouts = {});

// Lists one level from url (following "@odata.nextLink") under parent_path, then walks each
// child's level. Runs with an explicit work list, so a deep tree does not deepen the stack.
std::expected<void, GraphError> walk_graph_folders(const GraphPageFetch& fetch, const std::string& url,
                                                   const std::string& parent_path, std::set<std::string>& seen,
                                                   GraphFolderTree& out, std::size_t max_pages = kMaxGraphFolderPages);

// {id, name = path, checked = default selection of the display name; junk: junkemail,
// trash: deleteditems, compared without regard to ASCII case}.
MailboxFolder graph_folder_to_mailbox_folder(GraphFolder folder);

// The deepest folder whose path is asked folder by folder.
inline constexpr std::size_t kMaxGraphFolderDepth = 300;

// Single folders asked of Graph by id ("/me/mailFolders/<id>"), each with the path its
// ancestors give it, up to the root of the mailbox's folder tree ("msgfolderroot"). The
// root and each folder are asked at most once per resolver, so folders that share
// ancestors cost them once.
class GraphFolderPaths {
 public:
  explicit GraphFolderPaths(GraphPageFetch fetch) : fetch_(std::move(fetch)) {}

  struct Failure {
    GraphError error;
    bool own = false;  // the folder's own request failed (not its root's or an ancestor's)
  };
  // The root's id ("/me/mailFolders/msgfolderroot"), asked once.
  std::expected<std::string, GraphError> root();
  // The folder as the whole tree's walk would list it. An ancestry that loops or runs
  // deeper than kMaxGraphFolderDepth, or an answer for another folder, is an error.
  std::expected<GraphFolder, Failure> folder(const std::string& id);

 private:
  struct Info {
    std::string display_name;
    std::optional<std::string> parent_id;
    std::optional<std::string> well_known_name;
  };
  std::expected<Info, GraphError> info(const std::string& id);

  GraphPageFetch fetch_;
  std::optional<std::string> root_;
  std::map<std::string, Info> infos_;
};

}  // namespace quorvane::email
