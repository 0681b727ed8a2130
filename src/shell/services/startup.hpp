#pragma once
// The shell services start-up adds, in this order: process, deep-link, single-instance,
// updater, opener, dialog, os, fs, upload, store.
#include "platform/registry.hpp"
#include "shell/loop/app.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::shell {

// Exit and restart of the program.
class ProcessService final : public Service {
 public:
  std::string_view name() const override { return "process"; }
  bool handle(App& app, std::string_view command, CommandCall& call) override;
};

// The program's URI schemes: registration for the current user and the link it was started with.
class DeepLinkService final : public Service {
 public:
  // registry: where the scheme is registered; null means the JSON-file registry in the
  // application config folder.
  explicit DeepLinkService(std::shared_ptr<platform::Registry> registry = nullptr) : registry_(std::move(registry)) {}
  std::string_view name() const override { return "deep-link"; }
  std::expected<void, std::string> init(App& app) override;
  bool handle(App& app, std::string_view command, CommandCall& call) override;

  std::vector<std::string> schemes() const { return schemes_; }
  const std::optional<std::vector<std::string>>& current() const { return current_; }
  // Writes the four values of every configured scheme; stops at the first failure.
  std::expected<void, std::string> register_all(App& app);

 private:
  // Set by init(), then read-only.
  std::shared_ptr<platform::Registry> registry_;
  std::vector<std::string> schemes_;
  std::optional<std::vector<std::string>> current_;
};

// One running instance per user: a later launch hands its arguments and working folder to
// the running one over a Unix-domain socket named after the identifier, and exits 0.
class SingleInstanceService final : public Service {
 public:
  using Callback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
  explicit SingleInstanceService(Callback cb) : callback_(std::move(cb)) {}
  ~SingleInstanceService() override;
  std::string_view name() const override { return "single-instance"; }
  std::expected<void, std::string> init(App& app) override;

 private:
  // Set by init(), before the accepting thread starts (it gets copies), then read-only.
  Callback callback_;
  int listen_fd_ = -1;
  std::string socket_path_;
};

// A service known by name whose commands are not offered here.
class NamedService final : public Service {
 public:
  explicit NamedService(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace quorvane::shell
