// The real program in the tests' session: a start that prints no GLib, GTK or
// WebKit criticals or warnings, and a tray host that starts after it (and then
// restarts) gets its icon.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/session.h"
#include "support/desktop_launch.h"
#include "support/status_notifier_host.h"
#include "support/temp_dir.h"

namespace murmex::test {
namespace {

using namespace std::chrono_literals;

// murmex with its folders in `home`, ended when this goes.
class Program {
 public:
  explicit Program(const std::filesystem::path& home, const std::vector<std::string>& extra_env = {})
      : out_(home / ("out-" + std::to_string(++starts_) + ".txt")), logs_(home / "state/murmex/logs") {
    auto env = scratch_program_env(home);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid_ = spawn({std::string(MURMEX_BIN_DIR) + "/murmex"}, env, out_);
  }
  ~Program() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!wait_for([&] { return reap(pid_).has_value(); }, 10s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(out_); }
  std::string logs() const { return read_logs(logs_); }
  bool logged(const std::string& text) const { return logs().find(text) != std::string::npos; }

 private:
  static inline int starts_ = 0;
  std::filesystem::path out_, logs_;
  pid_t pid_ = -1;
};

bool have_session() { return std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

TEST(DesktopStart, PrintsNoCriticalsOrWarnings) {
  MURMEX_NEEDS(have_session(), "needs an X display and a session bus (run-tests.sh provides both)");
  TempDir home;
  // A first start (onboarding) and a later one with the settings it left.
  for (int start = 1; start <= 2; ++start) {
    Program murmex(home.path(), {"MURMEX_LOG=info,murmex_lib::framework=debug"});  // pages loaded are debug records
    ASSERT_GT(murmex.pid(), 0);
    // Both windows have built their web views and loaded their pages.
    ASSERT_TRUE(wait_for(
        [&] {
          const std::string out = murmex.output();  // this start's records
          return out.find("page_loaded window=main") != std::string::npos &&
                 out.find("page_loaded window=pill") != std::string::npos;
        },
        60s))
        << "start " << start << ":\n" << murmex.output() << "\n" << murmex.logs();
    // GLib's message format: "(murmex:123): Gtk-WARNING **: ..." or "** CRITICAL **: ...".
    static const std::regex glib_message(R"((CRITICAL|WARNING) \*\*)");
    const std::string out = murmex.output();
    EXPECT_FALSE(std::regex_search(out, glib_message)) << "start " << start << ":\n" << out;
  }
}

TEST(DesktopStart, ATrayHostStartedLaterThenRestartedGetsTheIcon) {
  MURMEX_NEEDS(have_session(), "needs an X display and a session bus (run-tests.sh provides both)");
  TempDir home;
  Program murmex(home.path());
  ASSERT_GT(murmex.pid(), 0);
  ASSERT_TRUE(wait_for([&] { return murmex.logged("tray_creation_failed"); }, 60s))
      << "expected no tray host on the tests' bus at the start\n"
      << murmex.logs();

  auto registered_by_murmex = [&](const StatusNotifierHost& host) {
    for (const auto& item : host.registered())
      if (host.pid_of(item.sender) == murmex.pid()) return true;
    return false;
  };
  {
    StatusNotifierHost panel;
    ASSERT_TRUE(panel.owned());
    ASSERT_TRUE(wait_until([&] { return registered_by_murmex(panel); }, 30s)) << murmex.logs();
    EXPECT_EQ(panel.item_property(panel.registered().back(), "IconName"), "murmex-tray-symbolic");
  }  // the panel quits

  StatusNotifierHost restarted;
  ASSERT_TRUE(restarted.owned());
  EXPECT_TRUE(wait_until([&] { return registered_by_murmex(restarted); }, 30s)) << murmex.logs();
}

}  // namespace
}  // namespace murmex::test
