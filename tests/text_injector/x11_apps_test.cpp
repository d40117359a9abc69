// Dictated text lands byte for byte in real applications of the desktop:
// GTK, Qt, xterm and a VTE terminal, under several keyboard layouts. Each
// application reports what it received (its widget's text, or the bytes its
// terminal delivered), and the user's clipboard and primary selection are
// the same afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "support/session.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "text_injector/display_session.h"
#include "text_injector/injector.h"
#include "text_injector/platform/platform.h"

namespace murmex::text_injector {
namespace {

const std::string kAppsDir = MURMEX_SOURCE_DIR "/tests/text_injector/apps";

// A textarea that posts its value, numbered, at every change.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>murmex-page</title></head>
<body><textarea id="t" autofocus style="width:90vw;height:80vh"></textarea><script>
let n = 0;
const t = document.getElementById("t");
t.addEventListener("input", () => fetch("/value", {method: "POST", body: (++n) + "\n" + t.value}));
t.focus();
</script></body></html>)";

struct Sample {
  const char* name;
  std::string text;
  bool multiline;
};

// Repeats of "wordN é " (8 graphemes): 19 are typed in two chunks, 55 pasted.
std::string words(int repeats) {
  std::string out;
  for (int i = 0; i < repeats; ++i) out += "word" + std::to_string(i % 10) + " é ";
  return out;
}

const std::vector<Sample>& corpus() {
  static const std::vector<Sample> samples = {
      {"ascii", "Hello, world! (a+b)=c; \"q\" & 'a' @#$%^*_-~[]{}|\\/<>?`", false},
      {"accents", "é ß Č ñ", false},
      {"cjk", "你好世界", false},
      {"emoji", "ok 👍🏽 done", false},
      {"paragraph", "First line, one.\nSecond line: ünïcode ß.\nThird", true},
      {"chunked", words(19), false},
      {"long", words(55), false},
  };
  return samples;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t spawn_app(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 5) != "LANG=" && std::string_view(*e).substr(0, 7) != "LC_ALL=")
      env_store.emplace_back(*e);
  env_store.emplace_back("LANG=C.UTF-8");
  env_store.emplace_back("LC_ALL=C.UTF-8");
  env_store.emplace_back("NO_AT_BRIDGE=1");
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own: programs that start helpers (LibreOffice) end whole.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool tool_present(const std::string& name) { return run_program({"sh", "-c", "command -v " + name}).code == 0; }

// Inside the test session every program the tests need is installed
// (scripts/apt-packages-test.txt): one missing or not starting is a failure
// there, and a skip only where the tests run outside it.
bool in_test_session() { return std::getenv("MURMEX_TEST_SESSION") != nullptr; }
#define SKIP_OR_FAIL(why)                \
  do {                                   \
    if (in_test_session()) FAIL() << why; \
    GTEST_SKIP() << why;                 \
  } while (0)

// Firefox: no first-run pages, and every request that is not for the test
// page goes to a closed port on loopback.
constexpr const char* kFirefoxPrefs = R"(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.enabled", false);
user_pref("network.proxy.type", 1);
user_pref("network.proxy.http", "127.0.0.1");
user_pref("network.proxy.http_port", 9);
user_pref("network.proxy.ssl", "127.0.0.1");
user_pref("network.proxy.ssl_port", 9);
user_pref("network.proxy.no_proxies_on", "");
user_pref("network.proxy.allow_hijacking_localhost", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
)";

// Emacs writes its buffer to a file at every change.
std::string emacs_setup(const std::string& out) {
  return "(progn (setq frame-title-format \"murmex-emacs\")"
         " (switch-to-buffer (get-buffer-create \"murmex\"))"
         " (add-hook 'after-change-functions (lambda (&rest _) (let ((coding-system-for-write 'utf-8-unix))"
         " (write-region nil nil \"" + out + "\" nil 'silent))) nil t)"
         " (write-region \"\" nil \"" + out + ".ready\" nil 'silent))";
}

// The window of a program by its title (a regular expression), once shown;
// slow starts under a loaded test run get longer.
std::string find_window(const std::string& title) {
  const int tries = in_test_session() ? 900 : 300;
  for (int i = 0; i < tries; ++i) {
    auto r = run_program({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    if (r.code == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
    test::spin(100ms);
  }
  return {};
}

struct Target {
  std::string name;
  bool multiline;
};

class AppHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMEX_NEEDS(test::has_display(), "no X display");
    ASSERT_TRUE(gtk_app());
  }
  void TearDown() override {
    if (pid_ > 0) (void)test::stop_child(pid_, std::chrono::seconds(10), /*group=*/true);
    window_.reset();
    if (page_) page_->stop();
    run_program({"setxkbmap", "-layout", "us"});
    // The xclip servers of the user's selections end once someone else owns
    // them; left running they would hold this test's output open.
    for (GdkAtom selection : {GDK_SELECTION_CLIPBOARD, GDK_SELECTION_PRIMARY}) {
      gtk_clipboard_set_text(gtk_clipboard_get(selection), "", 0);
      gtk_clipboard_clear(gtk_clipboard_get(selection));
    }
    test::spin(200ms);
  }

  // Starts the application and gives it the keyboard; false when it is not
  // installed (the test is skipped then).
  bool start(const std::string& app) {
    out_ = dir_.path() / "received.txt";
    if (app == "gtk-entry" || app == "gtk-view") {
      window_ = std::make_unique<test::TestWindow>();
      multiline_ = app == "gtk-view";
      return window_->focus(multiline_ ? window_->view() : window_->entry());
    }
    std::vector<std::string> argv;
    std::string title;
    if (app == "qt-line" || app == "qt-text") {
      argv = {"/usr/bin/python3", kAppsDir + "/qt_editor.py", out_.string(), app == "qt-line" ? "line" : "text"};
      title = "murmex-qt";
      multiline_ = app == "qt-text";
    } else if (app == "xterm") {
      if (!tool_present("xterm")) return false;
      argv = {"xterm", "-u8", "-T", "murmex-xterm", "-e", "/usr/bin/python3", kAppsDir + "/tty_reader.py",
              out_.string()};
      title = "murmex-xterm";
      multiline_ = true;
    } else if (app == "chromium") {
      if (!tool_present("chromium")) return false;
      serve_page();
      argv = {"chromium", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--disable-default-apps", "--password-store=basic",
              "--user-data-dir=" + (dir_.path() / "chromium").string(), "--app=" + page_->url("/")};
      title = "murmex-page";
      multiline_ = true;
    } else if (app == "firefox") {
      if (!tool_present("firefox-esr")) return false;
      serve_page();
      const auto profile = dir_.path() / "firefox";
      std::filesystem::create_directories(profile);
      test::write_file(profile / "user.js", kFirefoxPrefs);
      argv = {"firefox-esr", "--new-instance", "--profile", profile.string(), "--kiosk", page_->url("/")};
      title = "murmex-page.*";
      multiline_ = true;
    } else if (app == "emacs") {
      if (!tool_present("emacs")) return false;
      argv = {"emacs", "-Q", "--eval", emacs_setup(out_.string())};
      title = "murmex-emacs";
      multiline_ = true;
    } else if (app == "vte") {
      argv = {"/usr/bin/python3", kAppsDir + "/vte_terminal.py", out_.string()};
      title = "murmex-vte";
      multiline_ = true;
    } else if (app == "java") {
      if (!tool_present("javac")) return false;
      const auto classes = dir_.path() / "java";
      if (run_program({"javac", "-d", classes.string(), kAppsDir + "/JavaEditor.java"}).code != 0) return false;
      argv = {"java", "-cp", classes.string(), "JavaEditor", out_.string()};
      title = "murmex-java";
      multiline_ = true;
    } else if (app == "libreoffice") {
      if (!tool_present("soffice")) return false;
      // Its own X11 backend, not the GTK one.
      argv = {"env", "SAL_USE_VCLPLUGIN=gen", "soffice", "--writer", "--norestore", "--nologo", "--nolockcheck",
              "-env:UserInstallation=file://" + (dir_.path() / "lo").string()};
      title = ".* - LibreOffice Writer";
      multiline_ = true;
    }
    pid_ = spawn_app(argv);
    if (pid_ <= 0) return false;
    const std::string wid = find_window(title);
    if (wid.empty()) return false;
    if (app == "xterm" || app == "vte" || app == "emacs" || app == "java") {
      // The reader has put its terminal in raw mode.
      for (int i = 0; i < 100 && !std::filesystem::exists(out_.string() + ".ready"); ++i) test::spin(50ms);
    }
    run_program({"xdotool", "windowactivate", "--sync", wid});
    // Java keeps the X focus on a child of its own; set on the frame, it
    // would take no keys.
    if (app != "java") run_program({"xdotool", "windowfocus", "--sync", wid});
    test::spin(300ms);
    return true;
  }

  std::string received() {
    if (window_) return multiline_ ? window_->view_text() : window_->entry_text();
    if (page_) {
      std::lock_guard lock(page_mutex_);
      return page_value_;
    }
    return read_all(out_);
  }

  void serve_page() {
    page_ = std::make_unique<test::HttpServer>();
    page_->serve("/", kPage);
    page_->on("/value", [this](const test::HttpRequest& r, test::Conn& c) {
      const auto nl = r.body.find('\n');
      const long seq = std::stol(r.body.substr(0, nl));
      {
        std::lock_guard lock(page_mutex_);
        if (seq > page_seq_) {
          page_seq_ = seq;
          page_value_ = r.body.substr(nl + 1);
        }
      }
      c.respond(200, "OK", "");
    });
  }

  std::string selection(const char* which) {
    auto r = run_program({"xclip", "-selection", which, "-o"});
    return r.code == 0 ? r.out : "<unreadable>";
  }

  // Inserts every sample the application takes and checks what arrived and
  // that the user's clipboard and primary selection are the same afterwards.
  void insert_corpus(const std::string& app, const std::string& layout) {
    ASSERT_EQ(run_program({"setxkbmap", "-layout", layout}).code, 0);
    // The user's own clipboard and primary selection, served by xclip.
    auto clip = dir_.path() / "clip.txt";
    test::write_file(clip, "the user's clipboard");
    ASSERT_EQ(run_program({"xclip", "-selection", "clipboard", "-i", clip.string()}).code, 0);
    test::write_file(clip, "the user's selection");
    ASSERT_EQ(run_program({"xclip", "-selection", "primary", "-i", clip.string()}).code, 0);

    // A terminal gets every text on one line: a shell runs a line break.
    const bool terminal = app == "xterm" || app == "vte";
    for (const auto& sample : corpus()) {
      if (sample.multiline && !multiline_) continue;
      const std::string before = received();
      const std::string want = before + (terminal ? one_line(sample.text) : sample.text);
      run_with_loop([&] { insert_text(sample.text); }, [&] { return received() == want; }, 30s);
      EXPECT_EQ(received(), want) << app << " / " << layout << " / " << sample.name;
    }
    // Let the last restore run, then both selections are the user's again.
    test::spin(400ms);
    EXPECT_EQ(selection("clipboard"), "the user's clipboard") << app << " / " << layout;
    EXPECT_EQ(selection("primary"), "the user's selection") << app << " / " << layout;
  }

  test::TempDir dir_;
  std::filesystem::path out_;
  std::unique_ptr<test::TestWindow> window_;
  std::unique_ptr<test::HttpServer> page_;
  std::mutex page_mutex_;
  long page_seq_ = 0;
  std::string page_value_;
  pid_t pid_ = -1;
  bool multiline_ = false;
};

class InsertIntoApps : public AppHarness,
                       public ::testing::WithParamInterface<std::tuple<std::string, std::string>> {};

TEST_P(InsertIntoApps, TextArrivesExactlyAndSelectionsStay) {
  const auto& [app, layout] = GetParam();
  if (app.starts_with("qt") && run_program({"/usr/bin/python3", "-c", "import PyQt5"}).code != 0)
    SKIP_OR_FAIL("python3-pyqt5 is not installed");
  if (app == "vte" && run_program({"/usr/bin/python3", "-c",
                                   "import gi; gi.require_version('Vte', '2.91')"}).code != 0)
    SKIP_OR_FAIL("gir1.2-vte-2.91 is not installed");
  ASSERT_TRUE(start(app)) << app << " did not start";
  insert_corpus(app, layout);
}

// Applications slow to start: one instance goes through every layout.
class InsertIntoSlowApps : public AppHarness, public ::testing::WithParamInterface<std::string> {};

TEST_P(InsertIntoSlowApps, TextArrivesExactlyInEveryLayout) {
  const std::string& app = GetParam();
  if (!start(app)) SKIP_OR_FAIL(app << " is not installed or did not start");
  for (const char* layout : {"us", "de", "fr", "ru"}) insert_corpus(app, layout);
}

INSTANTIATE_TEST_SUITE_P(Desktop, InsertIntoSlowApps, ::testing::Values("emacs", "firefox"));

std::string param_name(const ::testing::TestParamInfo<InsertIntoApps::ParamType>& info) {
  std::string name = std::get<0>(info.param) + "_" + std::get<1>(info.param);
  for (auto& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// Neo puts Insert and most punctuation on other levels: the paste chords
// and the typed characters come from the keymap as it is.
INSTANTIATE_TEST_SUITE_P(Neo, InsertIntoApps,
                         ::testing::Combine(::testing::Values("gtk-view", "xterm", "vte"),
                                            ::testing::Values("de(neo)")),
                         param_name);

INSTANTIATE_TEST_SUITE_P(Desktop, InsertIntoApps,
                         ::testing::Combine(::testing::Values("gtk-entry", "gtk-view", "qt-line", "qt-text", "xterm",
                                                              "vte", "chromium"),
                                            ::testing::Values("us", "de", "fr", "ru")),
                         param_name);

TEST(PasteChord, FollowsTheWindowClass) {
  using platform::PasteChord;
  struct Case {
    const char* instance;
    const char* klass;
    PasteChord want;
  };
  const Case cases[] = {
      {"xterm", "XTerm", PasteChord::ShiftInsert},
      {"urxvt", "URxvt", PasteChord::ShiftInsert},
      {"gnome-terminal-server", "Gnome-terminal", PasteChord::ShiftInsert},
      {"konsole", "konsole", PasteChord::ShiftInsert},
      {"Alacritty", "Alacritty", PasteChord::ShiftInsert},
      {"vte-test-terminal", "Vte_terminal.py", PasteChord::ShiftInsert},
      {"someterm", "Someterm", PasteChord::ShiftInsert},
      {"emacs", "Emacs", PasteChord::ShiftInsertClipboard},
      {"gedit", "Gedit", PasteChord::CtrlV},
      {"chromium", "Chromium", PasteChord::CtrlV},
      {"", "", PasteChord::CtrlV},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::paste_chord_for_class(c.instance, c.klass), c.want) << c.instance;
}

TEST(PasteChord, ChromiumFamilyReadsShortcutsByPosition) {
  EXPECT_TRUE(platform::positional_shortcuts("chromium", "Chromium"));
  EXPECT_TRUE(platform::positional_shortcuts("google-chrome", "Google-chrome"));
  EXPECT_FALSE(platform::positional_shortcuts("Navigator", "firefox-esr"));
  EXPECT_FALSE(platform::positional_shortcuts("gedit", "Gedit"));
}

TEST(PasteChord, JavaWindowsGetTextsBeyondTheBmpPasted) {
  struct Case {
    const char* instance;
    const char* klass;
    const char* text;
    bool paste;
  };
  const Case cases[] = {
      {"sun-awt-X11-XFramePeer", "Main", "ok 👍 done", true},
      {"Focus-Proxy-Window", "FocusProxy", "ok 👍 done", true},
      {"sun-awt-X11-XFramePeer", "Main", "café 你好", false},
      {"gedit", "Gedit", "ok 👍 done", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::java_class(c.instance, c.klass) && platform::beyond_16_bits(c.text), c.paste) << c.text;
}

// The focus sits on Java's focus proxy, a child window with a class of its
// own, under a frame whose class is the program's: emoji are pasted, since
// typed they arrive cut to their low 16 bits.
TEST_F(AppHarness, JavaGetsEmojiPastedAndTheRestTyped) {
  if (!start("java")) SKIP_OR_FAIL("java is not installed or did not start");
  const std::string text = "Hello, naïve world";
  run_with_loop([&] { insert_text(text); }, [&] { return received() == text; }, 30s);
  EXPECT_EQ(received(), text);
  const std::string emoji = text + " 👍🎉 ok";
  run_with_loop([&] { insert_text(" 👍🎉 ok"); }, [&] { return received() == emoji; }, 30s);
  EXPECT_EQ(received(), emoji);
}

// A shell without bracketed paste (dash) runs every line break it gets,
// typed or pasted: a dictated text reaches it on one line and runs nothing.
TEST_F(AppHarness, ATerminalShellRunsNoLineOfADictatedText) {
  if (!tool_present("xterm") || !tool_present("dash")) SKIP_OR_FAIL("xterm or dash is not installed");
  pid_ = spawn_app({"xterm", "-T", "murmex-dash", "-e", "env", "-u", "ENV", "PS1=$ ", "dash", "-i"});
  const std::string wid = find_window("murmex-dash");
  ASSERT_FALSE(wid.empty()) << "xterm did not start";
  run_program({"xdotool", "windowactivate", "--sync", wid});
  run_program({"xdotool", "windowfocus", "--sync", wid});
  struct Case {
    std::string text, want;
  };
  const auto marker = dir_.path() / "marker";
  const Case cases[] = {
      {"hello\ntouch " + marker.string() + "\n", "hello touch " + marker.string() + "\n"},
      {"hello\rtouch " + marker.string() + "\r\nagain", "hello touch " + marker.string() + " again\n"},
  };
  for (const auto& c : cases) {
    const auto shown = dir_.path() / "shown";
    std::filesystem::remove(shown);
    // The line begins as an echo into a file, so what the text adds to it
    // shows there once the line is run.
    run_program({"xdotool", "type", "echo "});
    ASSERT_TRUE(run_with_loop([&] { insert_text(c.text); }));
    gtk_app()->iterate_until([&] { return std::filesystem::exists(marker); }, 2s);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the shell ran a line of the text";
    run_program({"xdotool", "type", " > " + shown.string()});
    run_program({"xdotool", "key", "Return"});
    gtk_app()->iterate_until([&] { return read_all(shown) == c.want; }, 10s);
    EXPECT_EQ(read_all(shown), c.want) << "the text did not reach the shell whole";
  }
}

// LibreOffice's own X11 backend takes a key pressed again right after its
// release for auto-repeat and drops it: every doubled letter arrives, those
// typed with Shift held too.
TEST_F(AppHarness, LibreOfficeKeepsRepeatedLetters) {
  if (!start("libreoffice")) SKIP_OR_FAIL("libreoffice is not installed or did not start");
  const std::string text = "Hello all, see 100 bookkeeper committee in MISSISSIPPI";
  // What the document holds, read through its own copy.
  auto document = [&] {
    run_program({"xdotool", "key", "--clearmodifiers", "ctrl+a", "ctrl+c"});
    test::spin(200ms);
    return selection("clipboard");
  };
  ASSERT_TRUE(run_with_loop([&] { insert_text(text); }));
  // A loaded machine may take a while to show it all.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((got = document()) != text && std::chrono::steady_clock::now() < deadline) test::spin(250ms);
  EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace murmex::text_injector
