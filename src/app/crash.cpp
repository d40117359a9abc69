/*
 * Turns uncaught exceptions, explicit fatal errors and fatal signals into a text block on standard
 * error. on_terminate and fatal() then run the before-exit function and leave with status 101,
 * while the signal handler lets the signal itself end the process. These three share g_reported,
 * so whichever comes first writes the block and a later one skips its own. Exceptions caught in a
 * thread started by spawn_thread go through report() instead, which leaves the flag alone and lets
 * the process go on.
 */
#include "app/crash.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <execinfo.h>
#include <unistd.h>

namespace murmex::crash {

namespace {

std::atomic<bool> g_reported{false};  // a fatal block has been written
std::mutex g_before_exit_mutex;
// Allocated once and never freed, so static destruction cannot take the function away while
// another thread is still about to call it.
std::function<void()>& before_exit() {
  static auto* f = new std::function<void()>();
  return *f;
}

// Copies the function under the lock and calls it after the release, so one that itself calls
// set_before_exit does not deadlock.
void run_before_exit() {
  std::function<void()> f;
  {
    std::lock_guard lock(g_before_exit_mutex);
    f = before_exit();
  }
  if (f) f();
}

void write_stderr(std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

std::string current_exception_text(std::string& location) {
  location = "unknown_location";
  auto ep = std::current_exception();
  // Terminate can also run with no exception in flight, for instance when a joinable std::thread
  // is destroyed.
  if (!ep) return "Unknown panic payload";
  try {
    // Panic derives from std::exception, so its handler has to come first or the location would be
    // lost.
    std::rethrow_exception(ep);
  } catch (const Panic& p) {
    location = p.location();
    return p.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "Unknown panic payload";
  } catch (...) {
    return "Unknown panic payload";
  }
}

void on_terminate() {
  std::string location;
  std::string message = current_exception_text(location);
  if (!g_reported.exchange(true)) write_stderr(format_panic(location, message, capture_backtrace()));
  run_before_exit();
  std::_Exit(101);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void on_fatal_signal(int sig) {
  if (!g_reported.exchange(true)) {
    // Only async-signal-safe calls from here on.
    write_stderr("PANIC at unknown_location: fatal signal ");
    write_stderr(signal_name(sig));
    if (backtrace_enabled()) {
      write_stderr("\nBacktrace:\n");
      void* frames[64];
      int n = ::backtrace(frames, 64);
      ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    } else {
      write_stderr("\n");
    }
  }
  // The signal stays blocked while its handler runs, so the raised one is delivered on return, and
  // the default action then ends the process with that signal's status.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

std::string location_text(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  // "/home/u/src/app/a.cpp" becomes "src/app/a.cpp". The last match counts, and a path without
  // "/src/" stays whole.
  if (auto pos = file.rfind("/src/"); pos != std::string_view::npos) file = file.substr(pos + 1);
  return std::string(file) + ":" + std::to_string(loc.line()) + ":" + std::to_string(loc.column());
}

std::string format_panic(std::string_view location, std::string_view message, std::string_view backtrace) {
  std::string out = "PANIC at ";
  out += location.empty() ? "unknown_location" : location;
  out += ": ";
  out += message;
  if (!backtrace.empty()) {
    out += "\nBacktrace:\n";
    out += backtrace;
    // Captured frames end in a newline of their own; dropping it leaves exactly one at the end of
    // the block.
    if (out.back() == '\n') out.pop_back();
  }
  out += "\n";
  return out;
}

bool backtrace_enabled() {
  const char* v = std::getenv("MURMEX_BACKTRACE");
  return !(v && std::string_view(v) == "0");
}

std::string capture_backtrace() {
  if (!backtrace_enabled()) return "";
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  if (!symbols) return "";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += std::to_string(i);
    out += ": ";
    out += symbols[i];
    out += "\n";
  }
  // The array and its strings are one allocation, so only the array pointer is freed.
  std::free(symbols);
  return out;
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::set_terminate(on_terminate);
    // An alternate stack so a stack overflow can still be reported.
    static std::vector<char> alt(1 << 16);
    stack_t ss{};
    ss.ss_sp = alt.data();
    ss.ss_size = alt.size();
    sigaltstack(&ss, nullptr);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
      struct sigaction sa{};
      sa.sa_handler = on_fatal_signal;
      sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, nullptr);
    }
  });
}

void report(std::string_view location, std::string_view message) {
  write_stderr(format_panic(location, message, capture_backtrace()));
}

void report_current_exception() {
  std::string location;
  std::string message = current_exception_text(location);
  report(location, message);
}

void panic(std::string message, std::source_location loc) { throw Panic(std::move(message), location_text(loc)); }

void fatal(std::string_view message, std::source_location loc) {
  if (!g_reported.exchange(true)) report(location_text(loc), message);
  run_before_exit();
  std::_Exit(101);
}

void spawn_thread(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      // Uncaught here, the exception would reach the terminate handler and end the whole process.
      report_current_exception();
    }
  }).detach();
}

void set_before_exit(std::function<void()> fn) {
  std::lock_guard lock(g_before_exit_mutex);
  before_exit() = std::move(fn);
}

}  // namespace murmex::crash
