/*
 * Starts a child program with its three standard streams on pipes and turns its standard output
 * into a list of JSON values that tests can search. One thread per output stream fills the shared
 * state under mu_, and cv_ wakes callers blocked in wait_for. Requests travel the other way
 * through send_raw, and invoke matches a reply to its request by id. The exit status is collected
 * once, in wait_exit, which joins the reader threads before it hands out the code, so the captured
 * output no longer grows after that.
 */
#include "support/bridge_process.hpp"

#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

using namespace quorvane;

extern char** environ;

namespace quorvane::testsupport {

std::map<std::string, std::string> isolated_env(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "runtime");
  return {{"HOME", (root / "home").string()},
          {"XDG_DATA_HOME", (root / "home/.local/share").string()},
          {"XDG_CACHE_HOME", (root / "home/.cache").string()},
          {"XDG_CONFIG_HOME", (root / "home/.config").string()},
          {"XDG_RUNTIME_DIR", (root / "runtime").string()},
          {"QUORVANE_BRIDGE", "jsonl"}};
}

namespace {
std::vector<std::string> make_env(const std::map<std::string, std::string>& extra) {
  // Keyed by name, so a value from extra replaces the inherited one instead of standing beside it
  // as a second entry.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removed before extra is applied, so a caller can still set a display on purpose through
  // Options::env.
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  for (auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}
}  // namespace

BridgeProcess::BridgeProcess(Options o) {
  int in[2], out[2], err[2];
  // The copies dup2 makes at 0, 1 and 2 lose the close-on-exec flag and survive execve, while the
  // original descriptors close there. A leaked write end in another child would keep a pipe from
  // reaching end of file.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  auto env = make_env(o.env);
  std::vector<std::string> argv_s{o.binary};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A failed chdir or execve is not thrown in the parent; it shows up as exit code 127 from
    // wait_exit.
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(o.binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: with out[1] or err[1] still open here,
  // the readers would never see end of file and joining them would hang.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_fd_ = in[1];
  // Applies to the whole test process: a write to a child that has gone then fails with EPIPE,
  // which ends the loop in send_raw, instead of killing the tests.
  signal(SIGPIPE, SIG_IGN);
  out_thread_ = std::thread([this, fd = out[0]] { reader(fd, true); });
  err_thread_ = std::thread([this, fd = err[0]] { reader(fd, false); });
}

BridgeProcess::~BridgeProcess() {
  close_stdin();
  // Tests whether a code is present, not its value, so exit code 0 also counts as ended. The child
  // has just had its input closed and gets 30 seconds to leave before SIGKILL.
  if (!wait_exit(std::chrono::seconds(30))) {
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void BridgeProcess::reader(int fd, bool is_stdout) {
  std::string buf;
  std::size_t scanned = 0;  // bytes of buf known to hold no line end: a long line is searched once
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard l(mu_);
    if (!is_stdout) {
      err_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    // A chunk can end in the middle of a line, and the rest waits in buf. Reading {"a":1}, a line
    // end and then {"b" stores one line and leaves 4 bytes with scanned at 4, so the next search
    // starts behind them.
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buf.find('\n', scanned)) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      scanned = 0;
      // The false turns parse exceptions off, since one escaping this thread would end the test
      // process. Text that is not JSON, an empty line included, is kept as an "unparsed" object.
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded()) j = Json{{"type", "unparsed"}, {"text", line}};
      lines_.push_back(std::move(j));
      // Runs parallel to lines_: both grow together under mu_, and the same index means the same
      // line.
      taken_.push_back(false);
    }
    scanned = buf.size();
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard l(mu_);
  // Only the end of standard output matters to wait_for, because lines_ gets nothing from standard
  // error.
  if (is_stdout) out_closed_ = true;
  cv_.notify_all();
}

void BridgeProcess::send_raw(const std::string& line) {
  std::string data = line + "\n";
  // Lines from several threads must not interleave: a pipe keeps only writes of up to
  // PIPE_BUF bytes whole. One lock for every program is enough for tests.
  static std::mutex writing;
  std::lock_guard l(writing);
  // A write may accept only part of the data, so off moves on by what was taken. After
  // close_stdin, or on an error, the rest is dropped without a report to the caller.
  for (std::size_t off = 0; in_fd_ >= 0 && off < data.size();) {
    const ssize_t n = ::write(in_fd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

void BridgeProcess::send(const Json& line) { send_raw(line.dump()); }

Json BridgeProcess::invoke(const std::string& cmd, const Json& body, std::chrono::milliseconds timeout,
                           const Json& extra) {
  int id;
  {
    std::lock_guard l(mu_);
    id = next_id_++;
  }
  Json line = {{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"body", body}};
  // Applied last, so extra can override the standard fields; the wait below still looks for the id
  // drawn above.
  for (auto& [k, v] : extra.items()) line[k] = v;
  send(line);
  auto reply = wait_for([id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; },
                        timeout);
  // Also the result when the program closes its output before replying, not just when time runs
  // out.
  if (!reply) return Json{{"type", "reply"}, {"id", id}, {"ok", false}, {"error", "<no reply: time-out>"}};
  return *reply;
}

std::optional<Json> BridgeProcess::wait_for(const std::function<bool(const Json&)>& pred,
                                            std::chrono::milliseconds timeout) {
  // pred runs with mu_ held, so it must not call lines(), events() or anything else that locks it.
  std::unique_lock l(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Starts at 0 on every call, so a line that arrived before the call is still found; within one
  // call no line is tested twice.
  std::size_t scanned = 0;
  for (;;) {
    for (; scanned < lines_.size(); ++scanned) {
      if (!taken_[scanned] && pred(lines_[scanned])) {
        taken_[scanned] = true;
        return lines_[scanned];
      }
    }
    // Checked after the scan, so lines written just before the output ended still count.
    if (out_closed_) return std::nullopt;
    if (cv_.wait_until(l, deadline) == std::cv_status::timeout) {
      // A line may have arrived between the time-out and getting the lock back, hence one last
      // look.
      for (; scanned < lines_.size(); ++scanned)
        if (!taken_[scanned] && pred(lines_[scanned])) {
          taken_[scanned] = true;
          return lines_[scanned];
        }
      return std::nullopt;
    }
  }
}

bool BridgeProcess::close_main(int attempts) {
  // A missing "visible" counts as true, so a line about main that reports neither a close nor a
  // hide is passed over.
  auto main_changed = [](const Json& j) {
    return j.value("type", "") == "window" && j.value("label", "") == "main" &&
           (j.value("closed", false) || !j.value("visible", true));
  };
  for (int i = 0; i < attempts; ++i) {
    send(Json{{"type", "close"}});
    // Taking the line uses it up, so the next round needs a fresh change and cannot be answered by
    // an old hide.
    auto change = wait_for(main_changed);
    if (!change) return false;
    if (change->value("closed", false)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool BridgeProcess::wait_ready(std::chrono::milliseconds timeout) {
  return wait_for([](const Json& j) { return j.value("type", "") == "ready"; }, timeout).has_value();
}

std::vector<Json> BridgeProcess::lines() {
  std::lock_guard l(mu_);
  return lines_;
}

// Looks at taken lines too, so an earlier wait_for does not hide an event from this list.
std::vector<Json> BridgeProcess::events(const std::string& name) {
  std::lock_guard l(mu_);
  std::vector<Json> out;
  for (auto& j : lines_)
    if (j.value("type", "") == "event" && j.value("event", "") == name) out.push_back(j["payload"]);
  return out;
}

void BridgeProcess::close_stdin() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

std::optional<int> BridgeProcess::wait_exit(std::chrono::milliseconds timeout) {
  // waitpid can collect a child only once, so later calls, such as the destructor's, are answered
  // from the stored code.
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal becomes 128 plus its number, so SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Collect everything it wrote before anyone reads it.
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string BridgeProcess::stderr_text() {
  std::lock_guard l(mu_);
  return err_;
}

RunResult run_to_end(const BridgeProcess::Options& options, std::chrono::milliseconds timeout) {
  BridgeProcess p(options);
  p.close_stdin();
  auto code = p.wait_exit(timeout);
  // On a time-out the code is -1 and the output is what had arrived by then; the destructor of p
  // then ends the child.
  RunResult r{code ? *code : -1, p.stderr_text(), {}};
  for (auto& l : p.lines()) r.out += l.dump() + "\n";
  return r;
}

long status_kb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

}  // namespace quorvane::testsupport
