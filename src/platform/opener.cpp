#include "platform/opener.hpp"

#include "common/os_error.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace quorvane::platform {

std::expected<void, std::string> XdgOpener::open(const std::string& target) { return start(target, nullptr); }

std::expected<void, std::string> XdgOpener::open_entry(common::UniqueFd entry, const std::string& path) {
  struct stat st{};
  if (::fstat(entry.get(), &st) != 0) return std::unexpected(common::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return start(path, nullptr);
  auto held = std::make_shared<common::UniqueFd>(std::move(entry));
  const std::string through = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held->get());
  {
    std::lock_guard l(held_->mu);
    held_->entries.push_back(held);
    if (held_->entries.size() > kHeldEntries) held_->entries.pop_front();
  }
  return start(through, std::move(held));
}

std::expected<void, std::string> XdgOpener::start(const std::string& target, std::shared_ptr<common::UniqueFd> held) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(common::os_error_text(rc));
  // The handler must not read or write the program's standard streams (the bridge may
  // use them); its errors may still reach standard error.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string program = program_;
  std::string arg = target;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(common::os_error_text(rc));
  // Reap it whenever it ends; its exit status says nothing the caller could act on. An
  // entry it was given stays open at least until then.
  std::thread([pid, held = std::move(held)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace quorvane::platform
