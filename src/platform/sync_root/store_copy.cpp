// Copies of the store's files across file systems, where a rename cannot move them.
#include "platform/sync_root/store_internal.hpp"

#include "common/atomic_file.hpp"

namespace quorvane::platform::store_detail {

// Streams one file's bytes into a newly created `to`, syncs them, then sets the times; only
// content, mode bits and times go across, and a failure after creation removes the partial copy.
SyncResult<> copy_file_into(int from_dir, const std::string& name, int to_dir, const std::string& to) {
  common::UniqueFd in(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail_errno();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail_errno();
  // O_EXCL makes an existing `to` fail with EEXIST, before `undo` exists that could unlink it. The
  // umask still clears bits from the mode given here.
  common::UniqueFd out(::openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return fail_errno();
  // Takes the error by value, since the close and unlink may overwrite errno.
  auto undo = [&](int e) {
    out.reset();
    ::unlinkat(to_dir, to.c_str(), 0);
    return fail_code(e);
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return undo(errno);
    }
    if (n == 0) break;
    if (auto w = common::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !w) return undo(w.error());
  }
  if (::fsync(out.get()) != 0) return undo(errno);
  // Taken before the first read, which may move the access time, and set after the last write,
  // which would reset the modification time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  return {};
}

}  // namespace quorvane::platform::store_detail
