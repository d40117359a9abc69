/*
 * Drives the autostart entry through its life in a temporary home: written, replaced, removed, and
 * refused when the path or the existing entry is unsuitable. Each test sets the scoped home first,
 * since the entry's location follows from it.
 */
#include "framework/autostart.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace murmex::fw {
namespace {

namespace fs = std::filesystem;

TEST(AutostartTest, WritesAQuotedEntryAndRemovesIt) {
  test::TempDir dir;
  test::ScopedHome home(dir.path());
  const fs::path entry = dir.path() / ".config/autostart/murmex.desktop";
  // Asserted before the first write, so a wrong location stops the test before it touches another
  // folder.
  ASSERT_EQ(autostart_entry_path("murmex"), entry);

  // The path holds one backslash before the quote. That backslash becomes four in the file, the
  // quote gets two before it, hence six in a row; `$` gets two and `%` is doubled.
  ASSERT_TRUE(set_autostart("murmex", "/opt/my apps/$x\\\"mur%mex", true).has_value());
  const std::string text = test::read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  // Quoted, reserved characters escaped, and every backslash doubled once more.
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/\\\\$x\\\\\\\\\\\\\"mur%%mex\"\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Writing again replaces; disabling removes; disabling again is fine.
  ASSERT_TRUE(set_autostart("murmex", "/usr/bin/murmex", true).has_value());
  EXPECT_NE(test::read_file(entry).find("Exec=\"/usr/bin/murmex\"\n"), std::string::npos);
  ASSERT_TRUE(set_autostart("murmex", "/usr/bin/murmex", false).has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(set_autostart("murmex", "/usr/bin/murmex", false).has_value());
}

TEST(AutostartTest, RefusesWhatItCannotWriteSafely) {
  test::TempDir dir;
  test::ScopedHome home(dir.path());
  EXPECT_FALSE(set_autostart("murmex", "relative/murmex", true).has_value());
  // A newline would end the `Exec` line and let the rest pass as a further line of the entry.
  EXPECT_FALSE(set_autostart("murmex", "/usr/bin/mur\nmex", true).has_value());
  // A link in place of the entry is left alone, not followed.
  const fs::path entry = dir.path() / ".config/autostart/murmex.desktop";
  fs::create_directories(entry.parent_path());
  test::write_file(dir.path() / "target", "keep");
  fs::create_symlink(dir.path() / "target", entry);
  EXPECT_FALSE(set_autostart("murmex", "/usr/bin/murmex", false).has_value());
  EXPECT_EQ(test::read_file(dir.path() / "target"), "keep");
}

}  // namespace
}  // namespace murmex::fw
