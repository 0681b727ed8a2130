#include "email/imap/line_scan.hpp"

#include <algorithm>
#include <optional>

namespace quorvane::email {
namespace {
// Of a long line the head is kept (the status and response code a reply begins with) and
// a short tail (where a literal is announced).
constexpr std::size_t kHead = 4096;
constexpr std::size_t kTail = 32;

bool untagged_failure_line(std::string_view line) {
  return line.starts_with("* NO") || line.starts_with("* BAD") || line.starts_with("* BYE");
}

// The size of the literal a line announces at its end ("{N}" or "{N+}"), if it does.
std::optional<std::uint64_t> announced_literal(std::string_view tail) {
  if (tail.empty() || tail.back() != '}') return std::nullopt;
  tail.remove_suffix(1);
  if (!tail.empty() && tail.back() == '+') tail.remove_suffix(1);
  const std::size_t open = tail.rfind('{');
  if (open == std::string_view::npos || open + 1 == tail.size()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : tail.substr(open + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;  // more than any stream brings
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}
}  // namespace

void ImapLineScanner::keep(char c) {
  if (line_.size() < kHead) line_.push_back(c);
  tail_.push_back(c);
  if (tail_.size() >= 2 * kTail) tail_.erase(0, kTail);
}

void ImapLineScanner::line_done() {
  if (!tail_.empty() && tail_.back() == '\r') tail_.pop_back();
  if (!line_.empty() && line_.back() == '\r' && line_.size() < kHead) line_.pop_back();
  if (auto literal = announced_literal(tail_); literal && *literal > 0) {
    // The line goes on after the literal's bytes, which are no line of their own.
    literal_left_ = *literal;
    tail_.clear();
    return;
  }
  if (untagged_failure_.empty()) {
    if (untagged_failure_line(line_)) {
      untagged_failure_ = line_;
    } else if (after_literal_ < line_.size()) {
      const std::string_view rest = std::string_view(line_).substr(after_literal_);
      if (rest.starts_with("* BYE")) untagged_failure_ = std::string(rest);
    }
  }
  last_line_ = std::move(line_);
  line_.clear();
  tail_.clear();
  after_literal_ = std::string::npos;
}

void ImapLineScanner::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (literal_left_ > 0) {
      const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(literal_left_, bytes.size()));
      literal_left_ -= skip;
      bytes.remove_prefix(skip);
      if (literal_left_ == 0) after_literal_ = line_.size() < kHead ? line_.size() : std::string::npos;
      continue;
    }
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    for (char c : piece) keep(c);
    if (nl == std::string_view::npos) return;
    line_done();
    bytes.remove_prefix(nl + 1);
  }
}

}  // namespace quorvane::email
