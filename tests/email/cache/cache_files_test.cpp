// The mail cache on disk is readable by its user alone, also when an earlier version of
// the program left it open to others.
#include "support/mail_bridge.hpp"

#include <gtest/gtest.h>

namespace cache_files_test {

using namespace quorvane;

namespace {
namespace fs = std::filesystem;
using testsupport::Json;

TEST(MailCacheFiles, TheCacheAndItsFolderAreOwnerOnly) {
  for (bool earlier : {false, true}) {
    testsupport::TempDir root;
    const fs::path file = testsupport::mail_cache_path(root);
    if (earlier) {
      fs::create_directories(file.parent_path());
      fs::permissions(file.parent_path(), fs::perms(0755));
      testsupport::write_text(file, "");
      fs::permissions(file, fs::perms(0644));
    }
    auto app = testsupport::start_mail_app(root);
    EXPECT_EQ(testsupport::ok_value(app->invoke("email_list_accounts")), Json::array());
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << earlier;
    EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all) << earlier;
  }
}

}  // namespace

}  // namespace cache_files_test
