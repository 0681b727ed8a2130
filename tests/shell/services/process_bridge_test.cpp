// The process service through the real program: restart runs the same program again, in
// the same process, with the same arguments; exit ends it with the code asked for.
#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace process_bridge_test {

using namespace quorvane;

namespace {
using testsupport::BridgeProcess;
using testsupport::Json;

std::vector<std::string> cmdline(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> out;
  std::string part;
  for (char c : ss.str()) {
    if (c == '\0') {
      out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return out;
}
}  // namespace

TEST(ProcessBridge, RestartBringsTheProgramBackWithItsArguments) {
  testsupport::TempDir root;
  BridgeProcess::Options o;
  o.env = testsupport::isolated_env(root.path());
  o.args = {"quorvane://processos/42"};
  BridgeProcess p(o);
  ASSERT_TRUE(p.wait_ready());
  const auto before = cmdline(p.pid());
  ASSERT_EQ(before.size(), 2u);
  auto r = p.invoke("plugin:process|restart");
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["value"], nullptr);
  // The new run opens its window again and reports ready once more.
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  EXPECT_EQ(cmdline(p.pid()), before);
  // The new run read its arguments itself: the link it was started with is current again.
  EXPECT_EQ(p.invoke("plugin:deep-link|get_current")["value"], Json::array({"quorvane://processos/42"}));
  EXPECT_EQ(p.invoke("plugin:app|version")["value"], "0.7.10");
}

TEST(ProcessBridge, ExitEndsWithTheCode) {
  struct Case {
    Json body;
    int code;
  };
  for (const auto& c : {Case{{{"code", 3}}, 3}, Case{Json::object(), 0}}) {
    testsupport::TempDir root;
    BridgeProcess::Options o;
    o.env = testsupport::isolated_env(root.path());
    BridgeProcess p(o);
    ASSERT_TRUE(p.wait_ready());
    p.send(Json{{"type", "invoke"}, {"id", 1}, {"cmd", "plugin:process|exit"}, {"body", c.body}});
    EXPECT_EQ(p.wait_exit(), c.code) << c.body;
  }
}

}  // namespace process_bridge_test
