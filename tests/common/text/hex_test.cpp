#include "common/text/hex.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace hex_test {

using namespace quorvane;

TEST(HexLower, Table) {
  EXPECT_EQ(common::hex_lower(std::string_view{}), "");
  const std::uint8_t bytes[] = {0, 10, 255};
  EXPECT_EQ(common::hex_lower(std::span<const std::uint8_t>(bytes)), "000aff");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(nullptr, 0, digest);
  EXPECT_EQ(common::hex_lower(std::span<const std::uint8_t>(digest, sizeof digest)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace hex_test
