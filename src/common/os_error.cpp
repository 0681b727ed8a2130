/*
 * Turns errno values into message texts and IoError values whose kind callers can branch on. os
 * and last_os store the code, and text() looks up the message only when asked; custom errors carry
 * their own message and no code.
 */
#include "common/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace quorvane::common {
// Code 2, for example, gives "No such file or directory (os error 2)".
std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

IoError::Kind io_kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoError::Kind::NotFound;
    case EACCES:
    case EPERM: return IoError::Kind::PermissionDenied;
    case EEXIST: return IoError::Kind::AlreadyExists;
    case EAGAIN: return IoError::Kind::WouldBlock;  // EWOULDBLOCK is the same value here
    case EINVAL: return IoError::Kind::InvalidInput;
    case ETIMEDOUT: return IoError::Kind::TimedOut;
    case EINTR: return IoError::Kind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoError::Kind::Unsupported;
    default: return IoError::Kind::Other;
  }
}

IoError IoError::os(int code) { return IoError(io_kind_of_errno(code), code, {}); }

// Call this straight after the failed call, as any library call in between may change errno.
IoError IoError::last_os() { return os(errno); }

IoError IoError::custom(Kind kind, std::string message) { return IoError(kind, std::nullopt, std::move(message)); }

std::string IoError::text() const { return os_code_ ? os_error_text(*os_code_) : message_; }
}  // namespace quorvane::common
