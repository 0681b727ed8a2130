#pragma once
// The sync root as the provider uses it: the port's operations (platform/sync_root/sync_root.hpp)
// with their failures already turned into desktop-sync errors, in one place.
#include "desktop_sync/client/error.hpp"
#include "platform/sync_root/sync_root.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::desktop_sync {

// A failure of the sync root as a desktop-sync error: LocalProvider carrying the errno
// value, or the sync root's own text with the kind of its code. (The counterpart of
// Cloud Files' HRESULT mapping.) Its cause's text is the sync root's text.
DesktopSyncError sync_root_error(const platform::SyncRootError& error);

template <class T = void>
using ProviderResult = std::expected<T, DesktopSyncError>;

// A result of the port with its failure turned by sync_root_error.
template <class T>
ProviderResult<T> from_port(platform::SyncResult<T> result) {
  if (!result) return std::unexpected(sync_root_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// An open file of the sync root; closed when it goes. It is also a reader for the loops
// of io.hpp.
class ProviderFile {
 public:
  explicit ProviderFile(std::unique_ptr<platform::SyncFile> file) : file_(std::move(file)) {}

  ProviderResult<platform::EntryInfo> info() { return from_port(file_->info()); }
  ProviderResult<platform::PlaceholderInfo> placeholder_info() { return from_port(file_->placeholder_info()); }
  ProviderResult<std::size_t> read(std::span<char> out) { return from_port(file_->read(std::as_writable_bytes(out))); }
  ProviderResult<std::size_t> operator()(std::span<char> out) { return read(out); }
  ProviderResult<> rewind() { return from_port(file_->rewind()); }
  ProviderResult<> update_placeholder(const platform::PlaceholderUpdate& update) {
    return from_port(file_->update_placeholder(update));
  }
  ProviderResult<> convert_to_placeholder(std::string_view identity, bool mark_in_sync) {
    return from_port(file_->convert_to_placeholder(identity, mark_in_sync));
  }
  // Closes the file now.
  void close() { file_.reset(); }

 private:
  std::unique_ptr<platform::SyncFile> file_;
};

// The operations of one sync root. A view: the root itself belongs to the connection.
class ProviderRoot {
 public:
  explicit ProviderRoot(platform::SyncRoot& root) : root_(&root) {}

  ProviderResult<platform::EntryInfo> stat(const std::filesystem::path& path, bool follow = false) {
    return from_port(root_->stat(path, follow));
  }
  // The entry at path; none when nothing is there (ENOENT), an error for any other failure.
  ProviderResult<std::optional<platform::EntryInfo>> stat_if_present(const std::filesystem::path& path,
                                                                     bool follow = false);
  ProviderResult<std::vector<std::string>> list(const std::filesystem::path& folder) { return from_port(root_->list(folder)); }
  ProviderResult<> populate(const std::filesystem::path& folder) { return from_port(root_->populate(folder)); }
  ProviderResult<ProviderFile> open(const std::filesystem::path& path, platform::OpenMode mode);
  // The outcome of each placeholder stays the port's: a caller tells one that is there
  // already (EEXIST) from the others.
  ProviderResult<std::vector<platform::SyncResult<>>> create_placeholders(const std::filesystem::path& parent,
                                                                          std::span<const platform::PlaceholderSpec> specs) {
    return from_port(root_->create_placeholders(parent, specs));
  }
  ProviderResult<> hydrate(const std::filesystem::path& path) { return from_port(root_->hydrate(path)); }
  ProviderResult<> remove_file(const std::filesystem::path& path) { return from_port(root_->remove_file(path)); }
  ProviderResult<> remove_dir(const std::filesystem::path& path) { return from_port(root_->remove_dir(path)); }
  ProviderResult<> set_readonly(const std::filesystem::path& path, bool readonly) {
    return from_port(root_->set_readonly(path, readonly));
  }
  // Never over anything (MoveMode::NoReplace).
  ProviderResult<> move(const std::filesystem::path& from, const std::filesystem::path& to) {
    return from_port(root_->move(from, to, platform::MoveMode::NoReplace));
  }
  // The same; false when something is at `to` already (EEXIST).
  ProviderResult<bool> move_if_free(const std::filesystem::path& from, const std::filesystem::path& to);
  std::optional<std::uint64_t> file_id(const std::filesystem::path& path) { return root_->file_id(path); }
  // Other programs' writing handles on the file; none where the sync root cannot tell.
  ProviderResult<std::optional<platform::WriteActivity>> write_activity(const std::filesystem::path& path) {
    auto r = root_->write_activity(path);
    if (!r && r.error().code == ENOTSUP) return std::nullopt;
    if (!r) return std::unexpected(sync_root_error(r.error()));
    return std::optional(std::move(*r));
  }
  bool notices_every_change() const { return root_->notices_every_change(); }

 private:
  platform::SyncRoot* root_;
};

}  // namespace quorvane::desktop_sync
