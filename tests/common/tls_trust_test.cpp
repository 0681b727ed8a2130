// The trust anchors handed to libcurl leave no file on disk.
#include "common/atomic_file.hpp"
#include "common/tls_trust.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(TrustFile, TheAnchorsForLibcurlLiveInMemoryOnly) {
  testsupport::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto file = common::trusted_ca_file();
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(file) << file.error();
  auto text = common::read_file(*file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, *common::trusted_ca_pem());
  // Asked again: the same file, not a second one.
  EXPECT_EQ(*common::trusted_ca_file(), *file);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_TRUE(file->string().starts_with("/proc/self/fd/")) << *file;
}

}  // namespace
