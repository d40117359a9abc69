/*
 * Checks the path from a page's request to its answer: a raw URL path is normalised to a relative
 * asset name, a resolver turns that name into bytes and a MIME type, and the bridge decides which
 * page URLs count as its own and how replies and call times are formed. The two resolvers,
 * built-in and folder, are called the same way and share one rule: an unknown route gets the index
 * page. The folder tests write real files into a temporary directory; the rest need no files of
 * their own.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "framework/assets.h"
#include "framework/bridge.h"
#include "support/temp_dir.h"

namespace murmex::fw {
namespace {

namespace fs = std::filesystem;

std::string text(const Asset& a) { return std::string(a.bytes.begin(), a.bytes.end()); }

TEST(AssetPaths, Normalisation) {
  struct Case {
    const char* raw;
    std::optional<std::string> expected;
  };
  // Percent escapes are decoded before the path is judged, so `%2e%2e` is refused just like `..`,
  // while `a%20b.css` becomes `a b.css`. The query and fragment are cut off, and empty or `.`
  // segments vanish.
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/pill.html", "pill.html"},
      {"/assets/main.js?v=3#x", "assets/main.js"},
      {"//assets/./a%20b.css", "assets/a b.css"},
      {"/../etc/passwd", std::nullopt},
      {"/assets/%2e%2e/%2e%2e/secret", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/a\\..\\b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_asset_path(c.raw), c.expected) << c.raw;
}

TEST(AssetPaths, MimeTypes) {
  EXPECT_EQ(mime_type_for("index.html"), "text/html");
  EXPECT_EQ(mime_type_for("assets/main-X.JS"), "text/javascript");
  EXPECT_EQ(mime_type_for("fonts/a.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("noext"), "application/octet-stream");
}

TEST(EmbeddedAssets, HoldBothPagesAndFallBackToIndexForRoutes) {
  auto resolve = embedded_resolver();
  auto index = resolve("index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(text(*index).find("<title>murmex</title>"), std::string::npos);
  EXPECT_TRUE(resolve("pill.html").has_value());
  auto route = resolve("settings/general");
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(text(*route), text(*index));
  // Unlike `settings/general`, this name has an extension, so it gets no index page: a script
  // request must not be answered with HTML.
  EXPECT_FALSE(resolve("assets/missing.js").has_value());
}

TEST(FolderAssets, ConfinedToTheFolder) {
  test::TempDir dir;
  test::write_file(dir / "ui/index.html", "<p>home</p>");
  test::write_file(dir / "ui/app.js", "1");
  // The file has to exist, or the refusals below would prove nothing.
  test::write_file(dir / "secret.txt", "private");
  // The name `link.txt` looks harmless; only following the link shows that it leaves `ui`.
  fs::create_symlink(dir / "secret.txt", dir / "ui/link.txt");
  auto resolve = folder_resolver(dir / "ui");
  ASSERT_TRUE(resolve("app.js"));
  EXPECT_EQ(text(*resolve("app.js")), "1");
  EXPECT_EQ(resolve("app.js")->mime_type, "text/javascript");
  EXPECT_EQ(text(*resolve("history")), "<p>home</p>");  // client-side route
  EXPECT_FALSE(resolve("link.txt").has_value());       // a link out of the folder
  EXPECT_FALSE(resolve("../secret.txt").has_value());
}

TEST(Bridge, OnlyOwnPagesAreTrusted) {
  EXPECT_TRUE(is_trusted_page("murmex://localhost/index.html"));
  EXPECT_TRUE(is_trusted_page("murmex://localhost/settings?x=1"));
  EXPECT_FALSE(is_trusted_page("murmex://evil.example/index.html"));
  EXPECT_FALSE(is_trusted_page("https://localhost/index.html"));
  // The host must match whole, not just begin with `localhost`.
  EXPECT_FALSE(is_trusted_page("murmex://localhost.evil/index.html"));
}

TEST(Bridge, Replies) {
  EXPECT_EQ(reply_json(Json{{"x", 1.0}}), R"({"ok":true,"value":{"x":1.0}})");
  EXPECT_EQ(reply_json(std::unexpected(std::string("boom \"quoted\""))), R"({"ok":false,"error":"boom \"quoted\""})");
}

// A call keeps the moment the page made it, within bounds, whatever the clocks say.
TEST(Bridge, CallsKeepWhenThePageMadeThem) {
  using namespace std::chrono;
  const auto wall = system_clock::time_point(milliseconds(1'700'000'000'000));
  const auto now = steady_clock::time_point(seconds(1000));
  const double wall_ms = 1'700'000'000'000.0;
  struct Case {
    Json message;
    milliseconds back;
  };
  const Case cases[] = {
      {Json{{"cmd", "x"}, {"sent", wall_ms - 150}}, 150ms},
      {Json{{"cmd", "x"}, {"sent", wall_ms}}, 0ms},
      {Json{{"cmd", "x"}}, 0ms},
      {Json{{"cmd", "x"}, {"sent", "yesterday"}}, 0ms},
      {Json{{"cmd", "x"}, {"sent", wall_ms + 5000}}, 0ms},      // clock set back meanwhile
      {Json{{"cmd", "x"}, {"sent", wall_ms - 60'000}}, kMaxCallAge},  // or forward
  };
  // For the first case, 150 ms before `wall` becomes 999.85 s on the steady clock. A missing,
  // non-numeric or future `sent` gives `now` itself.
  for (const auto& c : cases) EXPECT_EQ(call_issued(c.message, wall, now), now - c.back) << c.message.dump();
  // Without this field in the page's script, each call would count as made on arrival.
  EXPECT_NE(bridge_script("en").find("sent: Date.now()"), std::string::npos);
}

}  // namespace
}  // namespace murmex::fw
