// Graph's answers about mail folders, as the folder walk and a run's single-folder questions
// read them. The input is a sequence of answers separated by lines "--": each is JSON, or
// "!" and a status code for a refused request; once they run out every request is refused
// with 404. The walk and the paths may fail, but never loop, crash or give a folder twice.
#include "common/json.hpp"
#include "email/graph/folders.hpp"
#include "email/graph/reads.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace quorvane;

namespace {

std::vector<std::string_view> answers_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto cut = text.find("\n--\n");
    out.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 4);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::email;
  const auto answers = answers_of(std::string_view(reinterpret_cast<const char*>(data), size));
  std::size_t next = 0;
  GraphPageFetch fetch = [&](const std::string&) -> std::expected<common::Json, GraphError> {
    GraphError refused;
    refused.kind = GraphError::Kind::Status;
    refused.status = 404;
    refused.text = "refused";
    if (next >= answers.size()) return std::unexpected(refused);
    const std::string_view a = answers[next++];
    if (a.starts_with("!")) {
      refused.status = 0;
      for (char c : a.substr(1, 3))
        if (c >= '0' && c <= '9') refused.status = refused.status * 10 + (c - '0');
      return std::unexpected(refused);
    }
    auto j = parse_graph_json(a);
    if (!j) {
      GraphError bad;
      bad.kind = GraphError::Kind::BadJson;
      bad.text = j.error();
      return std::unexpected(bad);
    }
    return std::move(*j);
  };

  if (auto tree = walk_graph_folder_tree(fetch, 64)) {
    std::set<std::string> ids;
    for (const auto& f : tree->folders) {
      if (!ids.insert(f.id).second) __builtin_trap();
      if (!f.path.ends_with(f.display_name)) __builtin_trap();
    }
    for (const auto& gap : tree->unlisted)
      if (!ids.contains(gap.id)) __builtin_trap();
  }

  next = 0;
  GraphFolderPaths paths(fetch);
  for (const char* id : {"a", "b"}) {
    auto folder = paths.folder(id);
    if (folder && (folder->id != id || !folder->path.ends_with(folder->display_name))) __builtin_trap();
  }
  return 0;
}
