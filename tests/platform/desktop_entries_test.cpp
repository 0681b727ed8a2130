/*
 * Tests the text written for the desktop: the quoted Exec line, the autostart file that carries
 * it, and the GTK bookmarks. One entries object is built over a config folder and an owned folder;
 * a bookmark under the owned folder counts as the program's own and may be replaced or removed,
 * while other lines must keep their bytes.
 */
#include "platform/desktop_entries.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace desktop_entries_test {

using namespace quorvane;

using testsupport::read_text;
using testsupport::write_text;

TEST(DesktopExecLine, QuotesAndEscapesAsTheSpecificationAsks) {
  const std::string bg[] = {"--background"};
  struct Case {
    std::string program, exec;
  } cases[] = {
      {"/usr/bin/quorvane", R"("/usr/bin/quorvane" --background)"},
      {"/opt/My Apps/quorvane", R"("/opt/My Apps/quorvane" --background)"},
      // Inside quotes: \ " ` $ take a backslash; then the string escapes double every \.
      {R"(/opt/a"b`c$d\e/q)", R"("/opt/a\\"b\\`c\\$d\\\\e/q" --background)"},
      {"/opt/100%/q", R"("/opt/100%%/q" --background)"},
  };
  for (const auto& c : cases) EXPECT_EQ(*platform::desktop_exec_line(c.program, bg), c.exec) << c.program;
  // A byte that is not UTF-8 gives an error and no line.
  EXPECT_EQ(platform::desktop_exec_line("/opt/\xff/q", bg).error(), EILSEQ);
}

TEST(XdgDesktopEntries, AutostartFileAndBookmarksOfOursOnly) {
  testsupport::TempDir tmp;
  const auto owned = tmp.path() / "cache" / "desktop-sync";
  platform::XdgDesktopEntries entries(tmp.path() / "config", "tech.tessary.quorvane", "Quorvane", owned);
  const std::string bg[] = {"--background"};
  ASSERT_TRUE(entries.set_autostart("/usr/bin/quorvane", bg));
  EXPECT_EQ(read_text(tmp.path() / "config" / "autostart" / "tech.tessary.quorvane.desktop"),
            "[Desktop Entry]\nType=Application\nName=Quorvane\nExec=\"/usr/bin/quorvane\" --background\n"
            "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(entries.remove_autostart());
  EXPECT_FALSE(std::filesystem::exists(entries.autostart_file()));
  ASSERT_TRUE(entries.remove_autostart()) << "already gone";

  const auto bookmarks = tmp.path() / "config" / "gtk-3.0" / "bookmarks";
  ASSERT_TRUE(entries.remove_bookmark(owned / "ab12" / "Quorvane")) << "no file: nothing to remove";
  EXPECT_FALSE(std::filesystem::exists(bookmarks));
  // The user's own lines, one named like ours elsewhere, stay byte for byte.
  write_text(bookmarks, "file:///home/u/Docs Docs\nfile:///home/u/Quorvane Quorvane\nsftp://host/\n");
  ASSERT_TRUE(entries.set_bookmark(owned / "ab12" / "Quorvane", "Quorvane"));
  // The second call replaces the first one's line, as both lie under the owned folder. The space
  // in cd 34 is written %20, because a space ends the address in a bookmark line.
  ASSERT_TRUE(entries.set_bookmark(owned / "cd 34" / "Quorvane", "Quorvane"));
  EXPECT_EQ(read_text(bookmarks),
            "file:///home/u/Docs Docs\nfile:///home/u/Quorvane Quorvane\nsftp://host/\n" + platform::file_uri(owned) +
                "/cd%2034/Quorvane Quorvane\n");
  // Releasing the root that was replaced leaves the entry of the one that replaced it.
  ASSERT_TRUE(entries.remove_bookmark(owned / "ab12" / "Quorvane"));
  EXPECT_NE(read_text(bookmarks).find("/cd%2034/Quorvane Quorvane\n"), std::string::npos);
  ASSERT_TRUE(entries.remove_bookmark(owned / "cd 34" / "Quorvane"));
  EXPECT_EQ(read_text(bookmarks), "file:///home/u/Docs Docs\nfile:///home/u/Quorvane Quorvane\nsftp://host/\n");
}

}  // namespace desktop_entries_test
