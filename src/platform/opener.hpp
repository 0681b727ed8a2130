#pragma once
// Opening a URL or a path with the system's default handler. The Linux backend runs
// `xdg-open` with an argument vector (no shell); the tests' recording one is
// tests/support/recording_opener.hpp.
#include <expected>
#include <memory>
#include <string>

namespace quorvane::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the default handler for the target; does not wait for it. Error: the cause.
  virtual std::expected<void, std::string> open(const std::string& target) = 0;
};

class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  std::expected<void, std::string> open(const std::string& target) override;

 private:
  std::string program_;
};

}  // namespace quorvane::platform
