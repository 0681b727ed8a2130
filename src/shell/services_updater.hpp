#pragma once
// The updater service ("updater"): the release manifest from the built-in endpoint, the
// package downloaded with progress events, verified against the built-in minisign public
// key, and installed over the program's own file. Network waits run on the blocking pool.
#include "shell/app.hpp"
#include "shell/updater_manifest.hpp"
#include "shell/updater_signature.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace shell {

// The program inside a package: the package itself when it is a program file (ELF), or the
// program entry of a ZIP archive (the entry named like `program_name`, or its only file).
std::expected<std::string, std::string> program_from_package(std::string_view package, std::string_view program_name);

class UpdaterService final : public Service {
 public:
  std::string_view name() const override { return "updater"; }
  std::expected<void, std::string> init(App& app) override;
  bool handle(App& app, std::string_view command, CommandCall& call) override;

  // One update that check found.
  struct Update {
    std::uint64_t rid = 0;
    updater::Release release;
    std::mutex mu;                        // one download or install of it at a time
    std::optional<std::filesystem::path> package;  // downloaded and verified
  };

 private:
  std::expected<common::Json, std::string> check(App& app, const CommandCall& call);
  std::expected<void, std::string> download(App& app, Update& update, const common::Json& progress_id);
  std::expected<void, std::string> install(Update& update);
  std::expected<std::shared_ptr<Update>, std::string> update_arg(const CommandCall& call, std::string_view command);

  std::string endpoint_;
  std::expected<updater::MinisignKey, std::string> key_ = std::unexpected(std::string("no public key"));
  std::filesystem::path target_;  // the program file an install replaces
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Update>> updates_;
};

}  // namespace shell
