// The desktop-sync commands through the real program's bridge, against the fake file
// service, with the real FUSE mount: pairing, showing, the close rule, stopping, the
// session task (restore at start-up, sign-out on a refused session) and the recoveries.
// The credential store is a folder of the test's own (the test build's seam), so that a
// restart finds what the previous run stored; the system's default handler is a stand-in
// that notes what it was asked to open.
#include "common/text/hex.hpp"
#include "desktop_sync/client/records.hpp"
#include "desktop_sync/provider/callbacks.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/desktop_entries.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/locations.hpp"
#include "desktop_sync/provider/open_item.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/listing/reconcile.hpp"
#include "desktop_sync/provider/registration.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "desktop_sync/provider/stored_session.hpp"
#include "desktop_sync/provider/writing/write_back.hpp"
#include "desktop_sync/provider/writing/writer.hpp"
#include "desktop_sync/recovery.hpp"
#include "platform/test_credentials.hpp"
#include "support/bridge_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_file_service.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace commands_bridge_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using namespace std::chrono_literals;
using testsupport::BridgeProcess;
using testsupport::FakeFileService;
using testsupport::Json;
using testsupport::mounts_under;
using testsupport::read_text;
using testsupport::write_text;
namespace fs = std::filesystem;

namespace {

const std::string kDoc = "33333333-3333-4333-8333-333333333333";
const std::string kRev = "44444444-4444-4444-8444-444444444444";

using testsupport::eventually;

bool is_window(const Json& j) { return j.value("type", "") == "window" && j.value("label", "") == "main"; }

class DesktopSyncBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened (" << std::strerror(errno) << "): no FUSE mount here";
    ::close(fd);
    fake.put_node({.id = "matter:1", .parent = "root", .name = "Matter"});
    fake.put_node({.id = "document:" + kDoc, .parent = "matter:1", .name = "a.pdf", .revision = kRev, .content = "old"});
  }
  void TearDown() override {
    fake.release();
    EXPECT_TRUE(mounts_under(tmp.path()).empty()) << "a mount was left behind";
  }

  fs::path cache() const { return tmp.path() / "home/.cache/tech.tessary.quorvane"; }
  fs::path data() const { return tmp.path() / "home/.local/share/tech.tessary.quorvane"; }
  fs::path config() const { return tmp.path() / "home/.config"; }
  fs::path creds() const { return tmp.path() / "credentials"; }
  fs::path opened_file() const { return tmp.path() / "opened.txt"; }
  platform::FolderCredentialStore store() const { return platform::FolderCredentialStore(creds()); }
  std::optional<std::string> stored() {
    auto s = store();
    auto entry = s.open(kSessionService, kSessionUser);
    return entry ? entry->read().value_or(std::nullopt) : std::nullopt;
  }
  std::string origin() const { return fake.base_url(); }
  Json identity() const { return Json::array({origin(), fake.tenant_id(), fake.user_id()}); }

  BridgeProcess::Options options(std::optional<int> interval_ms = std::nullopt) {
    BridgeProcess::Options o;
    o.env = testsupport::isolated_env(tmp.path());
    for (auto& [k, v] : fake.env()) o.env[k] = v;
    o.env["QUORVANE_TEST_CREDENTIALS"] = "dir:" + creds().string();
    if (interval_ms) o.env["QUORVANE_TEST_SESSION_INTERVAL_MS"] = std::to_string(*interval_ms);
    const fs::path bin = tmp.path() / "bin";
    if (!fs::exists(bin / "xdg-open")) {
      write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    o.env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
    return o;
  }

  std::vector<std::string> opened(std::size_t count) {
    std::vector<std::string> lines;
    eventually([&] {
      lines.clear();
      if (fs::exists(opened_file())) {
        std::istringstream in(read_text(opened_file()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
      }
      return lines.size() >= count;
    });
    return lines;
  }

  static Json ok(BridgeProcess& p, const std::string& cmd, const Json& body) {
    Json r = p.invoke(cmd, body);
    EXPECT_TRUE(r.value("ok", false)) << cmd << ": " << r.dump();
    return r.value("value", Json());
  }
  static std::string error(BridgeProcess& p, const std::string& cmd, const Json& body) {
    Json r = p.invoke(cmd, body);
    EXPECT_FALSE(r.value("ok", true)) << cmd << ": " << r.dump();
    return r.value("error", "");
  }

  // Pairs as the web interface does: begin, a code for the challenge, finish.
  void pair(BridgeProcess& p) {
    Json begun = ok(p, "desktop_sync_begin",
                    {{"origin", origin() + "/"}, {"tenantId", fake.tenant_id()}, {"userId", fake.user_id()}});
    ASSERT_EQ(begun["enabled"], true);
    ASSERT_TRUE(begun["challenge"].is_string());
    const std::string challenge = begun["challenge"];
    EXPECT_EQ(ok(p, "desktop_sync_finish", {{"code", fake.issue_code_for_challenge(challenge)}, {"challenge", challenge}}),
              Json(nullptr));
  }

  // The session as stored, read back.
  Session stored_session() {
    auto text = stored();
    EXPECT_TRUE(text);
    auto s = parse_stored_session(text.value_or(""));
    EXPECT_TRUE(s);
    return s.value_or(Session{});
  }

  testsupport::TempDir tmp;
  FakeFileService fake;
};

TEST_F(DesktopSyncBridge, PairingShowingTheCloseRuleAndStopping) {
  BridgeProcess p(options());
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  EXPECT_EQ(error(p, "desktop_sync_show", {{"origin", origin() + "/"}}), "Quorvane file session expired");
  pair(p);

  // Connected and mounted, the session stored, started at log-on, listed in the side pane.
  const Session session = stored_session();
  EXPECT_EQ(session.origin, origin());
  const fs::path root = cache() / "desktop-sync" / common::sha256_hex(session.credential) / "Quorvane";
  EXPECT_EQ(mounts_under(tmp.path()), std::vector<std::string>{root.string()});
  EXPECT_NE(read_text(config() / "autostart/tech.tessary.quorvane.desktop").find("--background"), std::string::npos);
  EXPECT_NE(read_text(config() / "gtk-3.0/bookmarks").find("/Quorvane Quorvane"), std::string::npos);

  // Closing window main hides it while desktop sync is active.
  p.send(Json{{"type", "close"}});
  auto hidden = p.wait_for([](const Json& j) { return is_window(j) && !j.value("visible", true); });
  ASSERT_TRUE(hidden) << p.stderr_text();
  EXPECT_FALSE((*hidden)["closed"]);
  EXPECT_EQ(ok(p, "desktop_sync_enabled", {{"origin", origin()}}), Json(true));

  // Showing opens the sync-root folder with the system's handler; another origin is refused.
  EXPECT_EQ(ok(p, "desktop_sync_show", {{"origin", origin() + "/"}}), Json(true));
  EXPECT_EQ(opened(1), std::vector<std::string>{root.string()});
  EXPECT_EQ(ok(p, "desktop_sync_show", {{"origin", "https://files.quorvane.pt.example"}}), Json(false));
  // Opening a document makes its placeholders, brings its content down and hands it over.
  std::string upper_doc = kDoc;
  for (auto& c : upper_doc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ok(p, "desktop_sync_open", {{"origin", origin()}, {"document", "{" + upper_doc + "}"}}), Json(true));
  EXPECT_EQ(opened(2).back(), (root / "Matter" / "a.pdf").string());
  EXPECT_EQ(read_text(root / "Matter" / "a.pdf"), "old") << "read through the mount";
  EXPECT_EQ(error(p, "desktop_sync_open", {{"origin", origin()}, {"document", "55555555-5555-4555-8555-555555555555"}}),
            "Quorvane file service returned 404 Not Found");
  EXPECT_EQ(ok(p, "desktop_sync_open", {{"origin", "https://elsewhere.example"}, {"document", kDoc}}), Json(false));
  EXPECT_NE(error(p, "desktop_sync_open", {{"origin", origin()}, {"document", "not-a-uuid"}})
                .find("invalid args `document` for command `desktop_sync_open`"),
            std::string::npos);

  // Stopping removes everything and ends the session at the service.
  EXPECT_EQ(ok(p, "desktop_sync_stop", Json::object()), Json(nullptr));
  EXPECT_TRUE(mounts_under(tmp.path()).empty());
  EXPECT_FALSE(stored());
  EXPECT_FALSE(fs::exists(config() / "autostart/tech.tessary.quorvane.desktop"));
  EXPECT_EQ(read_text(config() / "gtk-3.0/bookmarks").find("Quorvane"), std::string::npos);
  auto deletes = fake.requests("DELETE /desktop/v1/session");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].header("Authorization"), "Bearer " + session.credential);

  // With nothing active, closing ends the program.
  ASSERT_TRUE(p.close_main()) << p.stderr_text();
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.stderr_text();
}

TEST_F(DesktopSyncBridge, ARefusedOriginSignsOutAsAStopDoes) {
  BridgeProcess p(options());
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  pair(p);
  ASSERT_FALSE(mounts_under(tmp.path()).empty());
  // A capital letter makes it another origin: refused, and the session ends.
  std::string upper = origin();
  upper[0] = 'H';
  EXPECT_EQ(ok(p, "desktop_sync_begin", {{"origin", upper}, {"tenantId", fake.tenant_id()}, {"userId", fake.user_id()}}),
            (Json{{"enabled", false}, {"challenge", nullptr}}));
  EXPECT_TRUE(mounts_under(tmp.path()).empty());
  EXPECT_FALSE(stored());
  EXPECT_EQ(fake.requests("DELETE /desktop/v1/session").size(), 1u);
  p.close_stdin();
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.stderr_text();
}

TEST_F(DesktopSyncBridge, StoredSessionIsRestoredAtStartAndARefusalSignsOut) {
  {
    BridgeProcess first(options());
    ASSERT_TRUE(first.wait_ready()) << first.stderr_text();
    pair(first);
    first.close_stdin();
    EXPECT_EQ(first.wait_exit(30s), std::optional<int>(0)) << first.stderr_text();
  }
  EXPECT_TRUE(mounts_under(tmp.path()).empty()) << "the program unmounts on its way out";
  ASSERT_TRUE(stored());
  fake.clear_requests();

  // The next start restores it with the first pass: checked with the service, mounted again.
  BridgeProcess p(options(300));
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  ASSERT_TRUE(eventually([&] { return !mounts_under(tmp.path()).empty(); })) << p.stderr_text();
  EXPECT_FALSE(fake.requests("GET /desktop/v1/session").empty());
  EXPECT_EQ(ok(p, "desktop_sync_show", {{"origin", origin()}}), Json(true));
  // While the session is valid, each pass brings the listed folders in step with the service.
  const fs::path root = cache() / "desktop-sync" / common::sha256_hex(stored_session().credential) / "Quorvane";
  EXPECT_TRUE(fs::is_directory(root / "Matter")) << "the root listed through the mount";
  fake.put_node({.id = "matter:2", .parent = "root", .name = "Second"});
  EXPECT_TRUE(eventually([&] { return fs::is_directory(root / "Second"); })) << p.stderr_text();
  p.send(Json{{"type", "close"}});
  ASSERT_TRUE(p.wait_for([](const Json& j) { return is_window(j) && !j.value("visible", true); }));

  // The service ends the session on its side: the next pass signs out.
  fake.revoke_credentials();
  EXPECT_TRUE(eventually([&] { return mounts_under(tmp.path()).empty() && !stored(); })) << p.stderr_text();
  EXPECT_FALSE(fs::exists(config() / "autostart/tech.tessary.quorvane.desktop"));
  EXPECT_EQ(error(p, "desktop_sync_show", {{"origin", origin()}}), "Quorvane file session expired");
  // Inactive now: closing the (hidden) window ends the program.
  ASSERT_TRUE(p.close_main()) << p.stderr_text();
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.stderr_text();
}

TEST_F(DesktopSyncBridge, RecoveriesListedExportedAndReapplied) {
  BridgeProcess p(options());
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  pair(p);
  const Session session = stored_session();
  const fs::path dir = recovery_dir_of(data(), session);
  ASSERT_TRUE(fs::is_directory(dir));
  auto put = [&](const std::string& stem, const std::string& ext, bool blocked, std::optional<std::string> bytes,
                 common::Uuid operation = common::Uuid::random_v4()) {
    Job job;
    job.operation = operation;
    job.path = "/x/Quorvane/Matter/" + stem + ".pdf";
    job.parent = "matter:1";
    job.target = WriteTarget::replace(kDoc, kRev);
    job.blocked = blocked;
    EXPECT_TRUE(write_job(dir / (stem + "." + ext), job));
    if (bytes) write_text(dir / (stem + ".bytes"), *bytes);
    return job.operation.to_string();
  };
  const std::string edit = put("edit", "recovery", true, "edited");
  // A record that is not blocked is a live job of the program's writer, which takes it up at
  // a pass of its own; the service keeps answering it 503 (retried, never settled), so the
  // record stays what it is however late or early that pass comes.
  const common::Uuid pending_operation = common::Uuid::random_v4();
  fake.inject("POST /desktop/v1/writes",
              {.status = 503, .when = [op = pending_operation.to_string()](const httplib::Request& r) {
                 return r.body.find(op) != std::string::npos;
               }});
  const std::string pending = put("pending", "json", false, "pending", pending_operation);
  put("lost", "recovery", true, std::nullopt);

  // Listed with the service's current revision; the one without its copy is not there.
  Json list = ok(p, "desktop_sync_recoveries", {{"identity", identity()}});
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u) << list.dump();
  for (const auto& item : list) EXPECT_EQ(item["currentRevision"], kRev);
  EXPECT_EQ(error(p, "desktop_sync_recoveries",
                  {{"identity", {{"origin", origin()}, {"tenantId", fake.tenant_id()}, {"userId", kDoc}}}}),
            "Quorvane file session expired");

  // Export: the user picks a path, then another time cancels.
  auto export_with = [&](const Json& answer) {
    const int id = 7000 + static_cast<int>(p.lines().size());
    p.send(Json{{"type", "invoke"},
                {"id", id},
                {"cmd", "desktop_sync_export_recovery"},
                {"body", {{"identity", identity()}, {"operation", edit}}}});
    auto prompt = p.wait_for([](const Json& j) { return j.value("type", "") == "prompt"; });
    EXPECT_TRUE(prompt) << p.stderr_text();
    if (!prompt) return Json();
    EXPECT_EQ((*prompt)["args"]["defaultPath"], "edit.pdf");
    p.send(Json{{"type", "answer"}, {"prompt", (*prompt)["prompt"]}, {"value", answer}});
    auto reply = p.wait_for([id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; });
    return reply ? *reply : Json();
  };
  const fs::path chosen = tmp.path() / "saved" / "copy.pdf";
  fs::create_directories(chosen.parent_path());
  EXPECT_EQ(export_with(chosen.string())["value"], true);
  EXPECT_EQ(read_text(chosen), "edited");
  fs::remove(chosen);
  EXPECT_EQ(export_with(nullptr)["value"], false);
  EXPECT_FALSE(fs::exists(chosen));

  // Re-apply: a record that is not blocked is refused; a stale base gets the service's 409
  // and leaves no pin; the current base writes the revision and settles the record.
  const std::string invalid = "The Quorvane file service returned invalid data";
  auto reapply = [&](const std::string& op, const std::string& base) {
    return p.invoke("desktop_sync_reapply_recovery", {{"identity", identity()}, {"operation", op}, {"baseRevision", base}});
  };
  EXPECT_EQ(reapply(pending, kRev)["error"], invalid);
  EXPECT_EQ(reapply(edit, "77777777-7777-4777-8777-777777777777")["error"],
            "Quorvane file service returned 409 Conflict");
  const fs::path pin = dir / ("." + edit + ".reapply");
  EXPECT_FALSE(fs::exists(pin));
  // A pin left by an earlier attempt (in braces, upper case) decides the base: the stale
  // base the call names is not used.
  std::string pinned = "{" + kRev + "}";
  for (auto& c : pinned) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_text(pin, pinned);
  Json done = reapply(edit, "77777777-7777-4777-8777-777777777777");
  EXPECT_EQ(done, (Json{{"type", "reply"}, {"id", done["id"]}, {"ok", true}, {"value", nullptr}})) << done.dump();
  EXPECT_EQ(fake.node("document:" + kDoc)->content, "edited");
  EXPECT_FALSE(fs::exists(dir / "edit.recovery"));
  EXPECT_FALSE(fs::exists(dir / "edit.bytes"));
  EXPECT_FALSE(fs::exists(pin));
  EXPECT_EQ(reapply(edit, kRev)["error"], invalid) << "settled: no longer a recovery";
  EXPECT_EQ(ok(p, "desktop_sync_recoveries", {{"identity", identity()}}).size(), 1u);

  p.close_stdin();
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.stderr_text();
}

}  // namespace

}  // namespace commands_bridge_test
