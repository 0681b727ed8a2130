/*
 * Keeps one autostart entry and a folder bookmark in process memory, all under one mutex. The
 * calls that set or remove an entry take the lock and then go through tick(), which counts the
 * call and may refuse it before anything has changed. The test moves the point of failure with
 * fail_from() and stop_failing(), and reads copies of the state, which does not add to the count.
 */
#include "support/memory_desktop_entries.hpp"

using namespace quorvane;

namespace quorvane::testsupport {

// The caller holds mu_. Refused calls are counted too.
std::optional<int> MemoryDesktopEntries::tick() {
  const std::size_t n = calls_++;
  if (fail_at_ && n >= *fail_at_) return fail_code_;
  return std::nullopt;
}

platform::DesktopEntries::Status MemoryDesktopEntries::set_autostart(const std::filesystem::path& program,
                                                                     std::span<const std::string> args) {
  std::lock_guard l(mu_);
  if (auto e = tick()) return std::unexpected(*e);
  autostart_ = Autostart{program, std::vector<std::string>(args.begin(), args.end())};
  return {};
}
platform::DesktopEntries::Status MemoryDesktopEntries::remove_autostart() {
  std::lock_guard l(mu_);
  if (auto e = tick()) return std::unexpected(*e);
  autostart_.reset();
  return {};
}
platform::DesktopEntries::Status MemoryDesktopEntries::set_bookmark(const std::filesystem::path& folder,
                                                                    std::string_view label) {
  std::lock_guard l(mu_);
  if (auto e = tick()) return std::unexpected(*e);
  // Replaces the whole list, so a bookmark for a second folder displaces the first.
  bookmarks_.assign(1, {folder, std::string(label)});
  return {};
}
platform::DesktopEntries::Status MemoryDesktopEntries::remove_bookmark(const std::filesystem::path& folder) {
  std::lock_guard l(mu_);
  if (auto e = tick()) return std::unexpected(*e);
  // A folder without a bookmark is no error: nothing is erased and the call succeeds.
  std::erase_if(bookmarks_, [&](const auto& b) { return b.first == folder; });
  return {};
}
void MemoryDesktopEntries::fail_from(std::size_t n, int code) {
  std::lock_guard l(mu_);
  fail_at_ = calls_ + n;
  fail_code_ = code;
}
void MemoryDesktopEntries::stop_failing() {
  std::lock_guard l(mu_);
  fail_at_.reset();
}
std::optional<MemoryDesktopEntries::Autostart> MemoryDesktopEntries::autostart() {
  std::lock_guard l(mu_);
  return autostart_;
}
std::vector<std::pair<std::filesystem::path, std::string>> MemoryDesktopEntries::bookmarks() {
  std::lock_guard l(mu_);
  return bookmarks_;
}
std::size_t MemoryDesktopEntries::calls() {
  std::lock_guard l(mu_);
  return calls_;
}

}  // namespace quorvane::testsupport
