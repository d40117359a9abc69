/*
 * Checks when WebKit is switched to CPU drawing, using a made-up dri folder and a cleared
 * environment for each case. The function under test returns its reason, or an empty string when
 * it leaves the choice to WebKit. A missing render node is reported ahead of a missing compositor,
 * an unknown compositor does not force the switch, and a variable the user has set stops it.
 */
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. An
      // empty optional means the variable was unset, which differs from set to an empty string.
      if (const char* v = std::getenv(kVars[i])) saved[i] = v;
      unsetenv(kVars[i]);
    }
  }
  ~SavedWebKitEnv() {
    for (size_t i = 0; i < std::size(kVars); ++i)
      saved[i] ? setenv(kVars[i], saved[i]->c_str(), 1) : unsetenv(kVars[i]);
  }
};

TEST(WebRenderer, CpuDrawingWithoutARenderNodeOrACompositorUnlessTheUserChose) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;  // files in the dri folder; none: no folder
    std::optional<bool> composited;
    const char* user_var;  // a variable the user set to "0"
    const char* reason;    // "": WebKit's own choice
  };
  const Case cases[] = {
      {"no dri folder", {}, true, nullptr, "no_gpu"},
      {"display card only", {"card0"}, true, nullptr, "no_gpu"},
      {"no GPU, no compositor", {}, false, nullptr, "no_gpu"},
      {"render node and a compositor", {"card0", "renderD128"}, true, nullptr, ""},
      {"render node, no compositor", {"renderD128"}, false, nullptr, "no_compositor"},
      {"render node, compositor unknown", {"renderD128"}, std::nullopt, nullptr, ""},
      {"user keeps the GPU path", {}, false, "WEBKIT_DISABLE_DMABUF_RENDERER", ""},
      {"user's compositing choice", {"card0"}, false, "WEBKIT_DISABLE_COMPOSITING_MODE", ""},
      {"user's CPU choice", {}, true, "WEBKIT_SKIA_ENABLE_CPU_RENDERING", ""},
  };
  for (const auto& c : cases) {
    // Declared first in the loop body, so it clears the variables before the case sets one and
    // restores them after the rest is gone.
    SavedWebKitEnv env;
    test::TempDir dir;
    const fs::path dri = dir.path() / "dri";
    if (!c.nodes.empty()) fs::create_directory(dri);
    // Ordinary one-byte files stand in for device nodes, so the names alone must decide: card0 by
    // itself gives no_gpu, while renderD128 counts as a render node.
    for (const auto& n : c.nodes) std::ofstream(dri / n).put('\0');
    if (c.user_var) setenv(c.user_var, "0", 1);

    EXPECT_EQ(choose_web_renderer(dri, c.composited), c.reason) << c.name;
    const char* set = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    // Tests the first character, so an empty reason takes the branches where nothing may have been
    // changed.
    if (*c.reason)
      EXPECT_STREQ(set, "1") << c.name;
    else if (c.user_var)
      EXPECT_STREQ(std::getenv(c.user_var), "0") << c.name;  // never overridden
    else
      EXPECT_EQ(set, nullptr) << c.name;
  }
}

}  // namespace
}  // namespace murmex::fw
