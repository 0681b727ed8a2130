/*
 * Tests the registry kept in a JSON file, across two objects on the same path, and the in-memory
 * one that can be told to fail. Reads give an error outside and an optional inside, so a missing
 * value is a success without content.
 */
#include "platform/registry.hpp"

#include "support/memory_registry.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace registry_test {

using namespace quorvane;

TEST(JsonFileRegistry, PersistsAndFailsWhenUnwritable) {
  testsupport::TempDir tmp;
  auto file = tmp.path() / "cfg/registry.json";
  {
    platform::JsonFileRegistry reg(file);
    ASSERT_TRUE(reg.create_key("Software\\Classes\\quorvane"));
    ASSERT_TRUE(reg.set_string("Software\\Classes\\quorvane", "", "URL:x protocol"));
    ASSERT_TRUE(reg.set_string("Software\\Classes\\quorvane\\DefaultIcon", "", "p,0"));
  }
  // The first object is gone by now, so what this one reads must have come from the file.
  platform::JsonFileRegistry again(file);
  EXPECT_EQ(**again.get_string("Software\\Classes\\quorvane", ""), "URL:x protocol");
  EXPECT_FALSE(again.get_string("Software\\Classes\\quorvane", "nope")->has_value());
  ASSERT_TRUE(again.delete_tree("Software\\Classes\\quorvane"));
  EXPECT_FALSE(again.get_string("Software\\Classes\\quorvane\\DefaultIcon", "")->has_value());

  // A folder where the file should be: every write fails with the system's text.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);
  auto r = again.set_string("K", "", "v");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("(os error "), std::string::npos);
}

// The count is from zero: fail_from(1) lets one call through, so A is made, and the write and B
// fail.
TEST(MemoryRegistry, FailsFromTheNthCall) {
  testsupport::MemoryRegistry reg;
  reg.fail_from(1);
  EXPECT_TRUE(reg.create_key("A"));
  EXPECT_FALSE(reg.set_string("A", "", "v"));
  EXPECT_FALSE(reg.create_key("B"));
  EXPECT_EQ(reg.snapshot().size(), 1u);
}

}  // namespace registry_test
