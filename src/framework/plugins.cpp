/*
 * Implements the plug-ins a page or the program itself can call: analytics posts, clipboard,
 * opening links and files, restarting, system facts and panel windows. A command handler answers
 * the names it knows and returns nullopt, or false in the asynchronous case, for the rest. Slow
 * work leaves the caller's thread: HTTP requests and lingering opener processes get detached
 * threads, while GTK calls are carried to the main thread through Application. Failures travel as
 * plain text in std::unexpected, which command handlers pass on as the answer.
 */
#include "framework/plugins.h"

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace murmex::fw {

namespace fs = std::filesystem;

// ---- Analytics -----------------------------------------------------------------------

std::optional<std::string> AnalyticsPlugin::endpoint() {
  // Read again at each call, so no result is cached. An empty variable counts as unset.
  const char* v = std::getenv("MURMEX_ANALYTICS_ENDPOINT");
  if (!v || !*v) return std::nullopt;
  std::string url = v;
  bool loopback = url.starts_with("http://127.0.0.1") || url.starts_with("http://localhost") ||
                  url.starts_with("http://[::1]");
  // A refused URL looks the same to track as a missing one: both end in "no analytics endpoint is
  // configured".
  if (!url.starts_with("https://") && !loopback) return std::nullopt;
  return url;
}

// The return value covers just the checks made before sending. Once it reports success, the HTTP
// result goes to `done`, on the worker thread; when a check fails, `done` is not called.
Outcome AnalyticsPlugin::track(const std::string& event, const Json& properties, std::function<void(Outcome)> done) {
  if (!opted_in_) return std::unexpected(std::string("analytics is off (the user has not opted in)"));
  auto url = endpoint();
  if (!url) return std::unexpected(std::string("no analytics endpoint is configured"));
  Json body = {{"app_key", app_key_},
               {"event", event},
               {"properties", properties.is_null() ? Json::object() : properties},
               {"platform", OsPlugin::platform()},
               {"arch", OsPlugin::arch()}};
  // The thread outlives this call, so it owns the URL, the serialised body and the callback, and
  // touches no member of the plug-in.
  std::thread([url = *url, text = body.dump(), done = std::move(done)] {
    Outcome outcome;
    CURL* curl = curl_easy_init();
    if (!curl) {
      outcome = std::unexpected(std::string("cannot create an HTTP client"));
    } else {
      curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      // libcurl keeps this pointer without copying the text, so `text` must live until the
      // transfer ends. Setting it also turns the request into a POST.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
      // Timeouts must not use signals, which act on the whole process, because this runs outside
      // the main thread.
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
      // Discards the reply body, which libcurl would otherwise print to stdout. Returning less
      // than s * n would make the transfer fail.
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
      CURLcode rc = curl_easy_perform(curl);
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      // The transport error is tested first: without a response the status stays 0 and would be
      // reported as "HTTP 0".
      if (rc != CURLE_OK)
        outcome = std::unexpected(std::string(curl_easy_strerror(rc)));
      else if (status < 200 || status >= 300)
        outcome = std::unexpected("analytics endpoint answered HTTP " + std::to_string(status));
      // The header list may be freed only after the transfer, since the handle refers to it
      // without a copy.
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
    }
    if (done) done(outcome);
  }).detach();
  return {};
}

// ---- Clipboard -----------------------------------------------------------------------

Outcome ClipboardPlugin::write_text(const std::string& text) {
  auto app = Application::current();
  if (!app) return std::unexpected(std::string("no application"));
  // Set only: a clipboard manager gets it when the program quits (a store
  // now would wait on the manager, up to forever).
  auto write = [text] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
  };
  // The main thread must write directly: if it queued the job and waited on the future below, it
  // would block the very loop that has to run it.
  if (app->is_main_thread()) {
    write();
    return {};
  }
  // Done only once the clipboard holds the text: a paste or a read that
  // follows the answer must find it there, not the previous owner's.
  auto written = std::make_shared<std::promise<void>>();
  // The promise is shared with the queued job, so it still exists if the wait below gives up first
  // and the job runs later.
  auto future = written->get_future();
  if (auto queued = app->run_on_main([write, written] {
        write();
        written->set_value();
      });
      !queued)
    return queued;
  // Giving up does not cancel the queued job, so the text may still reach the clipboard after this
  // error is returned.
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return std::unexpected(std::string("writing the clipboard timed out"));
  return {};
}

Outcome ClipboardPlugin::read_text(std::function<void(std::optional<std::string>)> callback) {
  auto app = Application::current();
  if (!app) return std::unexpected(std::string("no application"));
  // GTK's callback carries a single pointer, so the function is boxed on the heap and must survive
  // until the text arrives. Ownership passes to that callback, which deletes the box after calling
  // it.
  auto* boxed = new std::function<void(std::optional<std::string>)>(std::move(callback));
  return app->run_on_main([boxed] {
    // The request is asynchronous and leaves the main loop running while another program supplies
    // the text. A clipboard without text arrives as null and becomes nullopt.
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
          (*cb)(text ? std::optional<std::string>(text) : std::nullopt);
          delete cb;
        },
        boxed);
  });
}

// ---- Shell ---------------------------------------------------------------------------

namespace {

// An opener child: its exit, and its stderr, which is read and dropped so a
// chatty browser never blocks on a full pipe (nor dies of a closed one).
struct OpenerChild {
  // The descriptors are plain integers and copying the struct does not duplicate them, so exactly
  // one copy may call close_all. A value of -1 means closed or not available.
  pid_t pid = -1;
  int pidfd = -1;
  int err = -1;
  bool exited = false;
  int status = 0;

  // Reads what is there (a bounded amount, so a deadline is still seen);
  // closes the pipe at its end.
  void drain() {
    char buf[4096];
    // At most 16 reads of 4096 bytes, 65536 in all, per call. The pipe must be non-blocking, or a
    // quiet child would hold the caller in read.
    for (int i = 0; i < 16 && err >= 0; ++i) {
      ssize_t n = read(err, buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      // EAGAIN means the pipe is empty but still open, so it is kept for the next round. End of
      // file or another error closes it, and err = -1 then tells pump that stderr is finished.
      if (n == 0 || errno != EAGAIN) {
        close(err);
        err = -1;
      }
      return;
    }
  }
  void try_reap() {
    // Once reaped, the pid may be given to another process, so it is not waited for again.
    if (exited) return;
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      exited = true;
      status = st;
    } else if (r < 0 && errno == ECHILD) {
      // `status` stays 0 here, which run_opener reads as a normal exit.
      exited = true;  // reaped elsewhere; nothing more to learn
    }
  }
  // Waits until the child exits (and, with `until_eof`, its stderr closes)
  // or the deadline passes. Wakes on the pidfd and the pipe, never on a tick.
  void pump(std::optional<std::chrono::steady_clock::time_point> deadline, bool until_eof) {
    while (!exited || (until_eof && err >= 0)) {
      int timeout = -1;
      if (deadline) {
        // The remaining time is worked out anew in each round, so wake-ups do not extend the
        // deadline. Fractions are cut off: with 0.6 ms left the count is 0 and the wait ends.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        timeout = static_cast<int>(left.count());
      }
      // poll skips negative descriptors. An exited child's pidfd stays readable, so leaving it in
      // would make the loop spin while it waits for stderr to close.
      pollfd fds[2] = {{exited ? -1 : pidfd, POLLIN, 0}, {err, POLLIN, 0}};
      // Without a pidfd (old kernel) look at the child every 100 ms.
      if (!exited && pidfd < 0 && (timeout < 0 || timeout > 100)) timeout = 100;
      int n = poll(fds, 2, timeout);
      // An interrupted poll carries on: both calls below are non-blocking and find out for
      // themselves what has changed.
      if (n < 0 && errno != EINTR) return;
      drain();
      try_reap();
    }
  }
  void close_all() {
    if (pidfd >= 0) close(pidfd);
    if (err >= 0) close(err);
    pidfd = err = -1;
  }
};

// Expects the status of a child that failed. Signals are tested first because WEXITSTATUS has a
// meaning only after a normal exit. Code 3 from xdg-open gives "no program to open it with", while
// 3 from firefox gives the general text with the number.
std::string failure_reason(const std::string& program, int status) {
  if (WIFSIGNALED(status)) return "the program that opens it stopped unexpectedly";
  int code = WEXITSTATUS(status);
  if (program == "xdg-open") {
    // xdg-open's documented exit codes.
    if (code == 2) return "it does not exist";
    if (code == 3) return "no program to open it with";
  }
  return "the program that opens it failed (exit status " + std::to_string(code) + ")";
}

}  // namespace

// Starts the program and watches it for `settle`. A failure within that time is returned; a
// program still running at its end counts as opened, since a browser may stay up for hours.
Outcome ShellPlugin::run_opener(const std::vector<std::string>& argv_s, std::chrono::milliseconds settle) {
  if (argv_s.empty()) return std::unexpected(std::string("no program to open it with"));
  std::vector<char*> argv;
  for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child, apart from the copy made on descriptor 2,
  // which does not inherit the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("cannot start: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Our stdout may carry a protocol (the IPC harness speaks JSON there).
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  OpenerChild child;
  // posix_spawnp returns the error number itself, so `err` is what must be tested and printed, not
  // errno.
  int err = posix_spawnp(&child.pid, argv_s[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go, or the read end would not reach end of file even after the
  // child is gone.
  close(pipe_fds[1]);
  if (err != 0) {
    close(pipe_fds[0]);
    if (err == ENOENT || err == EACCES) return std::unexpected(std::string("no program to open it with"));
    return std::unexpected(std::string("cannot start the program that opens it: ") + std::strerror(err));
  }
  child.err = pipe_fds[0];
  fcntl(child.err, F_SETFL, fcntl(child.err, F_GETFL) | O_NONBLOCK);
  // On a kernel without this call the result is -1, which switches pump to its 100 ms checks.
  child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
  child.pump(std::chrono::steady_clock::now() + settle, false);
  // pump drains before it reaps, so output or the end of file that came between the two is still
  // unread. This last pass collects it and often spares the thread below.
  if (child.exited) child.drain();
  const bool done = child.exited && child.err < 0;
  const bool exited = child.exited;
  const int status = child.status;
  if (done) {
    child.close_all();
  } else {
    // Still running (or a program it started holds stderr): keep draining
    // and reap it when it ends, so it leaves no zombie.
    std::thread([child]() mutable {
      // The thread works on its own copy of `child` and is now the one that closes the
      // descriptors; this function must not touch them after the hand-off.
      child.pump(std::nullopt, true);
      child.close_all();
    }).detach();
  }
  // Reached with `exited` false when the program outlived `settle`, in which case there is no
  // status to judge.
  if (exited && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    return std::unexpected(failure_reason(argv_s[0], status));
  return {};
}

Outcome ShellPlugin::open(const std::string& target, const std::optional<std::string>& with,
                          std::chrono::milliseconds settle) {
  static const std::set<std::string> kPrograms = {"xdg-open", "firefox", "firefox-esr", "chromium",
                                                  "google-chrome", "brave-browser", "nautilus", "thunar",
                                                  "dolphin", "nemo", "pcmanfm"};
  // The prefixes are case-sensitive. A target without one of them has to be an absolute path, so
  // "notes.txt" is refused, as is "file:" followed by a path.
  bool url = target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:");
  if (!url && !fs::path(target).is_absolute())
    return std::unexpected("refusing to open `" + target + "`: not a web address or an absolute path");
  // Arguments are passed as C strings, so a NUL would silently cut the target short and open
  // something else.
  if (target.find('\0') != std::string::npos) return std::unexpected(std::string("invalid target"));
  std::string program = with.value_or("xdg-open");
  // The name must match an entry exactly, so a full path such as "/usr/bin/firefox" is refused.
  if (!kPrograms.contains(program)) return std::unexpected("program not allowed: " + program);
  // "--" keeps a target that begins with "-" from being read as an option.
  std::vector<std::string> argv = {program};
  // For nautilus and "/tmp" the arguments become nautilus, --, /tmp; xdg-open gets the target
  // alone.
  if (program != "xdg-open") argv.push_back("--");
  argv.push_back(target);
  auto r = run_opener(argv, settle);
  if (!r) {
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable path from throwing. A path that does
    // not exist is called "the file", giving "Could not open the file: it does not exist".
    const char* what = url ? "the link" : fs::is_directory(target, ec) ? "the folder" : "the file";
    return std::unexpected(std::string("Could not open ") + what + ": " + r.error());
  }
  return {};
}

// Returning true means that `answer` has been or will be called, also for bad arguments; false
// leaves it untouched. A `with` that is not a string is ignored, so the default opener is used.
bool ShellPlugin::command_async(Application&, std::string_view cmd, const Json& args,
                                std::function<void(std::expected<Json, std::string>)>& answer) {
  if (cmd != "open") return false;
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
    answer(std::unexpected(std::string("invalid args `path` for command `open`: expected a string")));
    return true;
  }
  std::optional<std::string> with;
  if (args.contains("with") && args["with"].is_string()) with = args["with"].get<std::string>();
  // Waiting for the opener must not hold the main thread.
  auto job = [path = args["path"].get<std::string>(), with, answer]() {
    // The job holds copies of the path, `with` and `answer`, because the caller's references may
    // be gone by the time it runs. The answer is therefore given on whichever thread runs the job.
    auto r = open(path, with);
    answer(r ? std::expected<Json, std::string>(Json(nullptr)) : std::unexpected(r.error()));
  };
  if (background_)
    background_(std::move(job));
  else
    std::thread(std::move(job)).detach();
  return true;
}

// ---- Process -------------------------------------------------------------------------

Outcome ProcessPlugin::restart() {
  // execv replaces the process in place: the pid stays, no destructors or exit handlers run, and
  // execution comes back here only on failure. The new program gets its path as the sole argument,
  // so earlier command-line options are dropped.
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the program: " + ec.message());
  std::string path = exe.string();
  char* argv[] = {path.data(), nullptr};
  execv(path.c_str(), argv);
  return std::unexpected(std::string("cannot restart: ") + std::strerror(errno));
}

std::optional<std::expected<Json, std::string>> ProcessPlugin::command(Application& app, std::string_view cmd,
                                                                       const Json& args) {
  if (cmd == "exit") {
    // A missing `code`, or one that is not an integer such as "3" or 1.5, exits with 0.
    int code = args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
    app.exit(code);
    return Json(nullptr);
  }
  if (cmd == "restart") {
    // restart returns only when it failed, so reading error() without a test is valid.
    auto r = restart();
    return std::unexpected(r.error());
  }
  return std::nullopt;
}

// ---- OS ------------------------------------------------------------------------------

std::string OsPlugin::version() {
  // This is the kernel release, not the name or version of a distribution.
  utsname u{};
  return uname(&u) == 0 ? u.release : "";
}

std::string OsPlugin::arch() {
  utsname u{};
  return uname(&u) == 0 ? u.machine : "";
}

std::string OsPlugin::hostname() {
  // The last byte is held back and stays zero, so the name is terminated even if the system cuts
  // it to fit.
  char buf[256] = {};
  return gethostname(buf, sizeof(buf) - 1) == 0 ? buf : "";
}

std::string OsPlugin::locale() {
  const char* v = nullptr;
  // The first variable that is set and not empty wins, in the order POSIX gives them. If none
  // qualifies, `v` ends as LANG's null or empty value, hence the second test below.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    v = std::getenv(name);
    if (v && *v) break;
  }
  std::string s = v && *v ? v : "en_US";
  // Encoding and modifier are cut before the "C" test, so "C.UTF-8" becomes "C" and then "en-US".
  // "de_DE.UTF-8" gives "de-DE", and "ca_ES@valencia" gives "ca-ES".
  if (auto dot = s.find_first_of(".@"); dot != std::string::npos) s.resize(dot);
  if (s == "C" || s == "POSIX") s = "en_US";
  for (auto& c : s)
    if (c == '_') c = '-';
  return s;
}

std::optional<std::expected<Json, std::string>> OsPlugin::command(Application&, std::string_view cmd, const Json&) {
  if (cmd == "platform") return Json(platform());
  if (cmd == "version") return Json(version());
  if (cmd == "arch") return Json(arch());
  if (cmd == "hostname") return Json(hostname());
  if (cmd == "locale") return Json(locale());
  return std::nullopt;
}

// ---- Panel ---------------------------------------------------------------------------

Outcome PanelPlugin::to_panel(WebviewWindow& window) {
  auto app = Application::current();
  if (!app) return std::unexpected(std::string("no application"));
  Outcome out;
  // Capturing by reference relies on the call returning after the lambda has finished. `r` tells
  // whether it could be run at all, `out` what happened inside.
  auto r = app->run_on_main_sync([&] {
    GtkWidget* w = window.gtk_window();
    if (!w) {
      out = std::unexpected(std::string("the window has no native window"));
      return;
    }
    auto* gw = GTK_WINDOW(w);
    bool was_visible = gtk_widget_get_visible(w);
    // Window managers read the type when the window is mapped.
    if (was_visible) gtk_widget_hide(w);
    gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_UTILITY);
    // A panel should not take the keyboard from the window the user is typing in, neither on a
    // click nor when it appears.
    gtk_window_set_accept_focus(gw, FALSE);
    gtk_window_set_focus_on_map(gw, FALSE);
    gtk_window_set_keep_above(gw, TRUE);
    gtk_window_set_skip_taskbar_hint(gw, TRUE);
    gtk_window_set_skip_pager_hint(gw, TRUE);
    gtk_window_stick(gw);
    // Realizing creates the native window without showing it, so the type can also be set there
    // before it is mapped. A window that was hidden stays hidden.
    gtk_widget_realize(w);
    if (GdkWindow* gdk = gtk_widget_get_window(w)) gdk_window_set_type_hint(gdk, GDK_WINDOW_TYPE_HINT_UTILITY);
    if (was_visible) gtk_widget_show(w);
  });
  if (!r) return r;
  return out;
}

// ---- App info ------------------------------------------------------------------------

std::optional<std::expected<Json, std::string>> AppInfoPlugin::command(Application& app, std::string_view cmd,
                                                                       const Json&) {
  if (cmd == "version") return Json(app.context().version);
  if (cmd == "name") return Json(app.context().product_name);
  if (cmd == "identifier") return Json(app.context().identifier);
  return std::nullopt;
}

}  // namespace murmex::fw
