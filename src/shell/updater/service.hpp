#pragma once
// The updater service ("updater"): the release manifest from the built-in endpoint, the
// package downloaded with progress events, verified against the built-in minisign public
// key, and installed over the program's own file. Network waits run on the blocking pool.
#include "shell/loop/app.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/signature.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quorvane::shell {

class UpdaterService final : public Service {
 public:
  std::string_view name() const override { return "updater"; }
  std::expected<void, std::string> init(App& app) override;
  bool handle(App& app, std::string_view command, CommandCall& call) override;

  // One update that check found.
  struct Update {
    std::uint64_t rid = 0;     // set before the update is shared, then read-only
    updater::Release release;  // set before the update is shared, then read-only
    std::mutex mu;  // one download or install of it at a time
    // Downloaded and verified; guarded by the service's mu_. Updates of one version share
    // one file.
    std::optional<std::filesystem::path> package;
  };

 private:
  std::expected<common::Json, std::string> check(App& app, const CommandCall& call);
  std::expected<void, std::string> download(App& app, Update& update, const common::Json& progress_id);
  std::expected<void, std::string> install(Update& update);
  std::expected<std::shared_ptr<Update>, std::string> update_arg(const CommandCall& call, std::string_view command);
  // The commands, as the table names them.
  void find_update(App& app, CommandCall& call);
  void fetch_update(App& app, CommandCall& call);
  void fetch_and_install(App& app, CommandCall& call);
  void install_update(App& app, CommandCall& call);
  // Download, install or both of the update the call names by `rid`.
  void on_update(App& app, CommandCall& call, std::string_view command, bool fetch, bool put_in_place);
  std::expected<std::filesystem::path, std::string> updates_dir(App& app);
  // Removes from the updates folder whatever no download under way and no update found by
  // check still needs; at start, packages of versions newer than `keep_newer_than` stay. The
  // caller holds mu_.
  void prune_locked(const std::filesystem::path& dir, const std::string& keep_newer_than = {});

  // Set by init(), before any call, then read-only.
  std::string endpoint_;
  std::expected<updater::MinisignKey, std::string> key_ = std::unexpected(std::string("no public key"));
  std::filesystem::path target_;  // the program file an install replaces
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Update>> updates_;  // guarded by mu_
  std::set<std::string> downloading_;  // the .part files being written; guarded by mu_
  // The bounds of a download (test seams may shorten them); set by init(), then read-only.
  long floor_window_s_ = 60;
  std::chrono::milliseconds total_base_{std::chrono::minutes(5)};
};

}  // namespace quorvane::shell
