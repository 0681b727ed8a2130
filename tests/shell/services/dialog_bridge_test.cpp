// The dialog service through the real program: each dialog is a "prompt" line that the test
// answers as the user would.
#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace dialog_bridge_test {

using namespace quorvane;

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;

// Runs the program as a separate process whose environment is built from a temporary directory.
// root is declared before p, so the process object is destroyed first, while the directory still
// exists.
struct Harness {
  testsupport::TempDir root;
  std::unique_ptr<BridgeProcess> p;
  Harness() {
    BridgeProcess::Options o;
    o.env = testsupport::isolated_env(root.path());
    p = std::make_unique<BridgeProcess>(o);
    EXPECT_TRUE(p->wait_ready());
  }
  // Sends the call without waiting for its reply; returns its id.
  int start(const std::string& cmd, const Json& body) {
    // The id is sent first and incremented on return, so the caller gets the id that went out:
    // 1000 for the first call, 1001 for the second.
    p->send(Json{{"type", "invoke"}, {"id", next}, {"cmd", cmd}, {"body", body}});
    return next++;
  }
  // Two calls in a row must give two different prompts; the test with two open dialogs relies on
  // it. The result is empty if none comes.
  std::optional<Json> prompt() {
    return p->wait_for([](const Json& j) { return j.value("type", "") == "prompt"; }, std::chrono::seconds(60));
  }
  Json reply(int id) {
    // A line without an id counts as -1, which matches no call because ids start at 1000.
    auto r = p->wait_for([id](const Json& j) { return j.value("type", "") == "reply" && j.value("id", -1) == id; },
                         std::chrono::seconds(60));
    // A missing reply becomes an object with an error text, so the caller's comparison fails with
    // a readable message instead of reading an empty optional.
    return r ? *r : Json{{"error", "<no reply>"}};
  }
  int next = 1000;
};
}  // namespace

// Cancelling is a success with a null value, while an answer that is not an absolute path fails
// the call.
TEST(DialogBridge, SaveAnsweredByTheDriver) {
  Harness h;
  struct Case {
    const char* what;
    Json answer;    // the user's answer; absent member when "value" is discarded
    bool ok;
    Json expected;  // value, or error text
  };
  const Case cases[] = {
      {"a chosen path", "/home/ana/Documents/recibo.pdf", true, "/home/ana/Documents/recibo.pdf"},
      {"cancelled", nullptr, true, nullptr},
      {"a relative path is no answer", "recibo.pdf", false, "invalid answer to the save dialog"},
      {"a number is no answer", 7, false, "invalid answer to the save dialog"},
  };
  for (const auto& c : cases) {
    const int id = h.start("plugin:dialog|save",
                           {{"options", {{"defaultPath", "/home/ana/recibo.pdf"},
                                         {"filters", Json::array({{{"name", "PDF"}, {"extensions", {".pdf"}}}})}}}});
    auto prompt = h.prompt();
    ASSERT_TRUE(prompt) << c.what;
    EXPECT_EQ((*prompt)["service"], "dialog");
    EXPECT_EQ((*prompt)["command"], "save");
    EXPECT_EQ((*prompt)["args"]["defaultPath"], "/home/ana/recibo.pdf");
    // The call sent ".pdf" and the prompt shows "pdf": the leading dot is removed on the way.
    EXPECT_EQ((*prompt)["args"]["filters"][0]["extensions"], Json::array({"pdf"}));
    // The answer carries the prompt's own identifier, taken from the prompt line, and not the id
    // of the call.
    h.p->send(Json{{"type", "answer"}, {"prompt", (*prompt)["prompt"]}, {"value", c.answer}});
    auto r = h.reply(id);
    EXPECT_EQ(r["ok"], c.ok) << c.what << ": " << r;
    // A success is read from "value" and a refusal from "error".
    EXPECT_EQ(c.ok ? r["value"] : r["error"], c.expected) << c.what;
  }
}

TEST(DialogBridge, OpenPromptsDoNotHoldOtherCalls) {
  Harness h;
  // Two dialogs open at once, answered in the other order; calls in between are served.
  const int first = h.start("plugin:dialog|save", Json::object());
  const int second = h.start("plugin:dialog|save", {{"options", {{"title", "Exportar"}}}});
  // The first prompt is taken to belong to the first call, and the replies expected below depend
  // on that order.
  auto p1 = h.prompt();
  auto p2 = h.prompt();
  ASSERT_TRUE(p1 && p2);
  EXPECT_NE((*p1)["prompt"], (*p2)["prompt"]);
  // Both dialogs are still unanswered here, so this reply shows that an open prompt does not hold
  // up other calls.
  EXPECT_EQ(h.p->invoke("plugin:app|version")["value"], "0.7.10");
  h.p->send(Json{{"type", "answer"}, {"prompt", (*p2)["prompt"]}, {"value", "/tmp/b"}});
  EXPECT_EQ(h.reply(second)["value"], "/tmp/b");
  h.p->send(Json{{"type", "answer"}, {"prompt", (*p1)["prompt"]}, {"value", "/tmp/a"}});
  EXPECT_EQ(h.reply(first)["value"], "/tmp/a");
  // An answer for a prompt that is not open is an error line, and answers nothing.
  h.p->send(Json{{"type", "answer"}, {"prompt", (*p1)["prompt"]}, {"value", "/tmp/again"}});
  // The first prompt was closed by its earlier answer, so using it again gives an error line. The
  // text quotes the prompt as JSON: for a prompt 1 it would be "no prompt 1 is waiting".
  auto err = h.p->wait_for([](const Json& j) { return j.value("type", "") == "error"; }, std::chrono::seconds(60));
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["error"], "no prompt " + (*p1)["prompt"].dump() + " is waiting");
}

TEST(DialogBridge, EndOfInputCancelsOpenPrompts) {
  Harness h;
  const int id = h.start("plugin:dialog|save", Json::object());
  // Waiting for the prompt first makes sure the dialog is open when the input ends.
  ASSERT_TRUE(h.prompt());
  h.p->close_stdin();
  auto r = h.reply(id);
  // The call ends just as if the user had cancelled, and the process still writes this reply
  // before it exits with 0.
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["value"], nullptr);
  EXPECT_EQ(h.p->wait_exit(), 0);
}

TEST(DialogBridge, RefusalsShowNoPrompt) {
  Harness h;
  struct Case {
    std::string cmd;
    Json body;
    std::string error;
  };
  // The first three bodies fail the argument checks of save: options that are no map, an extension
  // with a slash, a title that is a number. The other four are refused by the access check,
  // whatever their body.
  const Case cases[] = {
      {"plugin:dialog|save", {{"options", "x"}}, "invalid args `options` for command `save`: invalid type, expected a map"},
      {"plugin:dialog|save",
       {{"options", {{"filters", Json::array({{{"name", "x"}, {"extensions", {"a/b"}}}})}}}},
       "invalid args `options` for command `save`: invalid filters, expected [{name, extensions}]"},
      {"plugin:dialog|save", {{"options", {{"title", 3}}}},
       "invalid args `options` for command `save`: invalid type for title, expected a string"},
      // Declared but not granted to the web interface.
      {"plugin:dialog|open", Json::object(), "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:dialog|ask", {{"message", "Apagar?"}}, "Command plugin:dialog|ask not allowed by ACL"},
      {"plugin:dialog|confirm", {{"message", "Apagar?"}}, "Command plugin:dialog|confirm not allowed by ACL"},
      {"plugin:dialog|message", {{"message", "Feito"}}, "Command plugin:dialog|message not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto r = h.p->invoke(c.cmd, c.body);
    EXPECT_EQ(r["error"], c.error) << c.cmd << " " << c.body;
  }
  // Checked after every case has had its reply, so a prompt shown by an earlier refusal would be
  // found too.
  for (const auto& l : h.p->lines()) EXPECT_NE(l.value("type", ""), "prompt") << l;
}

}  // namespace dialog_bridge_test
