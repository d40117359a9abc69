// Typing on a real X display when the text needs more characters than the
// keyboard has spare keys, when the user holds a modifier, and when the
// focus moves away meanwhile; each text is read back from a GTK text view.
#include <gtest/gtest.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <xcb/xcb.h>


#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <future>
#include <thread>

#include "text_injector/display_session.h"
#include "support/session.h"
#include "text_injector/injector.h"
#include "text_injector/platform/platform.h"
#include "text_injector/platform/spare_keys.h"

namespace murmex::text_injector {
namespace {

// 264 characters, 45 of them distinct Cyrillic letters: over the spare keys
// of a US layout twice over.
const std::string kRussian =
    "Съешь же ещё этих мягких французских булок, да выпей чаю. Широкая электрификация южных губерний даст "
    "мощный толчок подъёму сельского хозяйства. Любя, съешь щипцы, — вздохнёт мэр, — кайф жгуч! Ёжик "
    "в тумане. Я Ю Ц Ф Ы Ш. Жёлтый цвет — это хорошо, а ещё лучше синий.";
// 258 characters of English: every letter is missing from a plain Russian layout.
const std::string kEnglish =
    "Please send an email to the client before Friday with the updated quote, the signed contract and "
    "a short summary of what we agreed during the call; Jack Quinn will review it, fix any typos, and "
    "forward the Zip archive to Valerie, Ken and Hugo by noon. Thanks";

// The first n characters (Unicode scalars) of a UTF-8 text.
std::string prefix(const std::string& s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n)
    for (++i; i < s.size() && (s[i] & 0xc0) == 0x80;) ++i;
  return s.substr(0, i);
}

// Counts the keyboard mapping changes the X server announces to clients.
class KeymapChanges {
 public:
  KeymapChanges() : c_(xcb_connect(nullptr, nullptr)) {}
  ~KeymapChanges() { xcb_disconnect(c_); }
  int count() {
    xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    std::free(r);  // a round trip, so every earlier event has arrived
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      if ((e->response_type & 0x7f) == XCB_MAPPING_NOTIFY &&
          reinterpret_cast<xcb_mapping_notify_event_t*>(e)->request == XCB_MAPPING_KEYBOARD)
        ++changes_;
      std::free(e);
    }
    return changes_;
  }

 private:
  xcb_connection_t* c_;
  int changes_ = 0;
};

// CPU seconds the window manager of this display has used so far; negative
// when none is found.
pid_t window_manager() {
  auto r = run_program({"pgrep", "-x", "openbox"});
  const std::string display = std::getenv("DISPLAY");
  std::istringstream pids(r.out);
  for (std::string pid; pids >> pid;) {
    std::ifstream env("/proc/" + pid + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(env, entry, '\0'))
      if (entry == "DISPLAY=" + display) return std::stoi(pid);
  }
  return -1;
}
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool key_down(const char* keysym_name) {
  Display* dpy = XOpenDisplay(nullptr);
  char keys[32];
  XQueryKeymap(dpy, keys);
  const KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(keysym_name));
  XCloseDisplay(dpy);
  return (keys[code / 8] >> (code % 8)) & 1;
}

class X11Typing : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMEX_NEEDS(test::has_display(), "no X display");
    ASSERT_TRUE(gtk_app());
    window = std::make_unique<test::TestWindow>();
  }
  void TearDown() override {
    window.reset();
    run_program({"setxkbmap", "-layout", "us"});
    test::spin(50ms);
  }
  void layout(const std::string& name) {
    ASSERT_EQ(run_program({"setxkbmap", "-layout", name}).code, 0);
    test::spin(100ms);
  }
  // Inserts and waits until the view shows `want`.
  InsertOutcome insert_until(const std::string& text, const std::string& want) {
    InsertOutcome outcome{};
    run_with_loop([&] { outcome = insert_text(text); }, [&] { return window->view_text() == want; }, 30s);
    return outcome;
  }
  std::unique_ptr<test::TestWindow> window;
};

TEST_F(X11Typing, LongTextsOverTheSpareKeysArriveWithFewKeymapChanges) {
  struct Case {
    const char* layout;
    const std::string& text;
  };
  const pid_t wm = window_manager();
  for (const Case& c : {Case{"us", kRussian}, Case{"ru", kEnglish}}) {
    layout(c.layout);
    window->clear();
    ASSERT_TRUE(window->focus(window->view()));
    KeymapChanges changes;
    const int before = changes.count();
    const double wm_before = wm > 0 ? cpu_seconds(wm) : 0;
    insert_until(c.text, c.text);
    EXPECT_EQ(window->view_text(), c.text) << c.layout;
    // One change per batch of spare keys: 19 spare keys hold the 45 distinct
    // letters in three batches (the old typing made one per character run).
    EXPECT_LE(changes.count() - before, 4) << c.layout;
    if (wm > 0) EXPECT_LT(cpu_seconds(wm) - wm_before, 1.0) << c.layout << ": window manager CPU";

    // The desktop answers at once: a new window gets the focus within 1 s.
    test::TestWindow next;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(next.focus(next.entry())) << c.layout;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.layout;
  }
}

TEST_F(X11Typing, SecondDictationSoonAfterTheFirstKeepsItsLetters) {
  struct Case {
    const char* layout;
    std::string first, second;
  };
  const Case cases[] = {
      {"us", "“quoted” «guillemets» — ½ € ñ ü ø å æ œ ß ð þ ł", " and then “quoted” again ø"},
      {"us", prefix(kRussian, 120), " Ёжик «в тумане» ещё раз"},
      {"ru", "Jack “quoted” it", " then Quinn wrote it again"},
  };
  for (const Case& c : cases) {
    layout(c.layout);
    window->clear();
    ASSERT_TRUE(window->focus(window->view()));
    insert_until(c.first, c.first);
    test::spin(300ms);
    insert_until(c.second, c.first + c.second);
    EXPECT_EQ(window->view_text(), c.first + c.second) << c.layout;
  }
}

TEST_F(X11Typing, HeldModifierDoesNotChangeTheTextAndStaysHeld) {
  struct Case {
    const char* key;
    std::string text;
  };
  const Case cases[] = {
      {"shift", "naïve café"},
      {"ctrl", "naïve café, vexed"},
      {"ctrl", "pasted while\nControl is held"},
      {"shift", "pasted while\nShift is held"},
  };
  for (const Case& c : cases) {
    window->clear();
    ASSERT_TRUE(window->focus(window->view()));
    // Another client holds the key down on the XTest keyboard.
    ASSERT_EQ(run_program({"xdotool", "keydown", c.key}).code, 0);
    insert_until(c.text, c.text);
    EXPECT_EQ(window->view_text(), c.text) << c.key;
    EXPECT_TRUE(key_down(std::string(c.key) == "shift" ? "Shift_L" : "Control_L")) << c.key << " was not held again";
    run_program({"xdotool", "keyup", c.key});
  }
}

TEST_F(X11Typing, FocusMovingAwayStopsTheTyping) {
  layout("us");
  // A second window of this process to take the focus away.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* other_view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(other), other_view);
  gtk_widget_show_all(other);
  test::spin(200ms);
  ASSERT_TRUE(window->focus(window->view()));

  // Long enough to be typed in several batches and chunks.
  const std::string text = kRussian + " " + prefix(kRussian, 120);
  // As soon as the first characters show, the focus goes to the other window.
  InsertOutcome outcome{};
  bool moved = false;
  auto typing = std::async(std::launch::async, [&] { return insert_text(text); });
  gtk_app()->iterate_until(
      [&] {
        if (!moved && !window->view_text().empty()) {
          GdkWindow* w = gtk_widget_get_window(other);
          XSetInputFocus(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w), RevertToParent, CurrentTime);
          XFlush(GDK_WINDOW_XDISPLAY(w));
          moved = true;
        }
        return typing.wait_for(0s) == std::future_status::ready;
      },
      20s);
  outcome = typing.get();
  test::spin(300ms);

  GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(other_view));
  GtkTextIter s, e;
  gtk_text_buffer_get_bounds(b, &s, &e);
  gchar* raw = gtk_text_buffer_get_text(b, &s, &e, FALSE);
  const std::string second = raw;
  g_free(raw);
  gtk_widget_destroy(other);

  EXPECT_EQ(outcome, InsertOutcome::FocusChanged);
  const std::string first = window->view_text();
  EXPECT_LT(first.size(), text.size());
  EXPECT_EQ(text.substr(0, first.size()), first) << "the first window got something else than the start";
  EXPECT_EQ(second, "") << "keys went to the other window";
}

// A key-holder process (tests/support/programs) with `args`, once it has
// said `word`; -1 when it did not. An inherited descriptor of the test's is
// open in it as fd 7, as one of murmex's parent would be.
pid_t start_holder(std::vector<std::string> args, const std::string& word) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 7, "/dev/null", O_RDONLY, 0);
  args.insert(args.begin(), MURMEX_BIN_DIR "/key-holder");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string said;
  pollfd p{out[0], POLLIN, 0};
  for (char c; rc == 0 && said != word + "\n" && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1;) said += c;
  close(out[0]);
  if (rc == 0 && said == word + "\n") return pid;
  if (rc == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return -1;
}

struct Child {
  pid_t pid;
  char state;
};
// The key guards `parent` started and has not reaped (zombies included).
std::vector<Child> key_guards_of(pid_t parent) {
  std::vector<Child> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.find("(murmex-key-guar)") == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent) out.push_back({std::stoi(entry.path().filename().string()), state});
  }
  return out;
}

std::set<std::string> open_fds(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out.insert(entry.path().filename().string());
  return out;
}

// The keys that carry `sym` on the server now.
std::vector<KeyCode> keys_carrying(KeySym sym) {
  std::vector<KeyCode> out;
  Display* dpy = XOpenDisplay(nullptr);
  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd);
  for (int k = xkb->min_key_code; k <= xkb->max_key_code; ++k)
    for (int i = 0; i < XkbKeyNumSyms(xkb, k); ++i)
      if (XkbKeySymsPtr(xkb, k)[i] == sym) out.push_back(static_cast<KeyCode>(k));
  XkbFreeKeyboard(xkb, 0, True);
  XCloseDisplay(dpy);
  return out;
}

// Binds (or with NoSymbol, unbinds) keys as another program would.
void bind_keys(const platform::spare_keys::KeyMap& keys) {
  Display* dpy = XOpenDisplay(nullptr);
  platform::spare_keys::rebind(dpy, keys, XkbTwoLevelIndex);
  XCloseDisplay(dpy);
}

// A key-holder (tests/support/programs) run under ptrace, so the test can
// hold it at the moment it has started a key guard: its posix_spawn is done
// (the guard runs its own program) and nothing after it has run yet.
class TracedHolder {
 public:
  TracedHolder() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const int inherited = open("/dev/null", O_RDONLY);
    std::string program = MURMEX_BIN_DIR "/key-holder";
    char* argv[] = {program.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
      dup2(out[1], 1);
      dup2(inherited, 7);  // a descriptor of its parent's, as murmex has them
      execve(argv[0], argv, environ);
      _exit(127);
    }
    close(out[1]);
    close(inherited);
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    if (pid_ < 0) return;
    threads_.insert(pid_);
    // The first stop is the exec's.
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (waitpid(pid_, &status, __WALL | WNOHANG) == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
      error_ = "the holder did not start traced (status " + std::to_string(status) + ")";
      return;
    }
    const intptr_t options = PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEVFORKDONE | PTRACE_O_EXITKILL;
    ptrace(PTRACE_SETOPTIONS, pid_, nullptr, reinterpret_cast<void*>(options));
    ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
  }
  ~TracedHolder() {
    end();
    if (out_ >= 0) close(out_);
  }
  TracedHolder(const TracedHolder&) = delete;
  TracedHolder& operator=(const TracedHolder&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }
  // The guards it has started, in order.
  const std::vector<pid_t>& guards() const { return guards_; }
  std::string said() {
    for (char c; read(out_, &c, 1) == 1;) said_ += c;
    return said_;
  }

  // Runs the holder until `done` holds (false after `limit`). The guard
  // number `hold_at` (from 1) is started, the holder is held right there.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit, size_t hold_at = 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (!error_.empty() || std::chrono::steady_clock::now() > end) return false;
      bool any = false;
      for (pid_t tid : std::vector<pid_t>(threads_.begin(), threads_.end())) {
        int status = 0;
        if (waitpid(tid, &status, __WALL | WNOHANG) != tid) continue;
        any = true;
        if (!WIFSTOPPED(status)) {
          threads_.erase(tid);
          if (tid == pid_) error_ = "the holder ended (status " + std::to_string(status) + ")";
          continue;
        }
        const int event = status >> 16;
        int pass = 0;
        unsigned long message = 0;
        if (event == PTRACE_EVENT_CLONE) {
          ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &message);
          threads_.insert(static_cast<pid_t>(message));
        } else if (event == PTRACE_EVENT_VFORK_DONE) {
          ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &message);
          std::ifstream comm("/proc/" + std::to_string(message) + "/comm");
          std::string name;
          if (std::getline(comm, name) && name == "murmex-key-guar") {
            guards_.push_back(static_cast<pid_t>(message));
            if (guards_.size() == hold_at) continue;  // left stopped
          }
        } else if (event == 0 && WSTOPSIG(status) != SIGSTOP) {
          pass = WSTOPSIG(status);  // the holder's own signal (SIGCHLD), passed on
        }
        ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(pass)));
      }
      if (!any) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Kills it and reaps its threads, the leader last.
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!threads_.empty() && std::chrono::steady_clock::now() < limit) {
      for (pid_t tid : std::vector<pid_t>(threads_.begin(), threads_.end())) {
        int status = 0;
        const pid_t r = waitpid(tid, &status, __WALL | WNOHANG);
        if ((r == tid && !WIFSTOPPED(status)) || (r < 0 && errno == ECHILD)) threads_.erase(tid);
      }
      std::this_thread::sleep_for(1ms);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::set<pid_t> threads_;
  std::vector<pid_t> guards_;
  std::string said_;
  std::string error_;
};

// A process of ours killed while it holds the paste chord's Control leaves
// no key down behind it, even when it dies the moment its key guard was
// replaced: the guard holds nothing of the process's but its socket, is
// reaped, and its replacement knows which keys are down from its start.
TEST_F(X11Typing, AKilledProcessLeavesNoKeyDown) {
  TracedHolder holder;
  ASSERT_GT(holder.pid(), 0);
  ASSERT_TRUE(holder.run_until([&] { return holder.said() == "down\n"; }, 20s))
      << holder.error() << "; said " << holder.said();
  EXPECT_TRUE(key_down("Control_L"));
  ASSERT_EQ(holder.guards().size(), 1u);
  const pid_t first = holder.guards()[0];
  // Once its loader has closed the libraries it read, nothing but its
  // standard descriptors stays open.
  const std::set<std::string> standard = {"0", "1", "2"};
  EXPECT_TRUE(gtk_app()->iterate_until([&] { return open_fds(first) == standard; }, 5s))
      << "the key guard holds a descriptor of its parent's";
  kill(first, SIGKILL);
  // Held where the replacement has started and the holder has done nothing since.
  ASSERT_TRUE(holder.run_until([&] { return holder.guards().size() == 2; }, 20s, 2)) << holder.error();
  const pid_t second = holder.guards()[1];
  const auto guards = key_guards_of(holder.pid());
  ASSERT_EQ(guards.size(), 1u) << "the killed key guard was not reaped";
  EXPECT_EQ(guards[0].pid, second);
  holder.end();
  const bool released = gtk_app()->iterate_until([] { return !key_down("Control_L"); }, 10s);
  if (!released) run_program({"xdotool", "keyup", "ctrl"});  // for the tests after this one
  EXPECT_TRUE(released) << "Control stayed down after the process was killed";
}

// Characters the layout lacks go on spare keys for a while after typing; a
// process killed in that while leaves none of them bound (19 spare keys run
// out after a few such ends), but a key another program bound since stays.
TEST_F(X11Typing, AKilledProcessGivesBackItsSpareKeys) {
  layout("us");
  ASSERT_TRUE(window->focus(window->view()));
  // More characters than one spare key carries (two or four levels).
  const pid_t pid = start_holder({"type", "éþøðæ"}, "typed");
  ASSERT_GT(pid, 0);
  const auto eacute = keys_carrying(XK_eacute);
  // A character on another key than é's.
  KeySym other = NoSymbol;
  for (KeySym sym : {XK_thorn, XK_oslash, XK_eth, XK_ae})
    if (const auto keys = keys_carrying(sym); keys.size() == 1 && keys != eacute) other = sym;
  if (eacute.size() == 1) bind_keys({{eacute[0], {XK_udiaeresis, NoSymbol}}});
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(eacute.size(), 1u);
  ASSERT_NE(other, static_cast<KeySym>(NoSymbol));
  EXPECT_TRUE(gtk_app()->iterate_until([&] { return keys_carrying(other).empty(); }, 2s))
      << "the spare key stayed bound";
  EXPECT_EQ(keys_carrying(XK_udiaeresis), eacute) << "a key another program bound was taken";
  bind_keys({{eacute[0], {NoSymbol, NoSymbol}}});
}

// A quit gives back what this process bound, and the next keyboard gives
// back what an ended process left, never what a running one holds.
TEST_F(X11Typing, SpareKeysAreGivenBackAtQuitAndReclaimedFromEndedProcesses) {
  namespace spare = platform::spare_keys;
  layout("us");
  ASSERT_TRUE(window->focus(window->view()));
  insert_until("ø", "ø");
  ASSERT_EQ(keys_carrying(XK_oslash).size(), 1u);
  platform::give_back_spare_keys();
  EXPECT_TRUE(keys_carrying(XK_oslash).empty());
  EXPECT_FALSE(std::filesystem::exists(spare::record_path(getpid())));

  // Three empty keys: bound by an ended process, by an ended process and
  // rebound by another program since, and by a running one.
  std::vector<KeyCode> empty;
  {
    Display* dpy = XOpenDisplay(nullptr);
    XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    for (int k = xkb->max_key_code; k >= xkb->min_key_code && empty.size() < 3; --k)
      if (XkbKeyNumSyms(xkb, k) == 0 && !xkb->map->modmap[k]) empty.push_back(static_cast<KeyCode>(k));
    XkbFreeKeyboard(xkb, 0, True);
    XCloseDisplay(dpy);
  }
  ASSERT_EQ(empty.size(), 3u);
  bind_keys({{empty[0], {XK_thorn, NoSymbol}}, {empty[1], {XK_udiaeresis, NoSymbol}}, {empty[2], {XK_ntilde, NoSymbol}}});
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  auto write = [](const std::filesystem::path& path, const std::string& keys) {
    std::ofstream(path) << "murmex-spare-keys 1\n" << keys;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  };
  const auto left = spare::record_path(ended), running = spare::record_path(getppid());
  write(left, std::to_string(empty[0]) + " " + std::to_string(XK_thorn) + " 0\n" + std::to_string(empty[1]) + " " +
                  std::to_string(XK_EuroSign) + " 0\n");
  write(running, std::to_string(empty[2]) + " " + std::to_string(XK_ntilde) + " 0\n");
  ASSERT_TRUE(platform::create_x11_keyboard());
  EXPECT_TRUE(keys_carrying(XK_thorn).empty());
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_EQ(keys_carrying(XK_udiaeresis), std::vector<KeyCode>{empty[1]});
  EXPECT_EQ(keys_carrying(XK_ntilde), std::vector<KeyCode>{empty[2]});
  EXPECT_TRUE(std::filesystem::exists(running));
  std::filesystem::remove(running);
  bind_keys({{empty[1], {NoSymbol, NoSymbol}}, {empty[2], {NoSymbol, NoSymbol}}});
}

// Only a record murmex can have written counts, and only for keys it can
// have bound: a FIFO named like a record answers at once, and a link, a file
// others may write, a line not in the record's form or a layout's own key
// leave the keys they name as they are.
TEST_F(X11Typing, SpareKeyRecordsCountOnlyAsOurFilesOfKeysWeCanHaveBound) {
  namespace fs = std::filesystem;
  namespace spare = platform::spare_keys;
  layout("us");
  KeyCode empty = 0;
  {
    Display* dpy = XOpenDisplay(nullptr);
    XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    for (int k = xkb->max_key_code; k >= xkb->min_key_code && !empty; --k)
      if (XkbKeyNumSyms(xkb, k) == 0 && !xkb->map->modmap[k]) empty = static_cast<KeyCode>(k);
    XkbFreeKeyboard(xkb, 0, True);
    XCloseDisplay(dpy);
  }
  ASSERT_NE(empty, 0);
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  const fs::path left = spare::record_path(ended);
  const fs::path elsewhere = left.parent_path() / "elsewhere";
  auto record = [](const fs::path& path, KeyCode code, KeySym a, KeySym b, const std::string& tail = "") {
    std::ofstream(path) << "murmex-spare-keys 1\n" << unsigned{code} << ' ' << a << ' ' << b << tail << '\n';
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  };
  const KeyCode a_key = keys_carrying(XK_a).at(0), one_key = keys_carrying(XK_1).at(0);
  struct Case {
    const char* what;
    std::function<void()> make;
    KeyCode code;  // the key it names, which keeps what it carries
    KeySym sym;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(left.c_str(), 0600), 0); }, empty, XK_thorn},
      {"a link to a record",
       [&] {
         record(elsewhere, empty, XK_thorn, NoSymbol);
         fs::create_symlink(elsewhere, left);
       },
       empty, XK_thorn},
      {"a record others may write",
       [&] {
         record(left, empty, XK_thorn, NoSymbol);
         fs::permissions(left, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
       },
       empty, XK_thorn},
      {"a line with more than levels", [&] { record(left, empty, XK_thorn, NoSymbol, " x"); }, empty, XK_thorn},
      {"the layout's own a key", [&] { record(left, a_key, XK_a, XK_A); }, a_key, XK_a},
      {"the layout's own 1 key", [&] { record(left, one_key, XK_1, XK_exclam); }, one_key, XK_1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.code == empty) bind_keys({{empty, {XK_thorn, NoSymbol}}});
    c.make();
    auto made = std::async(std::launch::async, [] { return platform::create_x11_keyboard().has_value(); });
    const bool answered = made.wait_for(10s) == std::future_status::ready;
    if (!answered)  // a reader stuck on the FIFO gets its end
      if (const int fd = open(left.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
    EXPECT_TRUE(answered) << "the keyboard did not answer";
    EXPECT_TRUE(made.get());
    const auto carrying = keys_carrying(c.sym);
    EXPECT_TRUE(std::find(carrying.begin(), carrying.end(), c.code) != carrying.end())
        << "key " << unsigned{c.code} << " was unbound";
    std::error_code ec;
    fs::remove(left, ec);
    fs::remove(elsewhere, ec);
    if (c.code == empty) bind_keys({{empty, {NoSymbol, NoSymbol}}});
  }
}

}  // namespace
}  // namespace murmex::text_injector
