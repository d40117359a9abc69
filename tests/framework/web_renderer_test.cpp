#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "framework/application.h"
#include "support/temp_dir.h"

namespace murmex::fw {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVars[] = {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE",
                                 "WEBKIT_SKIA_ENABLE_CPU_RENDERING"};

// Puts the WebKit variables back as they were, whatever a case did.
struct SavedWebKitEnv {
  std::optional<std::string> saved[std::size(kVars)];
  SavedWebKitEnv() {
    for (size_t i = 0; i < std::size(kVars); ++i) {
      if (const char* v = std::getenv(kVars[i])) saved[i] = v;
      unsetenv(kVars[i]);
    }
  }
  ~SavedWebKitEnv() {
    for (size_t i = 0; i < std::size(kVars); ++i)
      saved[i] ? setenv(kVars[i], saved[i]->c_str(), 1) : unsetenv(kVars[i]);
  }
};

TEST(WebRenderer, SoftwareDrawingOnlyWithoutARenderNodeAndWithoutTheUsersChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;  // files in the dri folder; none: no folder
    const char* user_var;            // a variable the user set to "0"
    bool chosen;
  };
  const Case cases[] = {
      {"no dri folder", {}, nullptr, true},
      {"display card only", {"card0"}, nullptr, true},
      {"render node", {"card0", "renderD128"}, nullptr, false},
      {"user keeps the GPU path", {}, "WEBKIT_DISABLE_DMABUF_RENDERER", false},
      {"user's compositing choice", {"card0"}, "WEBKIT_DISABLE_COMPOSITING_MODE", false},
      {"user's CPU choice", {}, "WEBKIT_SKIA_ENABLE_CPU_RENDERING", false},
  };
  for (const auto& c : cases) {
    SavedWebKitEnv env;
    test::TempDir dir;
    const fs::path dri = dir.path() / "dri";
    if (!c.nodes.empty()) fs::create_directory(dri);
    for (const auto& n : c.nodes) std::ofstream(dri / n).put('\0');
    if (c.user_var) setenv(c.user_var, "0", 1);

    EXPECT_EQ(choose_web_renderer(dri), c.chosen) << c.name;
    const char* set = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    if (c.chosen) EXPECT_STREQ(set, "1") << c.name;
    else if (c.user_var) EXPECT_STREQ(std::getenv(c.user_var), "0") << c.name;  // never overridden
    else EXPECT_EQ(set, nullptr) << c.name;
  }
}

}  // namespace
}  // namespace murmex::fw
