#pragma once
// The file-system service ("fs"): reads and writes on the local disk for the web
// interface, each path limited by the scopes of the grants that admitted the call and the
// service's global scope. A refused path answers "forbidden path: " and the path.
#include "shell/acl.hpp"
#include "shell/app.hpp"

#include <filesystem>

namespace shell {

class FsService final : public Service {
 public:
  std::string_view name() const override { return "fs"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
};

// The checked form of a caller's path for the fs service, or "forbidden path: " + raw.
std::expected<std::filesystem::path, std::string> fs_scoped_path(const App& app, const Grants& grants,
                                                                 std::string_view raw, acl::FinalLink final_link);

}  // namespace shell
