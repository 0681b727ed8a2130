// The upload service through the real program against an HTTPS peer of the test's own on
// 127.0.0.1: files sent and saved, progress keyed by the caller's id, and the refusals.
#include "support/bridge_process.hpp"
#include "support/graph_server.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>

namespace upload_bridge_test {

using namespace quorvane;
using namespace std::chrono_literals;

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;
using testsupport::PeerReply;
namespace fs = std::filesystem;

class UploadBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::trusted_test_ca();
    data = root.path() / "home/.local/share/tech.tessary.quorvane";
    fs::create_directories(data);
    start();
  }
  void start(const std::map<std::string, std::string>& env = {}) {
    p.reset();
    BridgeProcess::Options o;
    o.env = testsupport::isolated_env(root.path());
    for (const auto& [k, v] : env) o.env[k] = v;
    p = std::make_unique<BridgeProcess>(o);
    ASSERT_TRUE(p->wait_ready());
  }
  testsupport::TempDir root;
  testsupport::GraphServer server;
  fs::path data;
  std::unique_ptr<BridgeProcess> p;
};

std::string big(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}
}  // namespace

TEST_F(UploadBridge, SendsAndSavesFilesWithProgress) {
  const std::string content = big(300'000);
  testsupport::write_text(data / "peca.pdf", content);
  server.set_handler([&](const testsupport::RecordedRequest& r) {
    if (r.path == "/files/recibo.pdf") return PeerReply{.body = content, .content_type = "application/pdf"};
    if (r.path == "/up") return PeerReply{.status = 201, .body = "{\"stored\":true}"};
    return PeerReply{.status = 404, .body = "gone"};
  });
  struct Case {
    std::string method;  // empty: the default (POST)
    std::string expected_method;
  };
  for (const Case& c : {Case{"", "POST"}, Case{"PUT", "PUT"}}) {
    Json body = {{"id", 7}, {"url", server.origin() + "/up"}, {"filePath", (data / "peca.pdf").string()},
                 {"headers", {{"Authorization", "Bearer t0k"}}}};
    if (!c.method.empty()) body["method"] = c.method;
    auto r = p->invoke("plugin:upload|upload", body);
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["value"], "{\"stored\":true}");
    auto req = server.requests_to("/up").back();
    EXPECT_EQ(req.method, c.expected_method);
    EXPECT_EQ(req.body, content);
    EXPECT_EQ(req.header("Authorization"), "Bearer t0k");
  }
  auto ups = p->events("upload://upload-progress");
  ASSERT_FALSE(ups.empty());
  EXPECT_EQ(ups.back()["id"], 7);
  EXPECT_EQ(ups.back()["progressTotal"], content.size());
  EXPECT_EQ(ups.back()["total"], content.size());

  // A download replaces the target only once it is complete.
  testsupport::write_text(data / "recibo.pdf", "old");
  auto d = p->invoke("plugin:upload|download", {{"id", "dl-1"}, {"url", server.origin() + "/files/recibo.pdf"},
                                                {"filePath", (data / "recibo.pdf").string()}});
  ASSERT_EQ(d["ok"], true) << d;
  EXPECT_EQ(testsupport::read_text(data / "recibo.pdf"), content);
  EXPECT_EQ(fs::status(data / "recibo.pdf").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto downs = p->events("upload://download-progress");
  ASSERT_FALSE(downs.empty());
  std::uint64_t sum = 0;
  for (const auto& e : downs) {
    EXPECT_EQ(e["id"], "dl-1");
    sum += e["progress"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, content.size()) << "the pieces add up to the whole";
  // A failed download leaves the old file and no partial one.
  auto gone = p->invoke("plugin:upload|download", {{"id", 2}, {"url", server.origin() + "/files/missing"},
                                                   {"filePath", (data / "recibo.pdf").string()}});
  EXPECT_EQ(gone["error"], "failed to download " + server.origin() + "/files/missing: request failed with status 404");
  EXPECT_EQ(testsupport::read_text(data / "recibo.pdf"), content);
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(data)) ++files;
  EXPECT_EQ(files, 2u) << "no partial download left";
}

TEST_F(UploadBridge, Refusals) {
  testsupport::write_text(data / "a.txt", "a");
  testsupport::write_text(root.path() / "home/secret.txt", "s");
  const std::string https = server.origin() + "/up";
  server.set_handler([](const testsupport::RecordedRequest&) { return PeerReply{.status = 500, .body = "down"}; });
  struct Case {
    std::string cmd;
    Json body;
    std::string error;
  };
  const std::string a = (data / "a.txt").string();
  const std::string secret = (root.path() / "home/secret.txt").string();
  const Case cases[] = {
      {"upload", {{"id", 1}, {"url", "http://127.0.0.1:1/up"}, {"filePath", a}}, "only https URLs may be used: http://127.0.0.1:1/up"},
      {"download", {{"id", 1}, {"url", "ftp://x/y"}, {"filePath", a}}, "only https URLs may be used: ftp://x/y"},
      {"upload", {{"id", 1}, {"url", https}, {"filePath", secret}}, "forbidden path: " + secret},
      {"download", {{"id", 1}, {"url", https}, {"filePath", "/etc/x"}}, "forbidden path: /etc/x"},
      {"upload", {{"id", 1}, {"url", https}, {"filePath", (data / "none.txt").string()}},
       "failed to upload " + (data / "none.txt").string() + ": No such file or directory (os error 2)"},
      {"upload", {{"id", 1}, {"url", https}, {"filePath", a}}, "failed to upload " + a + ": request failed with status 500: down"},
      {"upload", {{"id", 1}, {"url", https}, {"filePath", a}, {"method", "DELETE"}},
       "invalid args `method` for command `upload`: expected \"POST\" or \"PUT\""},
      {"upload", {{"id", 1}, {"url", https}, {"filePath", a}, {"headers", {{"X", "a\r\nB: c"}}}},
       "invalid args `headers` for command `upload`: expected a map of texts or a list of [name, value] pairs"},
      {"upload", {{"url", https}, {"filePath", a}}, "invalid args `id` for command `upload`: command upload missing required key id"},
      {"download", {{"id", 1}, {"filePath", a}}, "invalid args `url` for command `download`: command download missing required key url"},
  };
  for (const auto& c : cases) EXPECT_EQ(p->invoke("plugin:upload|" + c.cmd, c.body)["error"], c.error) << c.cmd << c.body;
  EXPECT_EQ(testsupport::read_text(data / "a.txt"), "a");
}

TEST_F(UploadBridge, AFifoIsRefusedWithoutWaitingForAWriter) {
  const fs::path fifo = data / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = p->invoke("plugin:upload|upload", {{"id", 1}, {"url", server.origin() + "/up"}, {"filePath", fifo.string()}});
  EXPECT_EQ(r["error"], "failed to upload " + fifo.string() + ": not a regular file");
  EXPECT_TRUE(server.requests_to("/up").empty());
  // Nothing was held meanwhile: a file of the same folder goes up as usual.
  testsupport::write_text(data / "a.txt", "a");
  server.set_handler([](const testsupport::RecordedRequest&) { return PeerReply{.status = 201, .body = "ok"}; });
  EXPECT_EQ(p->invoke("plugin:upload|upload",
                      {{"id", 2}, {"url", server.origin() + "/up"}, {"filePath", (data / "a.txt").string()}})["value"],
            "ok");
}

TEST_F(UploadBridge, ADownloadNeverWritesBesideAnApplicationFolder) {
  // What lies beside the data folder while a request is served: a temporary file there
  // would be outside every scope, and left behind if the program died.
  const fs::path parent = data.parent_path();
  std::vector<std::string> beside_the_folder, beside_the_file;
  auto names = [](const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  };
  server.set_handler([&](const testsupport::RecordedRequest&) {
    beside_the_folder = names(parent);
    beside_the_file = names(data);
    return PeerReply{.body = "novo"};
  });
  const std::string folder = data.string();
  auto r = p->invoke("plugin:upload|download", {{"id", 1}, {"url", server.origin() + "/f"}, {"filePath", folder}});
  EXPECT_EQ(r["error"], "failed to download " + server.origin() + "/f: " + folder + " is a folder");
  EXPECT_TRUE(server.requests_to("/f").empty()) << "refused before any transfer";
  EXPECT_EQ(names(parent), std::vector<std::string>{data.filename().string()});
  EXPECT_TRUE(fs::is_directory(data));

  // A file's temporary copy lives in the file's own folder.
  auto ok = p->invoke("plugin:upload|download",
                      {{"id", 2}, {"url", server.origin() + "/f"}, {"filePath", (data / "novo.pdf").string()}});
  ASSERT_EQ(ok["ok"], true) << ok;
  EXPECT_EQ(beside_the_folder, std::vector<std::string>{data.filename().string()});
  ASSERT_EQ(beside_the_file.size(), 1u);
  EXPECT_TRUE(beside_the_file[0].starts_with(".novo.pdf.part")) << beside_the_file[0];
  EXPECT_EQ(testsupport::read_text(data / "novo.pdf"), "novo");
}

// A page's transfers have a lane of their own, a few in flight and a bounded queue behind
// them: however many trickle from a slow server, a transfer beyond the queue is refused at
// once, and the walks of paths, a loaded store and the court portal's commands still answer.
TEST_F(UploadBridge, TricklingTransfersHoldOnlyTheirOwnLane) {
  // A byte every 200 ms: each download is under way for the whole test.
  server.set_handler([](const testsupport::RecordedRequest&) {
    return PeerReply{.body = std::string(4096, 'x'), .content_type = "application/octet-stream", .byte_every = 200ms};
  });
  testsupport::write_text(data / "plain.txt", "plain");
  const Json store = p->invoke("plugin:store|load", {{"path", "settings.json"}});
  ASSERT_EQ(store["ok"], true) << store;
  ASSERT_EQ(p->invoke("plugin:store|set", {{"rid", store["value"]}, {"key", "tema"}, {"value", "claro"}})["ok"], true);

  constexpr int kCalls = 512, kFirst = 100'000;
  auto url_of = [&](int i) { return server.origin() + "/files/" + std::to_string(i); };
  for (int i = 0; i < kCalls; ++i)
    p->send(Json{{"type", "invoke"}, {"id", kFirst + i}, {"cmd", "plugin:upload|download"},
                 {"body", {{"id", i}, {"url", url_of(i)}, {"filePath", (data / ("f" + std::to_string(i) + ".bin")).string()}}}});
  // All but those under way and those waiting their turn are answered at once, refused.
  constexpr int kUnderWayOrWaiting = 4 + 64;
  std::vector<Json> answered;
  ASSERT_TRUE(testsupport::eventually([&] {
    while (auto r = p->wait_for([](const Json& j) {
             return j.value("type", "") == "reply" && j.value("id", 0) >= kFirst && j.value("id", 0) < kFirst + kCalls;
           }, 0ms))
      answered.push_back(*r);
    return answered.size() >= static_cast<std::size_t>(kCalls - kUnderWayOrWaiting);
  })) << answered.size() << " answered";
  for (const auto& r : answered)
    EXPECT_EQ(r["error"], "failed to download " + url_of(r["id"].get<int>() - kFirst) +
                              ": too many transfers: a page runs at most 4 at once and 64 more wait their turn; wait for one to end");

  struct Probe {
    const char* cmd;
    Json body;
    Json value;  // null: any answer (the portal's status has no keyring to read here)
  } probes[] = {
      {"plugin:fs|exists", {{"path", (data / "plain.txt").string()}}, true},
      {"plugin:store|get", {{"rid", store["value"]}, {"key", "tema"}}, "claro"},
      {"citius_get_status", Json::object(), nullptr},
  };
  for (const auto& probe : probes) {
    const auto sent = std::chrono::steady_clock::now();
    const Json r = p->invoke(probe.cmd, probe.body, 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s) << probe.cmd;
    ASSERT_NE(r.value("error", ""), "<no reply: time-out>") << probe.cmd;
    if (!probe.value.is_null()) {
      EXPECT_EQ(r["value"], probe.value) << probe.cmd << " " << r;
    }
  }
  // The server gone, those under way fail and those that waited run in turn: each is answered.
  server.stop();
  for (std::size_t n = answered.size(); n < static_cast<std::size_t>(kCalls); ++n)
    ASSERT_TRUE(p->wait_for([](const Json& j) {
      return j.value("type", "") == "reply" && j.value("id", 0) >= kFirst && j.value("id", 0) < kFirst + kCalls;
    })) << n << " answered";
}

// A download has a size bound: a file that says it is larger is refused on the answer's head,
// one that sends more without saying so is cut off there; either way the target stays as it
// was and nothing partial is left. One at the bound is saved whole.
TEST_F(UploadBridge, ADownloadPastTheSizeBoundIsRefusedAndLeavesTheTarget) {
  start({{"QUORVANE_TEST_DOWNLOAD_BOUND_BYTES", "1000"}});
  struct Case {
    std::size_t size;
    bool chunked;
    bool saved;
  } cases[] = {{1001, false, false}, {1001, true, false}, {5000, true, false}, {1000, false, true}, {1000, true, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " with its length"));
    const std::string content = big(c.size), path = "/f" + std::to_string(++n);
    server.set_handler([&](const testsupport::RecordedRequest&) {
      return PeerReply{.body = content, .content_type = "application/octet-stream", .chunked = c.chunked};
    });
    const fs::path target = data / "alvo.bin";
    testsupport::write_text(target, "old");
    const Json r = p->invoke("plugin:upload|download", {{"id", n}, {"url", server.origin() + path}, {"filePath", target.string()}});
    if (c.saved) {
      EXPECT_EQ(r["ok"], true) << r;
      EXPECT_EQ(testsupport::read_text(target), content);
    } else {
      EXPECT_EQ(r["error"], "failed to download " + server.origin() + path + ": the file is larger than 1000 bytes");
      EXPECT_EQ(testsupport::read_text(target), "old");
    }
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(data)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"alvo.bin"}) << "a partial download was left";
  }
}

}  // namespace upload_bridge_test
