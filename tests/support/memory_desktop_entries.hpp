/*
 * Lets a test see which desktop entries were stored and make storing them fail. The overrides, the
 * failure switches and the readers share one mutex, so the test may look while another thread
 * calls in.
 */
#pragma once
// The desktop entries of the tests: in process memory; the n-th call from now and every
// later one fail.
#include "platform/desktop_entries.hpp"

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane::testsupport {

class MemoryDesktopEntries final : public platform::DesktopEntries {
 public:
  struct Autostart {
    std::filesystem::path program;
    std::vector<std::string> args;
  };
  Status set_autostart(const std::filesystem::path& program, std::span<const std::string> args) override;
  Status remove_autostart() override;
  Status set_bookmark(const std::filesystem::path& folder, std::string_view label) override;
  Status remove_bookmark(const std::filesystem::path& folder) override;

  // With n = 0 the very next call fails.
  void fail_from(std::size_t n, int code = EIO);
  void stop_failing();
  std::optional<Autostart> autostart();
  std::vector<std::pair<std::filesystem::path, std::string>> bookmarks();
  std::size_t calls();

 private:
  // Expects mu_ to be held already; locking it again here would deadlock.
  std::optional<int> tick();
  std::mutex mu_;
  std::optional<Autostart> autostart_;
  std::vector<std::pair<std::filesystem::path, std::string>> bookmarks_;
  std::size_t calls_ = 0;
  // A position in calls_, counted from construction; empty means that no call fails.
  std::optional<std::size_t> fail_at_;
  int fail_code_ = EIO;
};

}  // namespace quorvane::testsupport
