#pragma once
// One owner for a file descriptor, and the one loop that writes a whole buffer to one.
#include <expected>
#include <string_view>
#include <utility>

namespace quorvane::common {

// Owns one file descriptor (or none, -1) and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd`.
  void reset(int fd = -1);
  // Closes now. Error: close's errno (a write's failure may show only here).
  std::expected<void, int> close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, going on after short writes and EINTR. Error: errno (EIO when
// the descriptor takes nothing).
std::expected<void, int> write_all(int fd, std::string_view data);

}  // namespace quorvane::common
