#pragma once
#include <optional>
#include <string>

namespace quorvane::common {
// The system's message for an errno value, then " (os error N)".
std::string os_error_text(int code);

// A local input/output failure as a value: either an operating-system error code, or an
// error of a given kind with a message of the program's own. Callers branch on kind().
class IoError {
 public:
  enum class Kind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    UnexpectedEof,
    Interrupted,
    Unsupported,
    Other,
  };
  // An errno value; its kind follows the code.
  static IoError os(int code);
  // errno as it stands now.
  static IoError last_os();
  static IoError custom(Kind kind, std::string message);
  static IoError other(std::string message) { return custom(Kind::Other, std::move(message)); }

  Kind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  // For an OS error the system message and " (os error N)"; otherwise the message.
  std::string text() const;
  bool operator==(const IoError&) const = default;

 private:
  IoError(Kind kind, std::optional<int> code, std::string message)
      : kind_(kind), os_code_(code), message_(std::move(message)) {}
  Kind kind_;
  std::optional<int> os_code_;
  std::string message_;
};

IoError::Kind io_kind_of_errno(int code);
}  // namespace quorvane::common
