// The system opener runs its program with an argument vector: a target is one argument,
// never shell text.
#include "platform/opener.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace opener_test {

using namespace quorvane;

namespace fs = std::filesystem;

TEST(XdgOpener, TargetIsOneArgumentNotShellText) {
  testsupport::TempDir dir;
  // `touch` stands in for xdg-open: it creates a file named exactly as its argument.
  const fs::path target = dir.path() / "a;b $(touch pwned) `x`.txt";
  platform::XdgOpener opener("touch");
  ASSERT_TRUE(opener.open(target.string()));
  EXPECT_TRUE(testsupport::eventually([&] { return fs::exists(target); }));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(XdgOpener, MissingProgramIsAnError) {
  platform::XdgOpener opener("quorvane-no-such-opener");
  auto r = opener.open("https://example.com/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
}

}  // namespace opener_test
