#pragma once
// The real program (the test build) against a file service of the test's own, on folders
// of its own: a case folder with a subfolder and one document, paired as the web interface
// pairs it, killed or told to quit and started again on the same folders; and what the
// tests read of its end state (the service's nodes, the journal folder, the recoveries it
// lists).
#include "common/text/hex.hpp"
#include "common/seams.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/locations.hpp"
#include "desktop_sync/provider/stored_session.hpp"
#include "platform/test_credentials.hpp"
#include "support/bridge_process.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"
#include "support/fake_file_service.hpp"
#include "support/libreoffice.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::programtest {

using namespace quorvane::desktop_sync;
using namespace std::chrono_literals;
using testsupport::BridgeProcess;
using testsupport::eventually;
using testsupport::FakeFileService;
using testsupport::Json;
using testsupport::mounts_under;
using testsupport::read_text;
using testsupport::write_text;
namespace fs = std::filesystem;

inline const std::string kCase = "c1111111-1111-4111-8111-111111111111";
inline const std::string kSub = "55555555-5555-4555-8555-555555555555";
inline const std::string kDoc = "33333333-3333-4333-8333-333333333333";
inline const std::string kRev = "44444444-4444-4444-8444-444444444444";
inline const std::string kDocId = "document:" + kDoc;
inline const std::string kOld = "the document as the service has it";

// The requests that change something at the service.
inline const std::set<std::string> kChangingRoutes = {"POST /desktop/v1/writes", "PUT /upload",
                                               "POST /desktop/v1/writes/confirm", "POST /desktop/v1/folders",
                                               "POST /desktop/v1/metadata"};

inline std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Until the process is gone or only waits to be reaped.
inline void wait_dead(int pid) {
  eventually([pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' || stat[end + 2] == 'X';
  });
}

// A user's program writing a whole file: created or truncated, written, closed. Errors are
// not the test's business here (the program may be killed meanwhile).
inline void user_writes(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

// Whether the journal folder is empty or holds only recoveries (a refused write kept with
// its content copy); otherwise what it holds.
inline std::string journal_problems(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  auto records = scan_journal(dir);
  if (!records) return "the journal folder cannot be read";
  std::map<std::string, const Job*> by_name;
  for (const auto& [path, job] : *records) by_name[path.filename().string()] = &job;
  std::string problems;
  for (const auto& name : names) {
    const fs::path p(name);
    const std::string stem = p.stem().string(), ext = p.extension().string();
    bool fine = false;
    if (ext == ".json" || ext == ".recovery") {
      auto job = by_name.find(name);
      fine = job != by_name.end() && (ext == ".recovery" || job->second->blocked) &&
             (job->second->directory || names.contains(stem + ".bytes"));
    } else if (ext == ".bytes") {
      fine = names.contains(stem + ".json") || names.contains(stem + ".recovery");
    }
    if (!fine) problems += " " + name;
  }
  return problems;
}

// One attempt: a file service, folders and the program of its own.
class Attempt {
 public:
  Attempt() {
    fake.put_node({.id = "matter:1", .parent = "root", .name = "Matter"});
    fake.put_node({.id = "case:" + kCase, .parent = "matter:1", .name = "Case", .case_id = kCase});
    fake.put_node({.id = "folder:" + kSub, .parent = "case:" + kCase, .name = "Sub", .case_id = kCase});
    fake.put_node({.id = kDocId, .parent = "case:" + kCase, .name = "a.pdf", .revision = kRev, .content = kOld,
                   .case_id = kCase});
  }

  // A failed attempt may end with the program killed and its mount dead: nothing is left.
  ~Attempt() {
    fake.on_answered(nullptr);
    if (program) ::kill(program->pid(), SIGKILL);
    program.reset();
    for (const auto& point : mounts_under(tmp.path())) ::umount2(point.c_str(), MNT_DETACH);
  }

  // Started armed: the steps are noted once the steps file exists, and the program dies at
  // step kill_at (0: never).
  void start_armed(std::size_t kill_at) {
    auto o = options();
    o.env["QUORVANE_TEST_STEPS"] = steps_file().string();
    o.env["QUORVANE_TEST_KILL_AT_STEP"] = std::to_string(kill_at);
    program = std::make_unique<BridgeProcess>(o);
    ASSERT_TRUE(program->wait_ready()) << program->stderr_text();
    pair();
    const int pid = program->pid();
    fake.on_answered([this, pid, kill_at](const std::string& route) {
      if (!kChangingRoutes.contains(route)) return;
      if (common::append_test_step(steps_file(), route) != kill_at || kill_at == 0) return;
      ::kill(pid, SIGKILL);
      wait_dead(pid);  // the answer goes out to no one
    });
  }

  // The steps are counted from here on.
  void arm() { write_text(steps_file(), ""); }
  std::vector<std::string> steps() const { return lines_of(steps_file()); }
  bool step_seen(const std::string& name) const {
    for (const auto& s : steps())
      if (s == name) return true;
    return false;
  }

  // Started again on the same folders, nothing counted: the stored session is restored at
  // the first pass, and the sync root mounted again.
  // The killed program's dead mount may still stand at the root (or be gone already): only
  // a mount made since, that answers, is the new program's.
  void restart() {
    fake.on_answered(nullptr);
    program.reset();
    const fs::path point = root();
    auto o = options();
    o.env["QUORVANE_TEST_SESSION_INTERVAL_MS"] = "300";
    program = std::make_unique<BridgeProcess>(o);
    ASSERT_TRUE(program->wait_ready()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return testsupport::live_mount_at(point); })) << program->stderr_text();
  }

  void stop() {
    if (!program) return;
    program->close_stdin();
    EXPECT_EQ(program->wait_exit(60s), std::optional<int>(0)) << program->stderr_text();
    program.reset();
    EXPECT_TRUE(mounts_under(tmp.path()).empty()) << "a mount was left behind";
  }

  Session session() {
    auto s = platform::FolderCredentialStore(creds());
    auto entry = s.open(kSessionService, kSessionUser);
    auto text = entry ? entry->read().value_or(std::nullopt) : std::nullopt;
    auto parsed = parse_stored_session(text.value_or(""));
    EXPECT_TRUE(parsed);
    return parsed.value_or(Session{});
  }
  fs::path root() { return tmp.path() / "home/.cache/tech.tessary.quorvane/desktop-sync" /
                           common::sha256_hex(session().credential) / "Quorvane"; }
  fs::path case_folder() { return root() / "Matter" / "Case"; }
  fs::path journal() { return recovery_dir_of(tmp.path() / "home/.local/share/tech.tessary.quorvane", session()); }
  Json identity() const { return Json::array({fake.base_url(), fake.tenant_id(), fake.user_id()}); }

  Json invoke(const std::string& cmd, const Json& body) { return program->invoke(cmd, body); }

  testsupport::TempDir tmp;
  FakeFileService fake;
  std::unique_ptr<BridgeProcess> program;
  std::string write_cycle_ms = "100";  // the writer's cycle in the programs started from here
  std::string pass_interval_ms;         // the sync passes' interval before a restart (none: the program's)

 private:
  fs::path creds() const { return tmp.path() / "credentials"; }
  fs::path steps_file() const { return tmp.path() / "steps"; }

  BridgeProcess::Options options() {
    BridgeProcess::Options o;
    o.env = testsupport::isolated_env(tmp.path());
    for (auto& [k, v] : fake.env()) o.env[k] = v;
    o.env["QUORVANE_TEST_CREDENTIALS"] = "dir:" + creds().string();
    o.env["QUORVANE_TEST_WRITE_CYCLE_MS"] = write_cycle_ms;
    // What the program says of the files it keeps or waits for, for the tests to read.
    o.env["QUORVANE_LOG"] = "warn";
    if (!pass_interval_ms.empty()) o.env["QUORVANE_TEST_SESSION_INTERVAL_MS"] = pass_interval_ms;
    return o;
  }

  void pair() {
    const Json begun = program->invoke(
        "desktop_sync_begin", {{"origin", fake.base_url()}, {"tenantId", fake.tenant_id()}, {"userId", fake.user_id()}});
    ASSERT_TRUE(begun.value("ok", false)) << begun.dump();
    const std::string challenge = begun["value"]["challenge"];
    const Json done = program->invoke(
        "desktop_sync_finish", {{"code", fake.issue_code_for_challenge(challenge)}, {"challenge", challenge}});
    ASSERT_TRUE(done.value("ok", false)) << done.dump();
    ASSERT_FALSE(mounts_under(tmp.path()).empty());
  }
};

inline void look_into_case(Attempt& r) {
  for (const auto& e : fs::directory_iterator(r.case_folder())) (void)e;
  EXPECT_EQ(read_text(r.case_folder() / "a.pdf"), kOld);
}

inline std::vector<FakeFileService::Node> named(Attempt& r, const std::string& parent, const std::string& name) {
  std::vector<FakeFileService::Node> out;
  for (auto& n : r.fake.children(parent))
    if (n.name == name) out.push_back(n);
  return out;
}

inline bool fuse_here() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return testsupport::run_command({"python3", "-c", "pass"}).ok();
}

inline std::vector<std::string> listed_recoveries(Attempt& r) {
  const Json list = r.invoke("desktop_sync_recoveries", {{"identity", r.identity()}});
  EXPECT_TRUE(list.value("ok", false)) << list.dump();
  std::vector<std::string> names;
  for (const auto& item : list["value"]) names.push_back(item.value("name", ""));
  return names;
}

// Two later new files on the service: the passes that would have sent anything have run.
inline void after_two_later_files(Attempt& r) {
  static int made = 0;
  const std::string first = "later " + std::to_string(++made) + ".txt";
  const std::string second = "later " + std::to_string(++made) + ".txt";
  for (const std::string& later : {first, second}) {
    user_writes(r.case_folder() / later, "later");
    EXPECT_TRUE(eventually([&] { return !named(r, "case:" + kCase, later).empty(); })) << r.program->stderr_text();
  }
}

inline constexpr std::string_view kQuitWaited = "still writes in the sync root";

// A document of the case made by LibreOffice ("peticao.odt", holding a picture that makes a
// save take long enough to be stopped in its middle), put on the service before the
// program starts.
inline const std::string kOfficeDoc = "document:88888888-8888-4888-8888-888888888888";
inline constexpr std::size_t kOfficePicture = 12u << 20;

inline void put_office_document(Attempt& r, testsupport::LibreOffice& office, std::size_t picture = kOfficePicture) {
  ASSERT_TRUE(office.ready()) << office.stderr_text();
  const fs::path made = r.tmp.path() / "made.odt";
  ASSERT_EQ(office.make(made, "versão 0", picture), "");
  r.fake.put_node({.id = kOfficeDoc, .parent = "case:" + kCase, .name = "peticao.odt", .revision = kRev,
                   .content = read_text(made), .case_id = kCase});
}

// LibreOffice stopped in the middle of a save of its open document `doc` holding `text`.
// A save that ends whole before it can be stopped is the last whole one (`whole`, and one
// more of `wholes`), and another is tried.
inline bool stop_office_mid_save(testsupport::LibreOffice& office, const fs::path& doc, const std::string& text,
                                 std::string& whole, std::set<std::string>* wholes = nullptr) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (office.save_and_stop_midway(doc.parent_path(), text)) return true;
    EXPECT_EQ(office.finish_save(), "");
    whole = read_text(doc);
    if (wholes) wholes->insert(whole);
  }
  ADD_FAILURE() << "no save of LibreOffice's could be stopped in its middle";
  return false;
}

// The program ended: killed, and `then` run once it is dead; or told to quit, `then` run
// while it quits, and its end waited for.
inline void end_program(Attempt& r, bool killed, const std::function<void()>& then = {}) {
  if (killed) {
    ::kill(r.program->pid(), SIGKILL);
    (void)r.program->wait_exit(60s);
    if (then) then();
    return;
  }
  r.program->close_stdin();
  if (then) then();
  EXPECT_EQ(r.program->wait_exit(60s), std::optional<int>(0)) << r.program->stderr_text();
}

// After the program's restart, the document's last whole save: `whole`, or, where the
// save that met the program's end (holding `text`) could go on (the program only quit),
// that save if it reached the store whole after all; never a torn copy. Updates `whole`.
inline void expect_last_whole_office_save(const fs::path& doc, const std::string& text, const std::string& answer,
                                          bool could_go_on, std::string& whole) {
  const std::string shown = read_text(doc);
  if (could_go_on && shown != whole) {
    auto content = testsupport::odf_content(shown);
    ASSERT_TRUE(content) << "a torn copy is current, " << shown.size() << " bytes";
    EXPECT_NE(content->find(text), std::string::npos);
    whole = shown;
  }
  EXPECT_EQ(shown, whole) << "the last whole save (LibreOffice answered \"" << answer << "\")";
  if (answer.empty()) {
    auto content = testsupport::odf_content(whole);
    ASSERT_TRUE(content);
    EXPECT_NE(content->find(text), std::string::npos) << "LibreOffice said its save was made";
  }
}

}  // namespace quorvane::programtest
