// Hostile and unusual input on the JSON-lines bridge and the window's channel: deep, wide
// and out-of-range values, labels that are not text, calls cut off by the end of input.
#include "shell/bridge/jsonl_line.hpp"
#include "shell/bridge/webkit.hpp"
#include "shell/bridge/channel_json.hpp"
#include "support/bridge_process.hpp"
#include "support/silent_peer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bridge_input_test {

using namespace quorvane;

namespace {
using shell::BridgeLine;
using shell::read_bridge_line;
using testsupport::BridgeProcess;
using testsupport::Json;

std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

BridgeProcess::Options options(const testsupport::TempDir& root) {
  BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root.path());
  return o;
}

TEST(BridgeLines, RefusedLinesKeepTheirIdWhereverItStands) {
  struct Case {
    std::string line;
    std::string error;
    Json id;  // null: no id can be read, so an error line answers
  } cases[] = {
      // 100,000 levels, as a body and as a member nobody reads.
      {R"({"type":"invoke","id":7,"cmd":"email_sync","body":)" + deep(100000) + "}",
       "malformed line: nesting deeper than 256 levels", 7},
      {R"({"type":"invoke","cmd":"email_sync","x":)" + deep(300) + R"(,"id":"late"})",
       "malformed line: nesting deeper than 256 levels", "late"},
      // A number beyond the floating-point range, before and after the id.
      {R"({"type":"invoke","id":9,"cmd":"email_set_interval","body":{"accountId":"a","seconds":1e400}})",
       "malformed line: not a JSON object", 9},
      {R"({"type":"invoke","cmd":"email_set_interval","body":{"seconds":-1e999},"id":{"n":[1,2]}})",
       "malformed line: not a JSON object", Json{{"n", {1, 2}}}},
      {R"({"type":"invoke","id":3,"id":4,"cmd":"x"})", "malformed line: duplicate key `id`", nullptr},
      {R"({"type":"invoke","id":5,"cmd":"x","body":{"a":1,"a":2}})", "malformed line: duplicate key `a`", 5},
      // Truncated text: the id before the cut still counts.
      {R"({"type":"invoke","id":11,"cmd":"email_sync","body":{"accountId":"a)", "malformed line: not a JSON object",
       11},
      {R"({"type":"close","id":12,"window":)" + deep(300) + "}", "malformed line: nesting deeper than 256 levels",
       nullptr},
      {"not json", "malformed line: not a JSON object", nullptr},
      // Labels and the page address must be text when given.
      {R"({"type":"invoke","id":13,"cmd":"email_list_accounts","window":null})",
       "malformed line: \"window\" must be a string", 13},
      {R"({"type":"invoke","id":14,"cmd":"email_list_accounts","window":1})",
       "malformed line: \"window\" must be a string", 14},
      {R"({"type":"invoke","id":15,"cmd":"email_list_accounts","webview":false})",
       "malformed line: \"webview\" must be a string", 15},
      {R"({"type":"invoke","id":16,"cmd":"email_list_accounts","url":["https://app.quorvane.pt/"]})",
       "malformed line: \"url\" must be a string", 16},
      {R"({"type":"close","window":null})", "malformed line: \"window\" must be a string", nullptr},
      // A body of bytes must be base64 text.
      {R"({"type":"invoke","id":17,"cmd":"x","bodyBase64":[1,2]})", "malformed line: \"bodyBase64\" must be a string",
       17},
      {R"({"type":"invoke","id":18,"cmd":"x","bodyBase64":"@@","body":{}})",
       "malformed line: \"bodyBase64\" is not base64", 18},
  };
  for (const auto& c : cases) {
    BridgeLine line = read_bridge_line(c.line);
    EXPECT_EQ(line.kind, BridgeLine::Kind::Refused) << c.line.substr(0, 120);
    EXPECT_EQ(line.error, c.error) << c.line.substr(0, 120);
    EXPECT_EQ(line.has_id, !c.id.is_null()) << c.line.substr(0, 120);
    if (line.has_id) {
      EXPECT_EQ(line.id, c.id) << c.line.substr(0, 120);
    }
  }
  // A line cut for its length is refused with the id found in its beginning.
  BridgeLine cut = read_bridge_line(R"({"type":"invoke","id":21,"cmd":"x","body":[0,0,0)", true);
  EXPECT_EQ(cut.error, "malformed line: longer than 67108864 bytes");
  EXPECT_EQ(cut.id, 21);
}

TEST(BridgeLines, AWideObjectCostsLinearTime) {
  // 400,000 members: the ordered object's own insertion searched every key first, which
  // took minutes for this line; it is read in one pass now.
  std::string body = "{";
  for (int i = 0; i < 400000; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  body += ",\"accountId\":\"a\"}";
  BridgeLine line = read_bridge_line(R"({"type":"invoke","id":1,"cmd":"email_sync","body":)" + body + "}");
  ASSERT_EQ(line.kind, BridgeLine::Kind::Invoke);
  EXPECT_EQ(line.body.value().size(), 400001u);
  EXPECT_EQ(line.body.value()["k399999"], 399999);
}

TEST(BridgeProgram, HostileLinesAreAnsweredAndTheProgramGoesOn) {
  testsupport::TempDir root;
  BridgeProcess p(options(root));
  ASSERT_TRUE(p.wait_ready());
  auto reply_to = [&](const Json& id) {
    return p.wait_for([id](const Json& j) { return j.value("type", "") == "reply" && j["id"] == id; });
  };
  // Deep, from the front end and from a refused page (read before the access check).
  p.send_raw(R"({"type":"invoke","id":1,"cmd":"email_sync","body":)" + deep(100000) + "}");
  p.send_raw(R"({"type":"invoke","id":2,"cmd":"email_sync","url":"https://evil.example/","body":)" + deep(100000) +
             "}");
  for (int id : {1, 2}) {
    auto r = reply_to(id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ((*r)["ok"], false);
    EXPECT_EQ((*r)["error"], "malformed line: nesting deeper than 256 levels");
  }
  // Out of range: answered under its id.
  p.send_raw(R"({"type":"invoke","cmd":"email_set_interval","body":{"accountId":"a","seconds":1e400},"id":3})");
  auto range = reply_to(3);
  ASSERT_TRUE(range);
  EXPECT_EQ((*range)["ok"], false);
  // A window label that is not text is not taken for `main`.
  auto null_window = p.invoke("desktop_sync_enabled", Json{{"origin", "https://files.quorvane.pt"}},
                              std::chrono::seconds(30), Json{{"window", nullptr}});
  EXPECT_EQ(null_window["ok"], false);
  EXPECT_EQ(null_window["error"], "malformed line: \"window\" must be a string");
  // Still serving.
  auto fine = p.invoke("desktop_sync_enabled", Json{{"origin", "https://files.quorvane.pt"}});
  EXPECT_EQ(fine["value"], true);
}

TEST(BridgeProgram, CallsReadBeforeTheEndOfInputAreAnswered) {
  // A peer that takes the connection and says nothing until the test lets it go: the
  // probe is still waiting when input ends.
  testsupport::SilentPeer peer;
  testsupport::TempDir root;
  BridgeProcess p(options(root));
  ASSERT_TRUE(p.wait_ready());
  p.send(Json{{"type", "invoke"},
              {"id", "probe"},
              {"cmd", "email_probe_imap"},
              {"body", {{"address", "a@b.example"}, {"host", peer.host()}, {"username", "u"}, {"password", "p"}}}});
  p.send(Json{{"type", "invoke"}, {"id", "list"}, {"cmd", "email_list_accounts"}, {"body", Json::object()}});
  ASSERT_TRUE(peer.wait_connections(1));
  p.close_stdin();
  peer.release();
  ASSERT_EQ(p.wait_exit(std::chrono::seconds(60)), 0);
  int replies = 0;
  for (const auto& line : p.lines())
    if (line.value("type", "") == "reply") {
      ++replies;
      const bool expected_ok = line["id"] == "list";
      EXPECT_EQ(line["ok"], expected_ok) << line.dump();
    }
  EXPECT_EQ(replies, 2);
}

constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(PageChannelLimits, DeepAndBrokenMessagesOfThisLaunchAreRefusedWithTheirId) {
  const std::string head = std::string("{\"key\":\"") + kKey + "\",\"id\":";
  auto deep_call = shell::parse_page_message(head + "4,\"cmd\":\"email_sync\",\"body\":" + deep(100000) + "}", kKey);
  ASSERT_TRUE(deep_call);
  EXPECT_EQ(deep_call->id, 4u);
  EXPECT_EQ(deep_call->refusal, "malformed call: nesting deeper than 256 levels");
  auto range = shell::parse_page_message(head + "5,\"cmd\":\"x\",\"body\":{\"n\":1e400}}", kKey);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->id, 5u);
  EXPECT_EQ(range->refusal, "malformed call: not a JSON object");
  // Without the key at its head a message is dropped before it is read at all, even
  // when the key stands further on.
  EXPECT_FALSE(shell::parse_page_message("{\"id\":1,\"cmd\":\"x\",\"key\":\"" + std::string(kKey) + "\"}", kKey));
  EXPECT_FALSE(shell::parse_page_message("{\"body\":" + deep(100000) + ",\"key\":\"" + kKey + "\"}", kKey));
  // A broken message whose id cannot be read gets no answer.
  EXPECT_FALSE(shell::parse_page_message(head + "1e400,\"cmd\":\"x\"}", kKey));
}

}  // namespace

}  // namespace bridge_input_test
