#pragma once
// Opening a URL or a path with the system's default handler. The Linux backend runs
// `xdg-open` with an argument vector (no shell); tests use the recording backend.
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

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

// Remembers what it was asked to open; opens nothing.
class RecordingOpener final : public Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override;
  std::vector<std::string> opened() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

}  // namespace platform
