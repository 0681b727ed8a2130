#include "support/libreoffice.hpp"

#include "support/command.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>

namespace quorvane::testsupport {

namespace {
const char* const kSoffice = "/usr/lib/libreoffice/program/soffice.bin";
const char* const kPython = "/usr/bin/python3";

std::string outcome(const std::optional<Json>& reply) {
  if (!reply) return "no answer from LibreOffice";
  return reply->value("ok", false) ? std::string() : reply->value("error", std::string("failed"));
}

// Until the process is gone or only waits to be reaped.
bool gone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' || stat[end + 2] == 'X';
}
}  // namespace

bool LibreOffice::installed() {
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
  pending_save_ = next_id_++;
  driver_->send(Json{{"type", "invoke"}, {"id", pending_save_}, {"cmd", "save"}, {"body", {{"text", text}}}});
}

std::string LibreOffice::finish_save() {
  const int id = pending_save_;
  return outcome(driver_->wait_for(
      [id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; }, kOfficeBound));
}

void LibreOffice::stop() { ::kill(office_pid_, SIGSTOP); }
void LibreOffice::resume() { ::kill(office_pid_, SIGCONT); }

void LibreOffice::kill() {
  ::kill(office_pid_, SIGKILL);
  (void)eventually([this] { return gone(office_pid_); }, kOfficeBound);
}

std::string LibreOffice::stderr_text() { return driver_->stderr_text(); }

}  // namespace quorvane::testsupport
