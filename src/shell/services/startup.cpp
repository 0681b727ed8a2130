/*
 * Answers the process and deep-link commands and makes the program a single instance. Each handle
 * looks the command up in a constant table and passes the row's handler to run_in_lane. The
 * deep-link init must run before register_all, since it fills the scheme list that register_all
 * writes to the registry. The single-instance init either hands this launch over a Unix socket and
 * ends the process, or binds that socket and starts a detached thread that posts later launches to
 * the loop for the callback.
 */
#include "shell/services/startup.hpp"

#include "shell/loop/exit_hooks.hpp"
#include "shell/services/table.hpp"

#include "common/fd.hpp"
#include "common/strict_json.hpp"
#include "platform/process.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quorvane::shell {
using common::Json;

namespace {
// Answers an array holding the link, or null when the program was not started with one.
void get_current(const DeepLinkService& service, CommandCall& call) {
  if (service.current()) call.reply.ok(Json(*service.current()));
  else call.reply.ok(nullptr);
}

void exit_program(App& app, CommandCall& call) {
  // Stays 0 unless the body is JSON with an integer "code": {"code": 3} exits with 3, while "3" or
  // 3.0 exits with 0.
  int code = 0;
  if (!call.body.is_bytes && call.body.value().is_object()) {
    auto it = call.body.value().find("code");
    if (it != call.body.value().end() && it->is_number_integer()) code = it->get<int>();
  }
  // Answered first, so the reply does not depend on control coming back from exit_process.
  call.reply.ok(nullptr);
  app.exit_process(code);
}

// The loop ends after this call; the program then runs again from the start.
void restart_program(App& app, CommandCall& call) {
  if (auto r = app.restart(); !r) call.reply.err(r.error());
  else call.reply.ok(nullptr);
}

// Turns each row of a command list into a table entry: the name becomes text, lane and scope
// become enumerators, the handler its address. Both tables share it although their handler types
// differ.
#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &handler},
constexpr ServiceCommand<void (*)(App&, CommandCall&)> kProcessCommands[] = {QUORVANE_PROCESS_COMMANDS(QUORVANE_ROW)};
constexpr ServiceCommand<void (*)(const DeepLinkService&, CommandCall&)> kDeepLinkCommands[] = {
    QUORVANE_DEEP_LINK_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
}  // namespace

bool ProcessService::handle(App& app, std::string_view command, CommandCall& call) {
  const auto* row = find_command(kProcessCommands, command);
  if (!row) return false;
  // The row lies in a constant table with static storage, so the pointer stays valid however late
  // the lane runs the handler.
  run_in_lane(app, *row, name(), call, [&app, row](CommandCall& c) { row->handler(app, c); });
  return true;
}

std::expected<void, std::string> DeepLinkService::init(App& app) {
  const Json& settings = app.context().settings();
  // A missing or wrongly typed level leaves schemes_ empty, and entries that are not strings are
  // skipped: ["demo", 5] gives just "demo".
  if (auto dl = settings.find("deep-link"); dl != settings.end()) {
    if (auto desk = dl->find("desktop"); desk != dl->end()) {
      if (auto sch = desk->find("schemes"); sch != desk->end() && sch->is_array())
        for (auto& s : *sch)
          if (s.is_string()) schemes_.push_back(s.get<std::string>());
    }
  }
  // A start with exactly one argument that is a link of a configured scheme records it as
  // the current link.
  const auto& args = app.args();
  // Two entries are the program itself and one argument.
  if (args.size() == 2) {
    for (const auto& s : schemes_) {
      if (args[1].starts_with(s + ":")) {
        current_ = std::vector<std::string>{args[1]};
        (void)app.emit("deep-link://new-url", Json::array({args[1]}));
        break;
      }
    }
  }
  return {};
}

bool DeepLinkService::handle(App& app, std::string_view command, CommandCall& call) {
  const auto* row = find_command(kDeepLinkCommands, command);
  if (!row) return false;
  run_in_lane(app, *row, name(), call, [this, row](CommandCall& c) { row->handler(*this, c); });
  return true;
}

// Needs the schemes init() read. A failure returns at once and leaves the values written before it
// in place.
std::expected<void, std::string> DeepLinkService::register_all(App& app) {
  if (schemes_.empty()) return {};
  if (!registry_) {
    auto dir = app.paths().app_config_dir();
    if (!dir) return std::unexpected(dir.error());
    registry_ = std::make_shared<platform::JsonFileRegistry>(*dir / "registry.json");
  }
  const std::string& id = app.context().identifier;
  for (const auto& s : schemes_) {
    auto exe = platform::current_exe();
    if (!exe) return std::unexpected(platform::RegistryError{exe.error()}.text());
    const std::string path = exe->string();
    const std::string base = "Software\\Classes\\" + s;
    // Turns a registry status into this method's result type, so that each step below can return
    // its error text directly.
    auto step = [](platform::Registry::Status r) -> std::expected<void, std::string> {
      if (!r) return std::unexpected(r.error().text());
      return {};
    };
    if (auto r = step(registry_->create_key(base)); !r) return r;
    if (auto r = step(registry_->set_string(base, "", "URL:" + id + " protocol")); !r) return r;
    if (auto r = step(registry_->set_string(base, "URL Protocol", "")); !r) return r;
    if (auto r = step(registry_->create_key(base + "\\DefaultIcon")); !r) return r;
    if (auto r = step(registry_->set_string(base + "\\DefaultIcon", "", path + ",0")); !r) return r;
    const std::string cmd = base + "\\shell\\open\\command";
    if (auto r = step(registry_->create_key(cmd)); !r) return r;
    // Both parts are quoted so that spaces do not split them: for /opt/my app/demo the value is
    // "/opt/my app/demo" "%1", where the Windows shell puts the link in place of %1.
    if (auto r = step(registry_->set_string(cmd, "", "\"" + path + "\" \"%1\"")); !r) return r;
  }
  return {};
}

namespace {
// Reads until the peer closes its sending side or a read fails, and returns what has arrived by
// then. The bound is checked after each append, so the result can exceed 1 MiB by up to 4096
// bytes.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;  // no launch has a megabyte of arguments
  }
  return out;
}
}  // namespace

SingleInstanceService::~SingleInstanceService() {
  // Still -1 when init() returned before it made the listening socket; then there is nothing to
  // close or remove.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
}

std::expected<void, std::string> SingleInstanceService::init(App& app) {
  auto dir = app.paths().runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // The error code is not looked at: if the folder is still missing, bind below fails and its
  // error is returned.
  std::filesystem::create_directories(*dir, ec);
  socket_path_ = (*dir / (app.context().identifier + ".sock")).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // are refused.
  if (socket_path_.size() >= sizeof addr.sun_path) return std::unexpected(std::string("socket path too long"));
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Another instance runs: hand over and end this process.
    char cwd[4096];
    std::string wd = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    // The running instance reads to end of file, so the sending side is shut down after the
    // message; without that, each process would wait for the other.
    Json msg = {{"args", app.args()}, {"cwd", wd}};
    (void)common::write_all(fd, msg.dump(-1, ' ', false, Json::error_handler_t::replace));
    ::shutdown(fd, SHUT_WR);
    read_all(fd);  // wait until the running instance has taken it
    ::close(fd);
    // _exit skips the stdio flush of a normal exit, so buffered output would be lost without this.
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fd);
  ::unlink(socket_path_.c_str());  // a stale socket of an instance that ended
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  // The process ends without destructors: its socket goes at a clean exit, and only while it
  // is still this one (the same file, not one that another instance put there since).
  struct stat bound{};
  // Device and inode identify the socket file just bound. The hook keeps copies of them and of the
  // path, so it does not need the service; when stat fails, no hook is added.
  if (::stat(socket_path_.c_str(), &bound) == 0) {
    add_exit_hook([path = socket_path_, dev = bound.st_dev, ino = bound.st_ino] {
      struct stat now{};
      if (::lstat(path.c_str(), &now) == 0 && now.st_dev == dev && now.st_ino == ino) ::unlink(path.c_str());
    });
  }
  // The thread works on copies of the descriptor and callback, not on the service's members. It
  // holds app by reference, so app must outlive it.
  int lfd = listen_fd_;
  std::thread([lfd, &app, cb = callback_] {
    for (;;) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::string data = read_all(c);
      auto parsed = common::parse_json(data, {.max_bytes = std::size_t{1} << 20, .max_depth = 16, .max_values = 1u << 16});
      // Text that does not parse becomes null and fails the object test below; the connection is
      // still closed, which releases the waiting launch.
      Json msg = parsed ? std::move(*parsed) : Json();
      if (msg.is_object() && msg.contains("args") && msg["args"].is_array()) {
        std::vector<std::string> args;
        for (auto& a : msg["args"])
          if (a.is_string()) args.push_back(a.get<std::string>());
        std::string cwd = msg.value("cwd", std::string());
        // Answer only once the hand-over is queued on the loop thread.
        app.post([&app, cb, args = std::move(args), cwd = std::move(cwd)]() mutable {
          if (cb) cb(app, std::move(args), std::move(cwd));
        });
      }
      ::close(c);
    }
  }).detach();
  return {};
}

}  // namespace quorvane::shell
