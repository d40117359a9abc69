#pragma once
// An X display and a GTK application for tests that type, paste and read the
// clipboard. The display is the one in DISPLAY, or a private Xvfb started for
// the test program's lifetime. The application is built once, on the test
// thread, which becomes the GTK main thread; tests run their blocking work on
// other threads and iterate the loop meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/application.h"
#include "framework/plugins.h"
#include "support/child_process.h"

extern char** environ;

namespace murmex::test {

class XSession : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  void TearDown() override {
    (void)test::stop_child(pid_);
  }

 private:
  pid_t pid_ = 0;
};

inline bool has_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// The program's GTK application (with the clipboard plug-in), built once.
inline std::shared_ptr<fw::Application> gtk_app() {
  static std::shared_ptr<fw::Application> app = [] {
    fw::Context ctx;
    ctx.product_name = "murmex-test";
    ctx.identifier = "murmex-test";
    fw::Application::Builder b;
    b.plugin(std::make_shared<fw::ClipboardPlugin>());
    auto built = b.build(std::move(ctx));
    return built ? *built : nullptr;
  }();
  return app;
}

// Runs fn on a worker thread while the main loop turns, until it returns and
// `until` holds (or the time is up). True when both happened.
template <typename F>
bool run_with_loop(F&& fn, const std::function<bool()>& until = [] { return true; },
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto app = gtk_app();
  auto done = std::async(std::launch::async, std::forward<F>(fn));
  bool ok = app->iterate_until(
      [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready && until(); }, timeout);
  if (!ok) app->iterate_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                              std::chrono::seconds(30));
  return ok;
}

// Turns the main loop for a while (lets pending clipboard work finish).
inline void spin(std::chrono::milliseconds d) {
  gtk_app()->iterate_until([] { return false; }, d);
}

// Runs a program (argv, no shell) while the main loop turns, so it can talk
// to this process's clipboard; returns its exit code and standard output.
struct ProgramResult {
  int code = -1;
  std::string out;
};
inline ProgramResult run_program(std::vector<std::string> args, const std::string& stdin_path = "") {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (!stdin_path.empty()) posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return {};
  }
  ProgramResult result;
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  int status = 0;
  bool exited = false;
  auto app = gtk_app();
  app->iterate_until(
      [&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
        return exited && n <= 0;
      },
      std::chrono::seconds(30));
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(out[0]);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A top-level window with a single-line entry and a multi-line view; the
// widget given to focus() gets the keyboard.
class TestWindow {
 public:
  TestWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 200);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    entry_ = gtk_entry_new();
    view_ = gtk_text_view_new();
    gtk_box_pack_start(GTK_BOX(box), entry_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), view_, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    gtk_widget_show_all(window_);
  }
  ~TestWindow() { gtk_widget_destroy(window_); }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // Gives the widget the keyboard focus and waits until the window has it.
  bool focus(GtkWidget* widget) {
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(widget);
    return gtk_app()->iterate_until(
        [&] {
          GdkWindow* w = gtk_widget_get_window(window_);
          if (w) gdk_window_focus(w, GDK_CURRENT_TIME);
          return gtk_window_is_active(GTK_WINDOW(window_)) && gtk_widget_has_focus(widget);
        },
        std::chrono::seconds(10));
  }
  GtkWidget* entry() const { return entry_; }
  GtkWidget* view() const { return view_; }
  std::string entry_text() const { return gtk_entry_get_text(GTK_ENTRY(entry_)); }
  std::string view_text() const {
    GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(b, &s, &e);
    gchar* t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
    std::string out = t ? t : "";
    g_free(t);
    return out;
  }
  void clear() {
    gtk_entry_set_text(GTK_ENTRY(entry_), "");
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), "", 0);
  }

 private:
  GtkWidget* window_;
  GtkWidget* entry_;
  GtkWidget* view_;
};

}  // namespace murmex::test
