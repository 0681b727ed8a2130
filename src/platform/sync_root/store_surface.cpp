// Giving the registration up: what is left of the store becomes plain files.
#include "platform/sync_root/store_internal.hpp"

namespace quorvane::platform {

using namespace store_detail;

namespace {
struct Surfacer {
  bool in_place;
  std::optional<SyncRootError> first;

  void note(SyncRootError e) {
    if (!first) first = std::move(e);
  }

  void strip(int fd) { drop_records(fd); }

  void remove_tree(int dir_fd, const std::string& name) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return;
    common::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return;
    for (auto& child : all_names(sub.get())) remove_tree(sub.get(), child);
    (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  }

  // Moves one plain entry to target (or leaves it, in place).
  void place(int dir_fd, const std::string& name, const std::filesystem::path& target, bool is_file) {
    if (in_place) return;
    if (::renameat2(dir_fd, name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EXDEV || !is_file) {
      note(os_error(errno));
      return;
    }
    if (auto c = copy_file_into(dir_fd, name, AT_FDCWD, target.string()); !c) {
      note(c.error());
      return;
    }
    (void)::unlinkat(dir_fd, name.c_str(), 0);
  }

  void walk(int dir_fd, const std::filesystem::path& target) {
    for (const auto& name : all_names(dir_fd)) {
      if (hidden_name(name)) {
        remove_tree(dir_fd, name);
        continue;
      }
      Entry e;
      e.fd.reset(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!e.fd) continue;
      auto stx = statx_fd(e.fd.get());
      if (!stx) continue;
      e.stx = *stx;
      if (auto a = load_attrs(e); !a) {
        note(a.error());
        continue;
      }
      const auto child_target = target / name;
      if (e.is_dir()) {
        if (!in_place && ::mkdir(child_target.c_str(), 0755) != 0 && errno != EEXIST) {
          note(os_error(errno));
          continue;
        }
        common::UniqueFd sub(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        walk(sub.get(), child_target);
        if (in_place) strip(sub.get());
        else (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
        continue;
      }
      if (e.placeholder() && e.is_file()) {
        if (e.content_missing(0, e.size())) {
          // Nothing of the user's is in it: the service has the content.
          (void)::unlinkat(dir_fd, name.c_str(), 0);
          continue;
        }
        strip(e.fd.get());
        if (e.state->readonly) (void)::chmod(proc_path(e.fd.get()).c_str(), e.stx.stx_mode & 07555);
      }
      place(dir_fd, name, child_target, e.is_file());
    }
  }
};
}  // namespace

SyncResult<> SyncRootStore::surface_into(const std::filesystem::path& target) {
  const bool in_place = std::filesystem::path(target).lexically_normal() == store_.lexically_normal();
  Surfacer s{in_place, std::nullopt};
  if (!in_place) {
    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    if (ec) return fail_code(ec.value());
  }
  s.walk(store_fd_.get(), target);
  if (s.first) return std::unexpected(*s.first);
  s.strip(store_fd_.get());
  if (in_place) return {};
  if (::rmdir(store_.c_str()) != 0) return fail_errno();
  return {};
}

}  // namespace quorvane::platform
