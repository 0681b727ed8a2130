// Loaded into the program under test (LD_PRELOAD) to fail one system call as a full disk or
// a failing device would, on one file the test names, so that a test drives the very calls
// the program makes:
//   FAIL_CALLS_FSYNC_DIR=<folder>     fsync of that folder fails with EIO.
//   FAIL_CALLS_WRITE_PATH=<file>      the first write of more than one byte to that file
//                                     writes half of it, and the next write to that
//                                     descriptor fails with ENOSPC (once a process).
//   FAIL_CALLS_BEFORE_TRUNCATE=<text> right before an ftruncate of that file, another process
//                                     appends <text> to it: the line lands at the worst
//                                     moment unless the file may not be opened then (a
//                                     lease), in which case it lands once it may.
// Paths are compared as /proc/self/fd shows them.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool names(int fd, const char* var) {
  const char* want = std::getenv(var);
  if (!want || !*want) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char at[4096];
  const ssize_t n = ::readlink(link, at, sizeof at - 1);
  if (n <= 0) return false;
  at[n] = '\0';
  return std::strcmp(at, want) == 0;
}

std::atomic<bool> write_failed{false};
std::atomic<int> fail_next{-1};
}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (fail_next.load() == fd) {
    fail_next = -1;
    errno = ENOSPC;
    return -1;
  }
  if (count > 1 && !write_failed.load() && names(fd, "FAIL_CALLS_WRITE_PATH") && !write_failed.exchange(true)) {
    fail_next = fd;
    return next(fd, buf, count / 2);
  }
  return next(fd, buf, count);
}

extern "C" int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && names(fd, "FAIL_CALLS_FSYNC_DIR")) {
    errno = EIO;
    return -1;
  }
  return next(fd);
}

namespace {
// Another process appends `line` to `path`: right away when it may open the file, and then
// the caller goes on only once the line is in; otherwise (the open would wait) the caller goes
// on at once, and the line lands when the open is let through.
void append_from_another_process(const char* path, const char* line) {
  static auto write_next = real<ssize_t (*)(int, const void*, size_t)>("write");
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::close(report[0]);
    int fd = ::open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    const bool waited = fd < 0 && errno == EWOULDBLOCK;
    if (waited) {
      (void)write_next(report[1], "w", 1);  // it waits: the caller goes on
      fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd >= 0) (void)write_next(fd, line, std::strlen(line));
    if (!waited) (void)write_next(report[1], "a", 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char said = 0;
  while (::read(report[0], &said, 1) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (said != 'w') {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A child that waits is reaped by nobody here; the program's end takes it.
}
}  // namespace

extern "C" int ftruncate(int fd, off_t length) {
  static auto next = real<int (*)(int, off_t)>("ftruncate");
  const char* line = std::getenv("FAIL_CALLS_BEFORE_TRUNCATE");
  if (line && *line && names(fd, "FAIL_CALLS_WRITE_PATH")) append_from_another_process(std::getenv("FAIL_CALLS_WRITE_PATH"), line);
  return next(fd, length);
}
