#pragma once
// Drives the real program (the test build, quorvane-test) through its JSON-lines bridge,
// as the web interface would.
#include "common/json.hpp"
#include "support/eventually.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "test_paths.hpp"

namespace quorvane::testsupport {

using common::Json;

// HOME, XDG folders and the runtime folder inside one temporary root, so each program
// under test has its own application folders and single-instance socket.
std::map<std::string, std::string> isolated_env(const std::filesystem::path& root);

class BridgeProcess {
 public:
  struct Options {
    std::vector<std::string> args;                  // after the program path
    std::map<std::string, std::string> env;         // added to (or replacing in) the environment
    std::filesystem::path cwd;                      // empty: the current folder
    std::string binary = QUORVANE_TEST_BINARY;
  };
  explicit BridgeProcess(Options options);
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  void send(const Json& line);
  void send_raw(const std::string& line);
  // Sends an invoke line and waits for its reply line ({"type":"reply",...}).
  Json invoke(const std::string& cmd, const Json& body = Json::object(),
              std::chrono::milliseconds timeout = kEventBound, const Json& extra = Json::object());
  // Waits for the first output line (from the start of the output) not yet taken that
  // satisfies pred; takes it.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred,
                               std::chrono::milliseconds timeout = kEventBound);
  // Waits for "ready" (window opened, set-up hook done).
  bool wait_ready(std::chrono::milliseconds timeout = kEventBound);
  // All output lines so far.
  std::vector<Json> lines();
  // Events with the given name seen so far, in order.
  std::vector<Json> events(const std::string& name);
  // Asks to close window main until it closes, true when it did. While desktop sync looks
  // active a close only hides the window, and a close that meets its lock held by a pass or a
  // command looks active, so a hide is followed by another request.
  bool close_main(int attempts = 50);
  void close_stdin();
  // Exit code, or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kEventBound);
  std::string stderr_text();
  int pid() const { return pid_; }

 private:
  void reader(int fd, bool is_stdout);
  int pid_ = -1;
  int in_fd_ = -1;
  std::thread out_thread_, err_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  std::vector<bool> taken_;
  std::string err_;
  bool out_closed_ = false;
  std::optional<int> exit_code_;
  int next_id_ = 1;
};

// Runs the program to its end with no bridge input; returns exit code and standard error.
struct RunResult {
  int code;
  std::string err;
  std::string out;
};
RunResult run_to_end(const BridgeProcess::Options& options, std::chrono::milliseconds timeout = kEventBound);

// kB of one field of /proc/<pid>/status ("VmHWM", "VmRSS"); -1 when it cannot be read.
long status_kb(int pid, const std::string& field);

}  // namespace quorvane::testsupport
