// insert_text, copy_to_clipboard and restore_clipboard through the dispatcher.
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.h"
#include "support/session.h"
#include "commands/text.h"
#include "logging/log.h"
#include "road/x_session.h"
#include "support/temp_dir.h"

namespace murmex::commands {
namespace {

using namespace std::chrono_literals;
using test::gtk_app;
using test::run_program;

// Runs the command to its answer, turning the main loop meanwhile when an
// application exists.
Result call(std::string_view name, Json args) {
  // Registration runs on each call, twice within the insert test, so it has to tolerate repeats.
  register_text_commands();
  // The callback holds its own share of the promise, so an answer arriving after the time-out
  // below still finds it alive.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  dispatch(nullptr, name, std::move(args), [promise](Result r) { promise->set_value(std::move(r)); });
  // The predicate polls with a zero wait so the loop keeps turning; blocking here would stall any
  // answer that needs the main loop.
  if (auto app = fw::Application::current())
    app->iterate_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 30s);
  // With no application this is the only wait. With one, both limits can add up to 60 s before the
  // error is returned.
  if (future.wait_for(30s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
  return future.get();
}

// Checks field values only, not messages or field names, and is true when nothing was captured.
bool no_field_contains(const log::ScopedCapture& cap, std::string_view needle) {
  for (const auto& r : cap.records())
    for (const auto& f : r.fields)
      if (f.value.find(needle) != std::string::npos) return false;
  return true;
}

TEST(TextCommandsHeadless, CopyWithoutAClipboardAnswersTheServicesError) {
  // An application left by an earlier test in the same process would take away the condition
  // tested here.
  if (fw::Application::current()) GTEST_SKIP() << "an application exists in this process";
  log::ScopedCapture cap;
  auto r = call("copy_to_clipboard", Json{{"text", "private words"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no application");
  bool logged = false;
  for (const auto& rec : cap.records())
    if (rec.message == "copy_to_clipboard" && rec.level == log::Level::Error)
      for (const auto& f : rec.fields) logged |= f.name == "error" && f.value == "no application";
  EXPECT_TRUE(logged);
  EXPECT_TRUE(no_field_contains(cap, "private"));
}

TEST(TextCommands, MissingTextIsRejectedBeforeTheCommandRuns) {
  auto r = call("insert_text", Json::object());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("`text`"), std::string::npos);
}

// Needs an X display and a running GTK application; the commands then act on the real clipboard
// and keyboard focus.
class TextCommandsX : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMEX_NEEDS(test::has_display(), "no X display");
    ASSERT_TRUE(gtk_app());
  }
  // Reads through a separate xclip process, as another program would. The marker tells a failed
  // read from empty text.
  std::string clipboard(const std::string& type = "UTF8_STRING") {
    auto r = run_program({"xclip", "-selection", "clipboard", "-t", type, "-o"});
    return r.code == 0 ? r.out : std::string("<unreadable>");
  }
  test::TempDir dir;
};

TEST_F(TextCommandsX, CopyPutsTheTextOnTheClipboardAndLogsOnlyItsLength) {
  log::ScopedCapture cap;
  auto r = call("copy_to_clipboard", Json{{"text", "copied wörds"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(clipboard(), "copied wörds");
  EXPECT_TRUE(no_field_contains(cap, "copied"));
}

TEST_F(TextCommandsX, RestoreReplacesRichContent) {
  auto file = dir / "img.bin";
  test::write_file(file, "\x89PNG fake image bytes");
  ASSERT_EQ(run_program({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", file.string()}).code, 0);
  // Waits until the image can be read back, so the restore has rich content to replace.
  ASSERT_TRUE(gtk_app()->iterate_until([&] { return clipboard("image/png") != "<unreadable>"; }, 10s));
  auto r = call("restore_clipboard", Json{{"text", "plain again"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(clipboard(), "plain again");
  // TARGETS lists the formats on offer, so a leftover image type would show here even though the
  // text reads correctly.
  EXPECT_EQ(clipboard("TARGETS").find("image/png"), std::string::npos);
}

TEST_F(TextCommandsX, InsertTextInsertsAndAnswersNull) {
  test::TestWindow window;
  ASSERT_TRUE(window.focus(window.entry()));
  log::ScopedCapture cap;
  // Empty text is a success. Anything it did insert would break the exact comparison below.
  auto empty = call("insert_text", Json{{"text", ""}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->is_null());
  auto r = call("insert_text", Json{{"text", "typed by command"}});
  ASSERT_TRUE(r) << r.error();
  // The answer may come before GTK has handled the input, so the entry is polled.
  EXPECT_TRUE(gtk_app()->iterate_until([&] { return window.entry_text() == "typed by command"; }, 10s));
  EXPECT_TRUE(no_field_contains(cap, "typed by"));
}

}  // namespace
}  // namespace murmex::commands
