/*
 * Drives a real LibreOffice through a Python helper process that takes JSON commands and answers
 * each with a reply of the same id. The constructor waits for the helper's ready message, which
 * carries the office's pid; call sends a command and waits, while begin_save, save_ended and
 * finish_save split a save so that a test can act during it. Signals to that pid freeze, continue
 * or kill the office itself. Commands return an empty string on success and an error text
 * otherwise.
 */
#include "support/libreoffice.hpp"

#include "support/command.hpp"
#include "support/temp_dir.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace quorvane::testsupport {

namespace {
const char* const kSoffice = "/usr/lib/libreoffice/program/soffice.bin";
const char* const kPython = "/usr/bin/python3";

std::string outcome(const std::optional<Json>& reply) {
  if (!reply) return "no answer from LibreOffice";
  // A reply without an "ok" field counts as failed.
  return reply->value("ok", false) ? std::string() : reply->value("error", std::string("failed"));
}

// Until the process is gone or only waits to be reaped.
bool gone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The stat line reads like "123 (name) S ...", and the name may itself hold spaces or brackets,
  // so the state letter is found two characters after the last ")". An unreadable file leaves the
  // line empty, which counts as gone.
  const auto end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' || stat[end + 2] == 'X';
}
}  // namespace

bool LibreOffice::installed() {
  // Both parts are needed: the office binary and a Python that can import its uno module.
  return ::access(kSoffice, X_OK) == 0 && run_command({kPython, "-c", "import uno"}).ok();
}

LibreOffice::LibreOffice(const std::filesystem::path& profile) {
  std::filesystem::create_directories(profile);
  BridgeProcess::Options o;
  o.binary = kPython;
  o.args = {QUORVANE_SOURCE_DIR "/tests/support/libreoffice_driver.py", profile.string()};
  // Its temporary files apart from other tests' (soffice keeps them in TMPDIR).
  o.env["TMPDIR"] = profile.string();
  driver_ = std::make_unique<BridgeProcess>(o);
  auto ready = driver_->wait_for([](const Json& j) { return j.value("type", "") == "ready"; }, kOfficeBound);
  if (ready) office_pid_ = ready->value("pid", -1);
}

LibreOffice::~LibreOffice() {
  // A stopped office could not react to the shutdown that closing the helper's input asks for, so
  // it is continued first. The pid must be positive because kill gives zero and negative numbers a
  // wider meaning than one process.
  if (office_pid_ > 0 && !gone(office_pid_)) ::kill(office_pid_, SIGCONT);
  driver_->close_stdin();
  if (!driver_->wait_exit(kOfficeBound)) {
    // The driver takes soffice.bin with it (its parent-death signal).
    ::kill(driver_->pid(), SIGKILL);
    (void)driver_->wait_exit(kOfficeBound);
  }
}

std::string LibreOffice::call(const std::string& cmd, const Json& body) {
  const int id = next_id_++;
  driver_->send(Json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"body", body}});
  return outcome(driver_->wait_for(
      [id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; }, kOfficeBound));
}

std::string LibreOffice::make(const std::filesystem::path& file, const std::string& text, std::size_t picture_bytes) {
  return call("make", {{"path", file.string()}, {"text", text}, {"picture", picture_bytes}});
}
std::string LibreOffice::open(const std::filesystem::path& file) { return call("open", {{"path", file.string()}}); }
std::string LibreOffice::save(const std::string& text) { return call("save", {{"text", text}}); }
std::string LibreOffice::close() { return call("close", Json::object()); }

void LibreOffice::begin_save(const std::string& text) {
  // One save can be pending at a time: this overwrites the id and clears the outcome that
  // save_ended and finish_save work with.
  pending_save_ = next_id_++;
  save_outcome_.reset();
  driver_->send(Json{{"type", "invoke"}, {"id", pending_save_}, {"cmd", "save"}, {"body", {{"text", text}}}});
}

bool LibreOffice::save_ended() {
  // With no time to wait this only polls. An outcome once seen is kept, so finish_save returns it
  // without waiting for the reply a second time.
  if (!save_outcome_) {
    const int id = pending_save_;
    auto reply = driver_->wait_for(
        [id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; },
        std::chrono::milliseconds(0));
    if (reply) save_outcome_ = outcome(reply);
  }
  return save_outcome_.has_value();
}

std::string LibreOffice::finish_save() {
  const int id = pending_save_;
  if (!save_outcome_)
    save_outcome_ = outcome(driver_->wait_for(
        [id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; }, kOfficeBound));
  return *save_outcome_;
}

// A process is stopped only when each of its threads is, so one thread in another state makes this
// false. If no thread could be read, the answer is false too.
bool LibreOffice::stopped() const {
  std::error_code ec;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(office_pid_) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size()) continue;  // gone meanwhile
    const char state = stat[end + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any;
}

std::optional<std::filesystem::path> LibreOffice::save_and_stop_midway(const std::filesystem::path& folder,
                                                                       const std::string& text) {
  // Its temporary files: "lu" and letters and digits, ".tmp".
  const auto temporaries = [&] {
    std::set<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("lu") && name.ends_with(".tmp")) out.insert(e.path());
    }
    return out;
  };
  // Files left from earlier saves are noted before the save starts, so they are not taken for its
  // temporary.
  const auto before = temporaries();
  begin_save(text);
  std::optional<std::filesystem::path> midway;
  (void)eventually(
      [&] {
        // The save finished before it could be caught; midway stays empty.
        if (save_ended()) return true;
        for (const auto& t : temporaries()) {
          std::error_code ec;
          // Only a new file that already holds data will do. file_size sets ec when the file has
          // vanished, so ec is tested after it.
          if (before.contains(t) || std::filesystem::file_size(t, ec) == 0 || ec) continue;
          ::kill(office_pid_, SIGSTOP);
          // A rename already asked of the file system ends before its thread stops.
          (void)eventually([&] { return stopped(); }, kOfficeBound, std::chrono::milliseconds(1));
          // The file may have been renamed or removed before all threads stopped. Then the moment
          // has passed, and the office is continued and the search goes on.
          if (std::filesystem::exists(t, ec)) {
            midway = t;
            return true;
          }
          resume();
        }
        return false;
      },
      kOfficeBound, std::chrono::milliseconds(1));
  // Without a catch the save's reply is collected here. With one, the office is still frozen on
  // return, and the caller has to resume() before finish_save() can get an answer.
  if (!midway) (void)finish_save();
  return midway;
}

void LibreOffice::resume() { ::kill(office_pid_, SIGCONT); }

void LibreOffice::kill() {
  ::kill(office_pid_, SIGKILL);
  (void)eventually([this] { return gone(office_pid_); }, kOfficeBound);
}

// The package goes through a file because the script opens it by path. A damaged member fails
// testzip, and a missing content.xml raises an error; either way the script fails and the result
// is nullopt.
std::optional<std::string> odf_content(const std::string& bytes) {
  TempDir dir;
  write_text(dir.path() / "package", bytes);
  auto read = run_command({kPython, "-c",
                           "import sys, zipfile\n"
                           "z = zipfile.ZipFile(sys.argv[1])\n"
                           "assert z.testzip() is None\n"
                           "sys.stdout.write(z.read('content.xml').decode())\n",
                           (dir.path() / "package").string()});
  if (!read.ok()) return std::nullopt;
  return read.out;
}

std::string LibreOffice::stderr_text() { return driver_->stderr_text(); }

}  // namespace quorvane::testsupport
