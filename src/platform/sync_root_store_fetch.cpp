// Asking the provider for what is not there yet: a folder's entries and a file's content.
#include "platform/sync_root_store_internal.hpp"

#include <algorithm>
#include <tuple>

namespace platform {

using namespace store_detail;

namespace {

// The answer to one fetch-placeholders request.
class PopulateRequest final : public FetchPlaceholdersRequest {
 public:
  PopulateRequest(SyncRootStore& store, int store_fd, std::string rel, std::string identity, CallerInfo caller)
      : store_(store), store_fd_(store_fd), rel_(std::move(rel)), path_(store.full(rel_)),
        identity_(std::move(identity)), caller_(caller) {}
  const std::filesystem::path& path() const override { return path_; }
  const std::string& identity() const override { return identity_; }
  CallerInfo caller() const override { return caller_; }

  SyncResult<> transfer(std::span<const PlaceholderSpec> children, bool disable_population) override {
    if (answered_) return fail_code(EINVAL);
    answered_ = true;
    auto dir = walk_dir(store_fd_, rel_);
    if (!dir) return std::unexpected(dir.error());
    std::optional<SyncRootError> first;
    for (const auto& child : children) {
      auto r = create_placeholder_at(dir->get(), child);
      if (!r && r.error().code != EEXIST && !first) first = r.error();
    }
    if (first) return std::unexpected(*first);
    if (disable_population) {
      auto entry = load_entry(store_fd_, rel_);
      if (!entry) return std::unexpected(entry.error());
      auto w = update_state(store_, entry->fd.get(), static_cast<ino_t>(entry->stx.stx_ino),
                            [](std::optional<NodeState>& state) -> SyncResult<bool> {
                              if (!state) return false;
                              state->populated = true;
                              return true;
                            });
      if (!w) return std::unexpected(w.error());
    }
    transferred_ = true;
    return {};
  }
  void fail() override { answered_ = true; }
  bool transferred() const { return transferred_; }

 private:
  SyncRootStore& store_;
  int store_fd_;
  std::string rel_;
  std::filesystem::path path_;
  std::string identity_;
  CallerInfo caller_;
  bool answered_ = false;
  bool transferred_ = false;
};

// The answer to one fetch-data request: bytes go straight into the store's file.
class HydrateRequest final : public FetchDataRequest {
 public:
  HydrateRequest(SyncRootStore& store, int fd, ino_t ino, std::filesystem::path path, std::string identity,
                 CallerInfo caller, std::uint64_t size, std::uint64_t offset, std::uint64_t length)
      : store_(store), fd_(fd), ino_(ino), path_(std::move(path)), identity_(std::move(identity)), caller_(caller),
        size_(size), offset_(offset), length_(length) {}
  const std::filesystem::path& path() const override { return path_; }
  const std::string& identity() const override { return identity_; }
  CallerInfo caller() const override { return caller_; }
  std::uint64_t file_size() const override { return size_; }
  std::uint64_t required_offset() const override { return offset_; }
  std::uint64_t required_length() const override { return length_; }

  SyncResult<> transfer(std::uint64_t offset, std::span<const std::byte> data) override {
    if (failed_) return fail_code(EINVAL);
    if (data.size() > UINT64_MAX - offset || offset + data.size() > static_cast<std::uint64_t>(INT64_MAX))
      return fail_code(EINVAL);
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno();
      }
      done += static_cast<std::size_t>(n);
    }
    return update_state(store_, fd_, ino_, [&](std::optional<NodeState>& state) -> SyncResult<bool> {
      if (!state || !state->partial) return false;
      add_range(state->present, offset, offset + data.size());
      // Content longer than the placeholder was: its length is known only once set_length
      // says where the content ends, and until then the file is not whole.
      if (offset + data.size() > size_) state->unsized = true;
      if (!state->unsized) {
        auto stx = statx_fd(fd_);
        if (!stx) return std::unexpected(stx.error());
        if (covered(state->present, 0, stx->stx_size)) {
          state->partial = false;
          state->present.clear();
        }
      }
      return true;
    });
  }
  SyncResult<> set_length(std::uint64_t length) override {
    if (failed_ || length > static_cast<std::uint64_t>(INT64_MAX)) return fail_code(EINVAL);
    return update_state(store_, fd_, ino_, [&](std::optional<NodeState>& state) -> SyncResult<bool> {
      if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail_errno();
      if (!state || !state->partial) return false;
      auto& s = *state;
      trim_ranges(s.present, length);
      s.unsized = false;
      if (covered(s.present, 0, length)) {
        s.partial = false;
        s.present.clear();
      }
      return true;
    });
  }
  void fail() override { failed_ = true; }

 private:
  SyncRootStore& store_;
  int fd_;
  ino_t ino_;
  std::filesystem::path path_;
  std::string identity_;
  CallerInfo caller_;
  std::uint64_t size_, offset_, length_;
  bool failed_ = false;
};
}  // namespace

SyncResult<> SyncRootStore::ensure_populated(std::string_view dir_rel, CallerInfo caller, bool provider) {
  auto entry = load_entry(store_fd_.get(), dir_rel);
  if (!entry) return std::unexpected(entry.error());
  if (!entry->is_dir()) return provider ? fail_code(ENOTDIR) : SyncResult<>{};
  if (!entry->managed_dir() || entry->state->populated) return {};
  auto lock = keyed_lock(populate_locks_, static_cast<ino_t>(entry->stx.stx_ino));
  std::lock_guard l(*lock);
  auto again = load_entry(store_fd_.get(), dir_rel);
  if (!again) return std::unexpected(again.error());
  if (!again->managed_dir() || again->state->populated) return {};
  auto cb = use_callbacks();
  // Without a provider a program sees what is there; the provider itself is told.
  if (!cb) return provider ? fail_code(ENOTCONN) : SyncResult<>{};
  PopulateRequest request(*this, store_fd_.get(), std::string(dir_rel), again->identity, caller);
  cb->fetch_placeholders(request);
  if (!request.transferred()) return fail_code(EIO);
  // The listed children are no change of the folder: its times stay as they were.
  const struct timespec times[2] = {{again->stx.stx_atime.tv_sec, again->stx.stx_atime.tv_nsec},
                                    {again->stx.stx_mtime.tv_sec, again->stx.stx_mtime.tv_nsec}};
  (void)::utimensat(AT_FDCWD, proc_path(again->fd.get()).c_str(), times, 0);
  return {};
}

SyncResult<> SyncRootStore::ensure_ancestors_populated(std::string_view rel, CallerInfo caller) {
  if (rel.empty()) return {};
  auto step = [&](std::string_view dir) -> std::optional<SyncResult<>> {
    auto r = ensure_populated(dir, caller, false);
    if (r) return std::nullopt;
    // A missing step is the lookup's own answer, which the caller gives.
    if (r.error().code == ENOENT || r.error().code == ENOTDIR) return SyncResult<>{};
    return r;
  };
  if (auto r = step({})) return *r;
  for (auto slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1))
    if (auto r = step(rel.substr(0, slash))) return *r;
  return {};
}

SyncResult<> SyncRootStore::ensure_present(std::string_view rel, int fd, ino_t ino, std::uint64_t offset,
                                           std::uint64_t length, CallerInfo caller, bool provider) {
  auto check = [&]() -> SyncResult<std::optional<std::tuple<std::string, std::uint64_t>>> {
    auto stx = statx_fd(fd);
    if (!stx) return std::unexpected(stx.error());
    auto state = read_state(fd);
    if (!state) return std::unexpected(state.error());
    if (!*state || (*state)->sync_root || !(*state)->partial) return std::nullopt;
    const std::uint64_t size = stx->stx_size;
    const std::uint64_t end = length > size - std::min(size, offset) ? size : offset + length;
    // Of a length that is not known nothing is there; only an empty range needs none of it.
    if ((*state)->unsized ? length == 0 : covered((*state)->present, std::min(offset, size), end)) return std::nullopt;
    auto id = get_attr(fd, kIdentityAttr);
    if (!id) return std::unexpected(id.error());
    return std::optional(std::tuple{id->value_or(""), size});
  };
  auto need = check();
  if (!need) return std::unexpected(need.error());
  if (!*need) return {};
  auto lock = keyed_lock(fetch_locks_, ino);
  std::lock_guard l(*lock);
  need = check();
  if (!need) return std::unexpected(need.error());
  if (!*need) return {};
  auto cb = use_callbacks();
  if (!cb) return fail_code(provider ? ENOTCONN : EIO);
  auto& [identity, size] = **need;
  // The content is written through a descriptor of the fetch's own: the one it was asked
  // through may be open for reading only.
  common::UniqueFd writable(::open(proc_path(fd).c_str(), O_RDWR | O_CLOEXEC));
  if (!writable) return fail_errno();
  // Placing the listed content is no change of the document: its times stay as listed, so
  // that backup tools and tar do not see a file that changed while it was read.
  auto before = statx_fd(fd);
  if (!before) return std::unexpected(before.error());
  HydrateRequest request(*this, writable.get(), ino, full(rel), identity, caller, size, std::min(offset, size),
                         std::min(length, size - std::min(offset, size)));
  cb->fetch_data(request);
  const struct timespec times[2] = {{before->stx_atime.tv_sec, before->stx_atime.tv_nsec},
                                    {before->stx_mtime.tv_sec, before->stx_mtime.tv_nsec}};
  (void)::futimens(writable.get(), times);
  // The content may have set another length.
  watch(rel, StoreWatcher::Change::Attributes);
  need = check();
  if (!need) return std::unexpected(need.error());
  if (*need) return fail_code(EIO);
  return {};
}

}  // namespace platform
