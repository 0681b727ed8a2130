#pragma once
// The key-value store service ("store"): JSON objects kept as files in the application data
// folder, loaded by path name. Files are replaced atomically; a store path may not leave the
// data folder; a damaged file is reported and never written over.
#include "shell/loop/app.hpp"
#include "shell/access/resolved_path.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvane::shell {

// Why a store file was not read: its content is damaged (a damaged file is left for the
// user to see, never written over), or the system failed the read.
struct StoreFileError {
  enum class Kind { Damaged, System };
  Kind kind;
  std::string text;  // "damaged store file: <why>", or the system's cause
};

// The contents of a store file: one JSON object (bounded size and depth, no repeated
// key); error Damaged, "damaged store file: <why>".
std::expected<common::Json, StoreFileError> parse_store_file(std::string_view text);

// The file a store path names, resolved as the fs service resolves its paths: inside the
// application data folder (links resolved), never the folder itself. Error: Refused with
// the text "store path <path> leaves the application data folder", or System with the
// cause of a walk the system failed.
std::expected<ResolvedPath, PathFault> store_file_path(const std::filesystem::path& data_dir, std::string_view path);

// Stores whose writes (each a whole file, flushed) run at once.
inline constexpr std::size_t kMaxStoreWrites = 4;

class StoreService final : public Service {
 public:
  std::string_view name() const override { return "store"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;

  struct Store;

 private:
  bool own_lane(App& app, CommandCall& call, std::function<void(CommandCall&)> run);
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Store>> stores_;     // guarded by mu_
  std::map<std::filesystem::path, std::uint64_t> by_file_;     // guarded by mu_
  // Stores whose file work runs at once; each store's own work runs one job at a time.
  TaskLane writes_{{.width = kMaxStoreWrites, .pool = TaskLane::Pool::Blocking}};
  friend class StoreCall;
};

}  // namespace quorvane::shell
