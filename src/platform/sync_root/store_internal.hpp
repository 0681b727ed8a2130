#pragma once
// What the parts of the store share, and nothing outside the store includes: the error
// helpers, names and paths, the state record's attributes, the present ranges and one
// entry as loaded.
#include "platform/sync_root/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::platform {

struct SyncRootStore::Located {
  common::UniqueFd dir;  // O_PATH folder holding the entry
  std::string name;      // "." for the root
};

class SyncRootStore::CallbackUse {
 public:
  CallbackUse(SyncRootStore* store, std::shared_ptr<SyncRootCallbacks> cb) : store_(store), cb_(std::move(cb)) {}
  CallbackUse(CallbackUse&& o) noexcept : store_(std::exchange(o.store_, nullptr)), cb_(std::move(o.cb_)) {}
  CallbackUse& operator=(CallbackUse&&) = delete;
  ~CallbackUse() {
    if (!store_ || !cb_) return;
    std::lock_guard l(store_->conn_mu_);
    if (--store_->in_flight_ == 0) store_->conn_cv_.notify_all();
  }
  SyncRootCallbacks* operator->() const { return cb_.get(); }
  explicit operator bool() const { return cb_ != nullptr; }

 private:
  SyncRootStore* store_;
  std::shared_ptr<SyncRootCallbacks> cb_;
};

namespace store_detail {

// ---- errors ----
inline SyncRootError os_error(int e) { return SyncRootError{e, {}}; }
inline SyncRootError refusal(int e, std::string message) { return SyncRootError{e, std::move(message)}; }
inline std::unexpected<SyncRootError> fail_errno() { return std::unexpected(os_error(errno)); }
inline std::unexpected<SyncRootError> fail_code(int e) { return std::unexpected(os_error(e)); }

// ---- present ranges (store_ranges.cpp) ----
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
void add_range(Ranges& ranges, std::uint64_t b, std::uint64_t e);
bool covered(const Ranges& ranges, std::uint64_t b, std::uint64_t e);
void remove_range(Ranges& ranges, std::uint64_t b, std::uint64_t e);
void trim_ranges(Ranges& ranges, std::uint64_t size);

// ---- names and paths (store_walk.cpp) ----
bool valid_name(std::string_view name);
bool hidden_name(std::string_view name);
// Every component of a store-relative path is a plain name; "" is the root.
bool valid_rel(std::string_view rel);
// Any component hidden: other programs never see it.
bool rel_hidden(std::string_view rel);
std::pair<std::string_view, std::string_view> split_rel(std::string_view rel);
std::string join_rel(std::string_view dir, std::string_view name);
std::string proc_path(int fd);
std::string random_suffix();
// Walks a store-relative folder path from the store folder, refusing links on the way.
SyncResult<common::UniqueFd> walk_dir(int store_fd, std::string_view rel);
SyncResult<SyncRootStore::Located> locate_in(int store_fd, std::string_view rel);
// The names of a folder held open (O_PATH will do), its own and the store's hidden ones left out.
SyncResult<std::vector<std::string>> names_in(int dir_fd);
// Every name of a folder held open, the store's hidden ones included (none when it cannot
// be read).
std::vector<std::string> all_names(int dir_fd);

// ---- copies (store_copy.cpp) ----
// A copy of the regular file `name` of from_dir as the new file `to` of to_dir (AT_FDCWD:
// `to` is a path), flushed, with its mode and times; a copy cut short is removed.
SyncResult<> copy_file_into(int from_dir, const std::string& name, int to_dir, const std::string& to);

// ---- the state record and its attributes (store_record.cpp) ----
inline constexpr char kRecordAttr[] = "user.qv";
// The earlier form: read, and replaced by the record at an entry's next change.
inline constexpr char kIdentityAttr[] = "user.quorvane.identity";
inline constexpr char kStateAttr[] = "user.quorvane.state";
// Present while other programs write a file through open handles (see hold_mark).
inline constexpr char kWritingAttr[] = "user.quorvane.writing";
SyncResult<std::optional<std::string>> get_attr(int fd, const char* name);
SyncResult<> set_attr(int fd, const char* name, std::string_view value);
void drop_attr(int fd, const char* name);
// The entry's record (nullopt: a plain entry), in either form; `earlier` says which.
SyncResult<std::optional<NodeRecord>> read_record(int fd, bool* earlier = nullptr);
// Writes the record; an entry of the earlier form loses its two attributes.
SyncResult<> write_record(int fd, const NodeRecord& record, bool earlier);
// Every attribute of ours, of either form, taken off.
void drop_records(int fd);
SyncResult<std::optional<NodeState>> read_state(int fd);
SyncResult<std::optional<std::string>> read_identity(int fd);
// The state written, the identity kept as it is.
SyncResult<> write_state(int fd, const NodeState& s);

// Changes the state record of the entry open as fd under the entry's node lock: reads it,
// hands it to `change` (nullopt: the entry keeps none), and writes it back when `change`
// answers true. `change` returns SyncResult<bool>; one that also takes a string is given
// the entry's identity, read with the state ("" for none).
template <class Change>
SyncResult<> update_state(SyncRootStore& store, int fd, ino_t ino, Change&& change) {
  auto lock = store.node_lock(ino);
  std::lock_guard l(*lock);
  bool earlier = false;
  auto record = read_record(fd, &earlier);
  if (!record) return std::unexpected(record.error());
  std::optional<NodeState> state;
  if (*record) state = std::move((*record)->state);
  SyncResult<bool> write = [&]() -> SyncResult<bool> {
    if constexpr (std::is_invocable_v<Change, std::optional<NodeState>&, const std::string&>)
      return std::forward<Change>(change)(state, *record ? (*record)->identity : std::string());
    else
      return std::forward<Change>(change)(state);
  }();
  if (!write) return std::unexpected(write.error());
  if (!*write || !state) return {};
  return write_record(fd, NodeRecord{std::move(*state), *record ? std::move((*record)->identity) : std::string()},
                      earlier);
}

// ---- one entry (store_entry.cpp) ----
// One entry of the store, opened without following a link, with what its attributes say.
struct Entry {
  common::UniqueFd fd;  // O_PATH
  struct statx stx {};
  std::optional<NodeState> state;
  std::string identity;
  bool earlier_form = false;  // its record is of the earlier form
  bool root = false;

  bool is_dir() const { return S_ISDIR(stx.stx_mode); }
  bool is_file() const { return S_ISREG(stx.stx_mode); }
  bool placeholder() const { return state && !state->sync_root; }
  // The root and placeholder folders are populated on demand; plain folders are not.
  bool managed_dir() const { return is_dir() && state.has_value(); }
  std::uint64_t size() const { return stx.stx_size; }
  bool content_missing(std::uint64_t b, std::uint64_t e) const {
    if (!placeholder() || !is_file() || !state->partial) return false;
    return state->unsized || !covered(state->present, b, std::min(e, size()));
  }
};

EntryKind kind_of(mode_t mode);
SyncResult<> load_attrs(Entry& e);
SyncResult<struct statx> statx_fd(int fd);
// The entry behind an open descriptor, which it takes over: its status and attributes.
SyncResult<Entry> entry_of(common::UniqueFd fd);
// The entry `name` in the folder open as dir_fd.
SyncResult<Entry> entry_at(int dir_fd, std::string_view name, bool follow = false);
SyncResult<Entry> load_entry(int store_fd, std::string_view rel, bool follow = false);
std::uint32_t state_bits(const Entry& e);
EntryInfo info_of(const Entry& e);
// What other programs see of an entry with this status and state.
struct stat user_stat_of(const struct stat& st, const std::optional<NodeState>& state);

// ---- the provider's operations (store_provider.cpp) ----
SyncResult<> create_placeholder_at(int dir_fd, const PlaceholderSpec& spec);

}  // namespace store_detail
}  // namespace quorvane::platform
