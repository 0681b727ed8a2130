// The updater through the real program, against a release server of the test's own on
// 127.0.0.1 (HTTPS, test CA) and packages signed in the test with the minisign program and
// a key made in the test. Nothing is installed unless the signature holds.
#include "common/text/base64.hpp"
#include "support/bridge_process.hpp"
#include "support/sanitizers.hpp"
#include "support/graph_server.hpp"
#include "support/silent_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/trusted_ca.hpp"
#include "support/web_proxy.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

namespace updater_bridge_test {

using namespace quorvane;

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;
using testsupport::PeerReply;
namespace fs = std::filesystem;

struct Keys {
  fs::path pub, sec;
};

Keys make_key(const fs::path& dir, const std::string& name) {
  Keys k{dir / (name + ".pub"), dir / (name + ".sec")};
  testsupport::run_checked("minisign -G -W -p " + k.pub.string() + " -s " + k.sec.string() + " </dev/null");
  return k;
}

// The text of the package's .minisig file.
// `comment`: the trusted comment, a shell word (printf's escapes taken).
std::string sign(const fs::path& dir, const std::string& package, const Keys& key, bool legacy,
                 const std::string& comment = "'quorvane update'") {
  static int n = 0;
  const fs::path file = dir / ("pkg" + std::to_string(++n));
  const fs::path sig = dir / ("pkg" + std::to_string(n) + ".minisig");
  testsupport::write_text(file, package);
  testsupport::run_checked(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + key.sec.string() + " -m " +
                           file.string() + " -x " + sig.string() + " -t \"$(printf " + comment + ")\" </dev/null");
  return testsupport::read_text(sig);
}

std::string zip_with(const std::string& name, const std::string& content, const fs::path& where) {
  int err = 0;
  zip_t* z = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
  zip_file_add(z, "README.txt", zip_source_buffer(z, "notes", 5, 0), ZIP_FL_OVERWRITE);
  zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  zip_close(z);
  return testsupport::read_text(where);
}

class ReleaseServer {
 public:
  ReleaseServer() {
    server_.set_handler([this](const testsupport::RecordedRequest& r) {
      std::lock_guard l(mu_);
      auto it = routes_.find(r.path);
      return it == routes_.end() ? PeerReply{.status = 404, .body = "{}"} : it->second;
    });
  }
  void route(const std::string& path, PeerReply reply) {
    std::lock_guard l(mu_);
    routes_[path] = std::move(reply);
  }
  std::string url(const std::string& path) const { return server_.origin() + path; }
  std::vector<testsupport::RecordedRequest> requests_to(const std::string& path) { return server_.requests_to(path); }

 private:
  testsupport::GraphServer server_;
  std::mutex mu_;
  std::map<std::string, PeerReply> routes_;
};

std::string target_name() {
  utsname u{};
  ::uname(&u);
  return std::string("linux-") + u.machine;
}
}  // namespace

class UpdaterBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::trusted_test_ca();  // trusted by the program through the EXTRA_CA seam
    keys = make_key(root.path(), "release");
    other = make_key(root.path(), "other");
    program = root.path() / "bin/quorvane";
    reset_program();
    start_program();
  }
  // The program under test, on this root; `extra` adds to its environment.
  void start_program(const std::map<std::string, std::string>& extra = {}) {
    p.reset();
    BridgeProcess::Options o;
    o.env = testsupport::isolated_env(root.path());
    o.env["QUORVANE_TEST_UPDATER_ENDPOINT"] = server.url("/releases/latest.json");
    o.env["QUORVANE_TEST_UPDATER_PUBKEY"] = common::base64_encode(testsupport::read_text(keys.pub));
    o.env["QUORVANE_TEST_UPDATER_TARGET"] = program.string();
    for (const auto& [k, v] : extra) o.env[k] = v;
    p = std::make_unique<BridgeProcess>(o);
    ASSERT_TRUE(p->wait_ready());
  }
  // Sends a call without waiting for its reply; the id to wait for.
  int send_invoke(const std::string& cmd, const Json& body) {
    const int id = 9000 + ++sent_;
    p->send(Json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"body", body}});
    return id;
  }
  std::optional<Json> reply_to(int id) {
    return p->wait_for([id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; });
  }
  std::vector<std::string> updates_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(updates_dir(), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    return out;
  }
  int sent_ = 0;
  void reset_program() {
    testsupport::write_text(program, kOld);
    fs::permissions(program, fs::perms(0750));
  }
  void publish(const std::string& version, const Json& signature, const std::string& package_path = "/pkg/quorvane") {
    Json entry = {{"url", server.url(package_path)}, {"signature", signature}};
    server.route("/releases/latest.json",
                 PeerReply{.body = Json{{"version", version}, {"notes", "Correções"}, {"pub_date", "2025-03-01T10:00:00Z"},
                                        {"platforms", {{target_name(), entry}}}}
                                       .dump()});
  }
  void serve_package(const std::string& bytes, const std::string& path = "/pkg/quorvane") {
    server.route(path, PeerReply{.body = bytes, .content_type = "application/octet-stream"});
  }
  fs::path updates_dir() const { return root.path() / "home/.cache/tech.tessary.quorvane/updates"; }

  const std::string kOld = "\x7f" "ELF the running version";
  testsupport::TempDir root;
  ReleaseServer server;
  Keys keys, other;
  fs::path program;
  std::unique_ptr<BridgeProcess> p;
};

TEST_F(UpdaterBridge, VerificationDecidesWhatIsInstalled) {
  const std::string fresh = "\x7f" "ELF version 0.7.11";
  struct Case {
    const char* what;
    std::string served;     // the package bytes the server sends
    std::string signature;  // the signature the manifest carries
    std::string error;      // empty: installed
  };
  const std::string tampered = [&] {
    std::string t = fresh;
    t.back() ^= 1;
    return t;
  }();
  const std::string prehashed = sign(root.path(), fresh, keys, false);
  const std::string legacy = sign(root.path(), fresh, keys, true);
  std::string comment_changed = prehashed;
  comment_changed.replace(comment_changed.find("quorvane update"), 15, "quorvane UPDATE");
  const std::string zipped = zip_with("quorvane", fresh, root.path() / "pkg.zip");
  const Case cases[] = {
      {"pre-hashed signature", fresh, prehashed, ""},
      {"legacy signature", fresh, legacy, ""},
      {"signature as base64", fresh, common::base64_encode(prehashed), ""},
      {"ZIP package", zipped, sign(root.path(), zipped, keys, false), ""},
      {"tampered package", tampered, prehashed, "the update's signature is not valid: the signature does not match the package"},
      {"tampered legacy package", tampered, legacy, "the update's signature is not valid: the signature does not match the package"},
      {"wrong key", fresh, sign(root.path(), fresh, other, false),
       "the update's signature is not valid: the signature was made with another key"},
      {"truncated signature", fresh, prehashed.substr(0, 120),
       "the update's signature is not valid: the signature does not have four lines"},
      {"trusted comment changed", fresh, comment_changed,
       "the update's signature is not valid: the trusted comment's signature does not match"},
      {"not a signature", fresh, "c2lnbmF0dXJl",
       "the update's signature is not valid: the signature is neither a minisign file nor its base64"},
      // What the signed comment names must be what the release says (the package is served
      // as /pkg/quorvane, release 0.7.11).
      {"signed for this file", fresh, sign(root.path(), fresh, keys, false, "'timestamp:1700000000\\tfile:quorvane'"), ""},
      {"signed for this version", fresh, sign(root.path(), fresh, keys, false, "'version:0.7.11\\tfile:quorvane'"), ""},
      {"an older package under a newer version", fresh,
       sign(root.path(), fresh, keys, false, "'timestamp:1700000000\\tfile:quorvane-0.7.9.zip'"),
       "the update's signature is not valid: it was signed for the file quorvane-0.7.9.zip, not quorvane"},
      {"signed for another version", fresh, sign(root.path(), fresh, keys, false, "'version:0.7.9'"),
       "the update's signature is not valid: it was signed for version 0.7.9, not 0.7.11"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_program();
    publish("0.7.11", c.signature);
    serve_package(c.served);
    auto check = p->invoke("plugin:updater|check");
    ASSERT_EQ(check["ok"], true) << check;
    const Json update = check["value"];
    ASSERT_TRUE(update.is_object()) << update;
    EXPECT_EQ(update["version"], "0.7.11");
    EXPECT_EQ(update["currentVersion"], "0.7.10");
    EXPECT_EQ(update["body"], "Correções");
    EXPECT_EQ(update["date"], "2025-03-01T10:00:00Z");
    const std::string id = "upd-" + std::to_string(++n);
    auto r = p->invoke("plugin:updater|download_and_install", {{"rid", update["rid"]}, {"id", id}});
    if (c.error.empty()) {
      EXPECT_EQ(r["ok"], true) << r;
      EXPECT_EQ(testsupport::read_text(program), fresh);
      EXPECT_EQ(fs::status(program).permissions(), fs::perms(0750)) << "the program keeps its permissions";
      bool seen = false;
      for (const auto& e : p->events("updater://download-progress"))
        if (e["id"] == id && e["downloaded"] == c.served.size()) seen = true;
      EXPECT_TRUE(seen) << "a progress event keyed by the caller's id reached the full size";
    } else {
      EXPECT_EQ(r["error"], c.error) << r;
      EXPECT_EQ(testsupport::read_text(program), kOld) << "nothing installed";
    }
    // Nothing is left in the download folder, whatever the outcome.
    EXPECT_TRUE(!fs::exists(updates_dir()) || fs::is_empty(updates_dir()));
  }
}

TEST_F(UpdaterBridge, CheckAnswersOnlyNewerVersions) {
  const std::string pkg = "\x7f" "ELF x";
  const std::string sig = sign(root.path(), pkg, keys, false);
  serve_package(pkg);
  struct Case {
    const char* version;
    bool update;
  };
  for (const Case c : {Case{"0.7.9", false}, Case{"0.7.10", false}, Case{"0.7.10-rc.1", false}, Case{"0.6.99", false},
                       Case{"v0.7.11", true}, Case{"0.8.0-beta.2", true}, Case{"1.0.0", true}}) {
    publish(c.version, sig);
    auto r = p->invoke("plugin:updater|check");
    ASSERT_EQ(r["ok"], true) << c.version << r;
    EXPECT_EQ(r["value"].is_object(), c.update) << c.version << " " << r["value"];
  }
}

TEST_F(UpdaterBridge, RefusalsOfTheManifestAndTheCommands) {
  const std::string pkg = "\x7f" "ELF x";
  const std::string sig = sign(root.path(), pkg, keys, false);
  struct Case {
    const char* what;
    PeerReply manifest;
    std::string error;  // of check
  };
  const std::string target = target_name();
  auto body = [](Json j) { return PeerReply{.body = j.dump()}; };
  const Case cases[] = {
      {"server error", PeerReply{.status = 500, .body = "{}"}, "failed to check for updates: the release server answered status 500"},
      {"not JSON", PeerReply{.body = "<html>"}, "failed to check for updates: invalid release manifest: "},
      {"no version", body({{"url", "https://x/y"}, {"signature", sig}}), "failed to check for updates: invalid release manifest: no version"},
      {"bad version", body({{"version", "7"}, {"url", "https://x/y"}, {"signature", sig}}),
       "failed to check for updates: invalid release manifest: version \"7\" is not a semantic version"},
      {"missing signature", body({{"version", "0.8.0"}, {"platforms", {{target, {{"url", "https://x/y"}}}}}}),
       "failed to check for updates: invalid release manifest: the package has no signature"},
      {"plain http package", body({{"version", "0.8.0"}, {"url", "http://x/y"}, {"signature", sig}}),
       "failed to check for updates: invalid release manifest: the package URL is not an https URL"},
      {"no package for this machine", body({{"version", "0.8.0"}, {"platforms", {{"windows-x86_64", {{"url", "https://x/y"}, {"signature", sig}}}}}}),
       "failed to check for updates: no package for " + target + " in the release manifest"},
  };
  for (const auto& c : cases) {
    server.route("/releases/latest.json", c.manifest);
    auto r = p->invoke("plugin:updater|check");
    ASSERT_EQ(r["ok"], false) << c.what << r;
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error)) << c.what << ": " << r["error"];
  }
  server.route("/releases/latest.json", PeerReply{.status = 204, .body = ""});
  EXPECT_EQ(p->invoke("plugin:updater|check")["value"], nullptr) << "204: no update";

  // A package the server no longer has, an install before any download, an unknown update.
  publish("0.8.0", sig, "/pkg/gone");
  auto update = p->invoke("plugin:updater|check")["value"];
  EXPECT_EQ(p->invoke("plugin:updater|install", {{"rid", update["rid"]}})["error"],
            "failed to install the update: it has not been downloaded");
  EXPECT_EQ(p->invoke("plugin:updater|download", {{"rid", update["rid"]}})["error"],
            "failed to download the update: the release server answered status 404");
  EXPECT_EQ(p->invoke("plugin:updater|download", {{"rid", 999}})["error"], "resource id 999 is invalid");
  EXPECT_EQ(testsupport::read_text(program), kOld);
  // download, then install, as two steps.
  serve_package(pkg, "/pkg/gone");
  EXPECT_EQ(p->invoke("plugin:updater|download", {{"rid", update["rid"]}})["ok"], true);
  EXPECT_EQ(testsupport::read_text(program), kOld) << "downloading installs nothing";
  EXPECT_EQ(p->invoke("plugin:updater|install", {{"rid", update["rid"]}})["ok"], true);
  EXPECT_EQ(testsupport::read_text(program), pkg);
}

// Behind a proxy, what the proxy answers itself is told as the proxy's; the release server's
// own answer comes through the tunnel as the server's.
TEST_F(UpdaterBridge, BehindAProxyItsOwnAnswersAreNamedAsItsOwn) {
  testsupport::PeerBehindProxy releases(503);
  testsupport::WebProxy proxy;
  proxy.require("firm", "s3cret");
  const std::string name = "127.0.0.1:" + std::to_string(proxy.port());
  const std::pair<std::string, std::string> cases[] = {
      {proxy.url("firm:s3cret"), "failed to check for updates: the release server answered status 503"},
      {proxy.url(), "failed to check for updates: error sending request: the proxy " + name +
                        " answered 407 Proxy Authentication Required"},
  };
  for (const auto& [proxy_url, error] : cases) {
    start_program({{"https_proxy", proxy_url}, {"QUORVANE_TEST_UPDATER_ENDPOINT", releases.origin() + "/latest.json"}});
    auto r = p->invoke("plugin:updater|check");
    EXPECT_EQ(r["error"], error) << r;
  }
}

// A package that no longer passes its check at install is deleted, not kept for another try.
TEST_F(UpdaterBridge, APackageFailingAtInstallIsDeleted) {
  const std::string pkg = "\x7f" "ELF version 0.7.11";
  publish("0.7.11", sign(root.path(), pkg, keys, false));
  serve_package(pkg);
  auto update = p->invoke("plugin:updater|check")["value"];
  ASSERT_TRUE(update.is_object()) << update;
  ASSERT_EQ(p->invoke("plugin:updater|download", {{"rid", update["rid"]}})["ok"], true);
  ASSERT_TRUE(fs::exists(updates_dir()));
  for (const auto& entry : fs::directory_iterator(updates_dir())) {
    std::string bytes = testsupport::read_text(entry.path());
    bytes.back() ^= 1;
    testsupport::write_text(entry.path(), bytes);
  }
  EXPECT_EQ(p->invoke("plugin:updater|install", {{"rid", update["rid"]}})["error"],
            "the update's signature is not valid: the signature does not match the package");
  EXPECT_EQ(testsupport::read_text(program), kOld);
  EXPECT_TRUE(fs::is_empty(updates_dir()));
  EXPECT_EQ(p->invoke("plugin:updater|install", {{"rid", update["rid"]}})["error"],
            "failed to install the update: it has not been downloaded");
}

// A package served by a peer that sends its head and then trickles: a release server that a
// download cannot end on.
std::string package_head(std::uint64_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n\x7f" "ELF";
}

// Every download ends, by its speed floor or by its whole bound, and a package declared
// larger than the limit is refused at its head, before anything is written.
TEST_F(UpdaterBridge, DownloadsEndWithinTheirBounds) {
  const std::string sig = sign(root.path(), "\x7f" "ELF x", keys, false);
  struct Case {
    const char* what;
    std::uint64_t declared;
    std::size_t bytes_per_sec;
    std::string error;  // the start of it
  };
  const Case cases[] = {
      // 20 B/s: a 2 MiB package would take 29 hours.
      {"a trickle under the speed floor", 2u << 20, 20,
       "failed to download the update: error sending request: Operation too slow"},
      // 4000 B/s is well over the floor, yet 20 kB would take 5 s against a bound of 1.6 s.
      {"over the floor, past the whole bound", 20'000, 4000,
       "failed to download the update: the download took longer than 1 s, its bound for a package of 20000 bytes"},
      {"declared larger than the limit", std::uint64_t{1} << 30, 2000,
       "failed to download the update: the package is larger than 536870912 bytes"},
  };
  // A floor judged over 3 s, and a whole bound of 1 s plus the size's share.
  start_program({{"QUORVANE_TEST_UPDATER_FLOOR_WINDOW_MS", "3000"}, {"QUORVANE_TEST_UPDATER_TOTAL_BASE_MS", "1000"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TricklePeer peer(package_head(c.declared), c.bytes_per_sec);
    // The manifest names the trickling peer as the package's server.
    server.route("/releases/latest.json",
                 PeerReply{.body = Json{{"version", "0.7.11"},
                                        {"platforms", {{target_name(), {{"url", "https://" + peer.host() + "/quorvane"},
                                                                         {"signature", sig}}}}}}
                                       .dump()});
    auto update = p->invoke("plugin:updater|check")["value"];
    ASSERT_TRUE(update.is_object()) << update;
    auto r = p->invoke("plugin:updater|download", {{"rid", update["rid"]}});
    ASSERT_EQ(r["ok"], false) << r;
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error)) << r["error"];
    EXPECT_TRUE(updates_files().empty()) << "nothing is left of the download";
    EXPECT_EQ(testsupport::read_text(program), kOld);
  }
}

// The speed floor holds over each whole window: a server that sends a burst now and then,
// each burst ahead of the floor for a moment, yet less than the floor asks of the window,
// is given up at the window's end, not at the whole bound.
TEST_F(UpdaterBridge, BurstsUnderTheFloorEndAtTheWindow) {
  const std::string sig = sign(root.path(), "\x7f" "ELF x", keys, false);
  // 6 KiB every 7 s (878 bytes a second) against a floor of 1,024 a second over 8 s; the
  // whole bound of a 2 MiB package is over a minute.
  testsupport::TricklePeer peer(package_head(2u << 20), 878, std::chrono::milliseconds(7000));
  start_program({{"QUORVANE_TEST_UPDATER_FLOOR_WINDOW_MS", "8000"}, {"QUORVANE_TEST_UPDATER_TOTAL_BASE_MS", "1000"}});
  server.route("/releases/latest.json",
               PeerReply{.body = Json{{"version", "0.7.11"},
                                      {"url", "https://" + peer.host() + "/quorvane"},
                                      {"signature", sig}}
                                     .dump()});
  auto update = p->invoke("plugin:updater|check")["value"];
  ASSERT_TRUE(update.is_object()) << update;
  auto r = p->invoke("plugin:updater|download", {{"rid", update["rid"]}}, std::chrono::seconds(120));
  ASSERT_EQ(r["ok"], false) << r;
  EXPECT_EQ(r["error"],
            "failed to download the update: error sending request: Operation too slow. Less than 1024 bytes/sec "
            "transferred the last 8 seconds");
  EXPECT_GT(peer.trickled(), 0u) << "a burst arrived before the end";
  EXPECT_TRUE(updates_files().empty());
}

// A download cut off by a kill leaves its part behind; the next start clears it.
TEST_F(UpdaterBridge, AKilledDownloadLeavesNothingAfterTheNextStart) {
  const std::string sig = sign(root.path(), "\x7f" "ELF x", keys, false);
  testsupport::TricklePeer peer(package_head(2u << 20), 2000);
  server.route("/releases/latest.json",
               PeerReply{.body = Json{{"version", "0.7.11"},
                                      {"url", "https://" + peer.host() + "/quorvane"},
                                      {"signature", sig}}
                                     .dump()});
  auto update = p->invoke("plugin:updater|check")["value"];
  ASSERT_TRUE(update.is_object()) << update;
  send_invoke("plugin:updater|download", {{"rid", update["rid"]}});
  ASSERT_TRUE(testsupport::eventually([&] {
    for (const auto& name : updates_files())
      if (name.ends_with(".part") && fs::file_size(updates_dir() / name) > 0) return true;
    return false;
  })) << "the download is under way";
  ::kill(p->pid(), SIGKILL);
  ASSERT_TRUE(p->wait_exit());
  ASSERT_FALSE(updates_files().empty());
  start_program();
  EXPECT_TRUE(updates_files().empty()) << "the part no update needs is gone";
}

// An install cut off by a kill, once the new program is written beside the old one and before
// it replaces it, leaves that file; the next start removes it, keeps the old program, and the
// package already downloaded is taken again without a second download.
TEST_F(UpdaterBridge, AnInstallCutOffLeavesNothingBesideTheProgram) {
  const std::string pkg = "\x7f" "ELF version 0.7.11";
  publish("0.7.11", sign(root.path(), pkg, keys, false));
  serve_package(pkg);
  const fs::path steps = root.path() / "steps";
  testsupport::write_text(steps, "");
  start_program({{"QUORVANE_TEST_STEPS", steps.string()}, {"QUORVANE_TEST_KILL_AT_STEP", "1"}});
  auto beside = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(program.parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto update = p->invoke("plugin:updater|check")["value"];
  ASSERT_TRUE(update.is_object()) << update;
  send_invoke("plugin:updater|download_and_install", {{"rid", update["rid"]}});
  ASSERT_TRUE(p->wait_exit()) << "the install was cut off";
  ASSERT_GT(beside().size(), 1u) << "the new program was written beside the old one";
  ASSERT_EQ(testsupport::read_text(program), kOld);

  start_program();
  EXPECT_EQ(beside(), std::vector<std::string>{"quorvane"});
  EXPECT_EQ(testsupport::read_text(program), kOld);
  update = p->invoke("plugin:updater|check")["value"];
  ASSERT_TRUE(update.is_object()) << update;
  ASSERT_EQ(p->invoke("plugin:updater|download_and_install", {{"rid", update["rid"]}})["ok"], true);
  EXPECT_EQ(testsupport::read_text(program), pkg);
  EXPECT_EQ(server.requests_to("/pkg/quorvane").size(), 1u) << "the whole, signed package was kept";
  EXPECT_TRUE(updates_files().empty());
}

// Standard input closing ends the program at once, even with a download waiting on a
// server that says nothing: the download answers that the program is ending, and its part
// goes with it.
TEST_F(UpdaterBridge, AnExitDoesNotWaitForADownload) {
  const std::string sig = sign(root.path(), "\x7f" "ELF x", keys, false);
  testsupport::SilentPeer silent;
  server.route("/releases/latest.json",
               PeerReply{.body = Json{{"version", "0.7.11"},
                                      {"url", "https://" + silent.host() + "/quorvane"},
                                      {"signature", sig}}
                                     .dump()});
  auto update = p->invoke("plugin:updater|check")["value"];
  ASSERT_TRUE(update.is_object()) << update;
  const int id = send_invoke("plugin:updater|download", {{"rid", update["rid"]}});
  ASSERT_TRUE(silent.wait_connections(1));
  p->close_stdin();
  auto reply = reply_to(id);
  ASSERT_TRUE(reply) << "the download answered before the program ended";
  EXPECT_EQ((*reply)["error"], "failed to download the update: the program is ending");
  EXPECT_EQ(p->wait_exit(), 0);
  EXPECT_TRUE(updates_files().empty());
  silent.release();
}

// Checking and downloading one release again and again keeps one copy of it.
TEST_F(UpdaterBridge, OneCopyPerRelease) {
  const std::string pkg = "\x7f" "ELF version 0.7.11";
  publish("0.7.11", sign(root.path(), pkg, keys, true));
  serve_package(pkg);
  Json last;
  for (int i = 0; i < 3; ++i) {
    last = p->invoke("plugin:updater|check")["value"];
    ASSERT_TRUE(last.is_object()) << last;
    ASSERT_EQ(p->invoke("plugin:updater|download", {{"rid", last["rid"]}})["ok"], true);
  }
  EXPECT_EQ(updates_files().size(), 1u) << ::testing::PrintToString(updates_files());
  ASSERT_EQ(p->invoke("plugin:updater|install", {{"rid", last["rid"]}})["ok"], true);
  EXPECT_EQ(testsupport::read_text(program), pkg);
}

// The caller's headers (an API key) go to the configured origin only: a redirect to another
// host takes the request there without them.
TEST_F(UpdaterBridge, CheckHeadersStayWithTheConfiguredOrigin) {
  const std::string sig = sign(root.path(), "\x7f" "ELF x", keys, false);
  const std::string manifest =
      Json{{"version", "0.7.11"}, {"url", server.url("/pkg/quorvane")}, {"signature", sig}}.dump();
  testsupport::GraphServer elsewhere;
  elsewhere.set_handler([&](const testsupport::RecordedRequest&) { return PeerReply{.body = manifest}; });
  const std::string other_host = "https://localhost:" + std::to_string(elsewhere.port()) + "/m.json";
  struct Case {
    const char* what;
    std::string location;
    bool key_at_the_end;
  };
  const Case cases[] = {
      {"redirect within the origin", "/releases/moved.json", true},
      {"redirect to another host", other_host, false},
  };
  server.route("/releases/moved.json", PeerReply{.body = manifest});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.route("/releases/latest.json",
                 PeerReply{.status = 302, .body = "", .headers = {{"Location", c.location}}});
    auto r = p->invoke("plugin:updater|check", {{"headers", {{"X-Api-Key", "secret-key"}, {"X-Channel", "beta"}}}});
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["value"]["version"], "0.7.11");
  }
  auto first = server.requests_to("/releases/latest.json");
  ASSERT_EQ(first.size(), 2u);
  for (const auto& req : first) EXPECT_EQ(req.header("X-Api-Key"), "secret-key") << "the configured origin has it";
  auto moved = server.requests_to("/releases/moved.json");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].header("X-Api-Key"), "secret-key");
  auto away = elsewhere.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].header("X-Api-Key"), std::nullopt) << "another host never gets the key";
  EXPECT_EQ(away[0].header("X-Channel"), std::nullopt);
}

namespace {
// The most memory the process has held, in KiB (VmHWM: its resident peak, mapped files
// included).
long peak_kib(int pid) {
  std::istringstream in(testsupport::read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
}  // namespace

// A legacy signature covers the whole package, yet checking and installing it never holds
// the package in memory twice: the peak grows by about one package, not two or three.
TEST_F(UpdaterBridge, ALegacySignedPackageIsCheckedAndInstalledFromOneCopy) {
#if QUORVANE_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the peak says nothing here";
#endif
  constexpr std::size_t kSize = 48u << 20;
  std::string pkg = "\x7f" "ELF";
  pkg.resize(kSize);
  for (std::size_t i = 4; i < pkg.size(); i += 4096) pkg[i] = static_cast<char>(i >> 12);
  publish("0.7.11", sign(root.path(), pkg, keys, true));
  serve_package(pkg);
  auto update = p->invoke("plugin:updater|check")["value"];
  ASSERT_TRUE(update.is_object()) << update;
  const long before = peak_kib(p->pid());
  ASSERT_GT(before, 0);
  auto r = p->invoke("plugin:updater|download_and_install", {{"rid", update["rid"]}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(fs::file_size(program), kSize);
  const long grown = peak_kib(p->pid()) - before;
  EXPECT_LT(grown, static_cast<long>(kSize / 1024 * 3 / 2)) << "the peak grew by " << grown << " KiB";
}

}  // namespace updater_bridge_test
