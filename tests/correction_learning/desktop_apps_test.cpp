// Correction learning in a Chromium textarea and a Qt line edit, each in a
// D-Bus session of the test's own (with its own accessibility bus and
// settings store), switched on by the keeper the way murmex does it.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "correction_learning/accessibility_keeper.h"
#include "support/session.h"
#include "correction_learning/observer_support.h"
#include "correction_learning/store.h"
#include "logging/log.h"
#include "support/temp_dir.h"
#include "utils/runtime.h"

extern char** environ;

namespace murmex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool on_path(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path candidate = fs::path(path.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// A child in a process group of its own (browsers fork many), killed with
// the group and when the test dies.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
        bool inherit_env = true) {
    std::vector<std::string> all;
    if (inherit_env)
      for (char** e = environ; *e; ++e) all.emplace_back(*e);
    for (const auto& e : env) {
      auto key = e.substr(0, e.find('=') + 1);
      std::erase_if(all, [&](const std::string& s) { return s.starts_with(key); });
      all.push_back(e);
    }
    std::vector<char*> a, v;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : all) v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
    // Only async-signal-safe calls after fork: the program is found first.
    const std::string program = find_program(argv[0]);
    int pipefd[2] = {-1, -1};
    if (program.empty() || ::pipe(pipefd) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setpgid(0, 0);
      ::dup2(pipefd[1], 1);
      int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) ::dup2(log, 2);
      ::close(pipefd[0]);
      ::execve(program.c_str(), a.data(), v.data());
      ::_exit(127);
    }
    ::close(pipefd[1]);
    stdout_ = pipefd[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The first line the child prints.
  std::string first_line() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The accessibility bus launcher names its bus on the X root window, where
// applications look first (Qt 5 connects reliably only through it): the
// test session's launcher takes it over, and the outer session's value comes
// back afterwards.
class RootBusPropertyAside {
 public:
  RootBusPropertyAside() {
    saved_ = run("xprop -root -notype AT_SPI_BUS 2>/dev/null");
    if (saved_.find(" = \"") == std::string::npos) saved_.clear();
    std::system("xprop -root -remove AT_SPI_BUS 2>/dev/null");
  }
  ~RootBusPropertyAside() {
    if (saved_.empty()) {
      std::system("xprop -root -remove AT_SPI_BUS 2>/dev/null");
      return;
    }
    auto value = saved_.substr(saved_.find(" = \"") + 4);
    if (!value.empty() && value.back() == '"') value.pop_back();
    std::system(("xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS '" + value + "'").c_str());
  }

 private:
  std::string saved_;
};

std::optional<std::string> accessibility_bus_address(const std::string& session) {
  auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(session.c_str(), flags, nullptr, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000,
                                                nullptr, nullptr);
  std::optional<std::string> out;
  if (reply) {
    const gchar* a = nullptr;
    g_variant_get(reply, "(&s)", &a);
    if (a && *a) out = a;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return out;
}

struct ScopedSetEnv {
  std::string name;
  std::optional<std::string> saved;
  ScopedSetEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) saved = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedSetEnv() {
    if (saved)
      ::setenv(name.c_str(), saved->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

class DesktopApps : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    MURMEX_NEEDS(display && *display, "no X display (DISPLAY is not set)");
    for (const char* p : {"dbus-daemon", "xprop", "xdotool"})
      MURMEX_NEEDS(on_path(p), p << " is not installed");
    for (const char* d : {"home", "run", "config", "cache", "data"}) fs::create_directories(dir / d);
    fs::permissions(dir / "run", fs::perms::owner_all);
    home_env = {"HOME=" + (dir / "home").string(),           "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
                "XDG_DATA_HOME=" + (dir / "data").string()};
    // What the session bus starts (the accessibility bus launcher, the
    // settings store the launcher keeps the switch in) never sees the real home.
    std::vector<std::string> bus_env = home_env;
    bus_env.push_back("PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    bus_env.push_back("DISPLAY=" + std::string(display));
    if (const char* xauth = std::getenv("XAUTHORITY")) bus_env.push_back("XAUTHORITY=" + std::string(xauth));
    // Services it starts find it as their session (else they would start one).
    const std::string address = "unix:path=" + (dir / "run" / "bus").string();
    bus_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    aside = std::make_unique<RootBusPropertyAside>();
    session_bus = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + address, "--print-address=1"}, bus_env,
        dir / "dbus.txt", false);
    session = session_bus->first_line();
    ASSERT_FALSE(session.empty()) << test::read_file(dir / "dbus.txt");
    for (const char* setting : kDesktopSettings) settings_before.push_back(desktop_setting(setting));
    keeper = std::make_unique<AccessibilityKeeper>(make_session_accessibility_switch(session),
                                                   dir / "data" / "accessibility-enabled");
    status = make_session_accessibility_switch(session);
    auto enabled = status->is_enabled();
    ASSERT_TRUE(enabled.has_value()) << enabled.error();
    ASSERT_FALSE(*enabled) << "a fresh session starts with the switch off";
    auto a11y = accessibility_bus_address(session);
    ASSERT_TRUE(a11y) << "no accessibility bus in the test session";
    reader_bus = std::make_unique<ScopedSetEnv>("AT_SPI_BUS_ADDRESS", *a11y);
    app_env = home_env;
    app_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session);
    app_env.push_back("AT_SPI_BUS_ADDRESS=" + *a11y);
  }

  void TearDown() override {
    if (!keeper) return;
    keeper->release();
    auto enabled = status->is_enabled();
    EXPECT_TRUE(enabled.has_value() && !*enabled) << "the switch is given back";
    // The bus launcher keeps the switch in the desktop's settings: they end
    // as they began.
    for (size_t i = 0; i < kDesktopSettings.size(); ++i)
      EXPECT_EQ(desktop_setting(kDesktopSettings[i]), settings_before[i]) << kDesktopSettings[i];
  }

  static constexpr std::array<const char*, 2> kDesktopSettings{
      "org.gnome.desktop.interface toolkit-accessibility", "org.gnome.desktop.a11y.applications screen-reader-enabled"};

  // As the test session's settings store has it (empty without gsettings).
  std::string desktop_setting(const std::string& schema_and_key) {
    std::string env;
    for (const auto& e : home_env) env += "'" + e + "' ";
    return run("env " + env + "DBUS_SESSION_BUS_ADDRESS='" + session + "' gsettings get " + schema_and_key +
               " 2>/dev/null");
  }

  // Polls the focused field until it shows `text`.
  bool focused_text_shows(const std::string& text, std::chrono::seconds limit) {
    auto reader = make_atspi_focused_text_reader();
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (reader->read_focused_editable_text() == text) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  void activate_window_of(pid_t pid) {
    auto id = run("xdotool search --sync --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null | head -1");
    if (!id.empty()) run("xdotool windowactivate --sync " + id + " 2>/dev/null");
  }

  // Dictated "I saw teh cat" into the field; the user then retypes the
  // field with the correction.
  void expect_correction_learned(pid_t app) {
    auto sink = std::make_shared<test::RecordingSink>();
    events::set_sink(sink);
    log::ScopedCapture cap;
    EditObserverOptions opts{make_atspi_focused_text_reader(), std::make_shared<test::FastClock>(),
                             dir / "corrections.json"};
    auto done = boost::asio::co_spawn(rt::io(), observe_post_delivery_edit_inner("I saw teh cat", opts),
                                      boost::asio::use_future);
    auto end = std::chrono::steady_clock::now() + 60s;
    bool edited = false;
    while (done.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
      if (!edited && cap.contains("correction_learning_observer_started")) {
        activate_window_of(app);
        // The new text goes in as one paste: the test clock reads every
        // 100 ms, so a stall mid-typing on a busy machine would otherwise
        // look like an edit the user had finished.
        run("printf %s 'Meeting notes: I saw the cat' | xclip -selection clipboard >/dev/null 2>&1 && "
            "xdotool key --clearmodifiers ctrl+a && xdotool key --clearmodifiers ctrl+v");
        edited = true;
      }
    }
    events::set_sink(nullptr);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the observer did not finish";
    ASSERT_TRUE(edited) << "no baseline was captured from the field";
    EXPECT_EQ(done.get(), EditObserverOutcome::Learned);
    ASSERT_FALSE(sink->events.empty());
    EXPECT_EQ(sink->events[0].second.dump(), R"({"wrong":"teh","corrected":"the","frequency":1})");
    auto stored = CorrectionStore(dir / "corrections.json").load_or_empty(0);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->corrections.size(), 1u);
    EXPECT_EQ(stored->corrections[0].wrong, "teh");
  }

  test::TempDir dir;
  std::vector<std::string> home_env, app_env, settings_before;
  std::unique_ptr<Child> session_bus;
  std::string session;
  std::unique_ptr<RootBusPropertyAside> aside;
  std::unique_ptr<AccessibilityKeeper> keeper;
  std::shared_ptr<AccessibilitySwitch> status;
  std::unique_ptr<ScopedSetEnv> reader_bus;
};

constexpr const char* kQtLineEdit = R"(
import sys
from PyQt5.QtWidgets import QApplication, QLineEdit, QVBoxLayout, QWidget
app = QApplication(sys.argv)
w = QWidget()
w.setWindowTitle("Qt Notes")
edit = QLineEdit("Meeting notes: I saw teh cat")
QVBoxLayout(w).addWidget(edit)
w.resize(500, 80)
w.show()
w.activateWindow()
edit.setFocus()
sys.exit(app.exec_())
)";

// Qt 5 publishes its widgets once it finds the accessibility bus named on the
// X root window; it embeds itself in the registry only at its start, so the
// keeper wakes the registry when it turns the switch on.
TEST_F(DesktopApps, QtLineEditCorrectionIsLearned) {
  MURMEX_NEEDS(std::system("/usr/bin/python3 -c 'import PyQt5.QtWidgets' 2>/dev/null") == 0,
               "python3-pyqt5 is not installed");
  test::write_file(dir / "qt_edit.py", kQtLineEdit);
  keeper->hold();
  ASSERT_TRUE(keeper->holding());
  ASSERT_EQ(status->is_enabled(), true);
  Child qt({"/usr/bin/python3", (dir / "qt_edit.py").string()}, app_env, dir / "qt.txt");
  activate_window_of(qt.pid());
  ASSERT_TRUE(focused_text_shows("Meeting notes: I saw teh cat", 20s)) << test::read_file(dir / "qt.txt");
  expect_correction_learned(qt.pid());
}

// A user's Chromium, started as usual (no accessibility flag) while learning
// is on. It publishes its pages only after an assistive client has asked for
// a node's attributes; nothing reads the field before the observer does, so
// the first dictation into a fresh browser must already be learned.
TEST_F(DesktopApps, ChromiumTextareaCorrectionIsLearned) {
  MURMEX_NEEDS(on_path("chromium"), "chromium is not installed");
  test::write_file(dir / "page.html",
                   "<!doctype html><title>Notes</title><textarea rows=5 cols=60 autofocus>"
                   "Meeting notes: I saw teh cat</textarea>");
  keeper->hold();
  ASSERT_EQ(status->is_enabled(), true);
  std::vector<std::string> argv{"chromium", "--no-first-run", "--disable-gpu", "--no-default-browser-check",
                                "--user-data-dir=" + (dir / "profile").string(),
                                "file://" + (dir / "page.html").string()};
  if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  Child browser(argv, app_env, dir / "chromium.txt");
  // The page has loaded once its title names the window. Polled: a search
  // fails outright when a window goes away under it, as browsers' do.
  auto loaded = [] {
    return !run("xdotool search --onlyvisible --name '^Notes - Chromium$' 2>/dev/null").empty();
  };
  for (auto end = std::chrono::steady_clock::now() + 40s; !loaded() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(loaded()) << test::read_file(dir / "chromium.txt");
  activate_window_of(browser.pid());
  expect_correction_learned(browser.pid());
}

}  // namespace
}  // namespace murmex
