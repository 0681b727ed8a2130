#pragma once
// Opening a URL or a path with the system's default handler. The Linux backend runs
// `xdg-open` with an argument vector (no shell); the tests' recording one is
// tests/support/recording_opener.hpp.
#include "common/fd.hpp"

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace quorvane::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the default handler for the target; does not wait for it. Error: the cause.
  virtual std::expected<void, std::string> open(const std::string& target) = 0;
  // The same for an entry the caller has resolved and holds open (`entry`, an O_PATH
  // descriptor of a regular file or a folder, at `path`): the handler reaches that very
  // entry, whatever another program puts at `path` meanwhile. An opener that cannot hand
  // over a descriptor opens the path.
  virtual std::expected<void, std::string> open_entry(common::UniqueFd entry, const std::string& path) {
    (void)entry;
    return open(path);
  }
};

class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  std::expected<void, std::string> open(const std::string& target) override;
  // A file goes to the handler as /proc/<this process>/fd/<n>, a name that leads to the
  // descriptor held here rather than to whatever the path names when the handler looks. The
  // descriptor stays open while the handler runs and, for one that hands the file on to a
  // program already running, among the last kHeldEntries given. A folder is shown by its
  // resolved path: showing it reads nothing on the caller's behalf.
  std::expected<void, std::string> open_entry(common::UniqueFd entry, const std::string& path) override;

  static constexpr std::size_t kHeldEntries = 16;

 private:
  std::expected<void, std::string> start(const std::string& target, std::shared_ptr<common::UniqueFd> held);
  std::string program_;  // set at construction, then read-only
  struct Held {
    std::mutex mu;
    std::deque<std::shared_ptr<common::UniqueFd>> entries;  // guarded by mu
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

}  // namespace quorvane::platform
