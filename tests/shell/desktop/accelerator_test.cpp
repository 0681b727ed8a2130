// Menu accelerators as the web interface writes them: the canonical form and the GDK key
// name they come to, and what is refused.
#include "shell/desktop/accelerator.hpp"

#include <gtest/gtest.h>

namespace accelerator_test {

using namespace quorvane;

// The modifiers come out in one fixed order whatever the input order: "shift + ctrl + f5" becomes
// "Ctrl+Shift+F5", spaces and letter case ignored. The key has two spellings, so a letter is upper
// case in the canonical text but lower case in `keyname` ("Q" and "q"), and Enter becomes
// "Return".
TEST(Accelerator, CanonicalFormAndKeyName) {
  struct Case {
    const char* text;
    const char* canonical;
    const char* keyname;
  };
  const Case cases[] = {
      {"CmdOrCtrl+Shift+S", "Ctrl+Shift+S", "s"},
      {"shift + ctrl + f5", "Ctrl+Shift+F5", "F5"},
      {"Alt+F24", "Alt+F24", "F24"},
      {"Command+q", "Super+Q", "q"},
      {"Super+ArrowUp", "Super+Up", "Up"},
      {"Ctrl+Plus", "Ctrl+Plus", "plus"},
      {"Ctrl+,", "Ctrl+Comma", "comma"},
      {"Option+Enter", "Alt+Enter", "Return"},
      {"Esc", "Escape", "Escape"},
      {"Ctrl+Alt+Shift+Super+7", "Ctrl+Alt+Shift+Super+7", "7"},
  };
  for (const auto& c : cases) {
    auto a = shell::parse_accelerator(c.text);
    // Fatal, because the next two lines dereference `a`; the first row that fails to parse ends
    // the test.
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    EXPECT_EQ(a->text(), c.canonical) << c.text;
    EXPECT_EQ(a->keyname, c.keyname) << c.text;
  }
}

TEST(Accelerator, Refused) {
  struct Case {
    std::string text;
    std::string error;
  };
  // "Ctrl++" splits at both plus signs and leaves empty parts, which is why the plus key is
  // written "Plus". "Cmd" and "Super" are one modifier, so the pair counts as a repeat, named as
  // the second was written. Text over the limit is quoted back cut to 64 characters.
  const Case cases[] = {
      {"", "invalid accelerator \"\": empty part"},
      {"Ctrl++", "invalid accelerator \"Ctrl++\": empty part"},
      {"F25", "invalid accelerator \"F25\": unknown key \"F25\""},
      {"F05", "invalid accelerator \"F05\": unknown key \"F05\""},
      {"Ctrl+AB", "invalid accelerator \"Ctrl+AB\": unknown key \"AB\""},
      {"Hyper+A", "invalid accelerator \"Hyper+A\": unknown modifier \"Hyper\""},
      {"S+Ctrl", "invalid accelerator \"S+Ctrl\": unknown modifier \"S\""},
      {"Cmd+Super+A", "invalid accelerator \"Cmd+Super+A\": modifier \"Super\" given twice"},
      {std::string(65, 'A'), "invalid accelerator \"" + std::string(64, 'A') + "\": longer than 64 characters"},
  };
  for (const auto& c : cases) {
    auto a = shell::parse_accelerator(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error(), c.error);
  }
}

}  // namespace accelerator_test
