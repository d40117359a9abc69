#pragma once
// The process-wide panic report: every uncaught exception and every fatal
// signal, on any thread, prints one block to standard error:
//
//   PANIC at <file:line:column | unknown_location>: <message>
//   Backtrace:            (only when a backtrace was captured;
//   <frames>               MURMEX_BACKTRACE=0 switches capture off)
//
// A fatal error is an orderly stop with such a block and exit status 101.
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace murmex::crash {

// An error raised with panic(); carries where it was raised.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::string location) : std::runtime_error(std::move(message)), location_(std::move(location)) {}
  const std::string& location() const { return location_; }

 private:
  std::string location_;
};

// "src/app/setup.cpp:12:5" (the path from "src/" on).
std::string location_text(const std::source_location& loc);

// The block as written: "PANIC at " + location + ": " + message +
// ("\nBacktrace:\n" + backtrace when not empty) + "\n".
std::string format_panic(std::string_view location, std::string_view message, std::string_view backtrace);

// Whether backtraces are captured (MURMEX_BACKTRACE unset or not "0").
bool backtrace_enabled();
// The calling thread's frames as text; empty when capture is off.
std::string capture_backtrace();

// Installs the terminate handler and the fatal-signal handlers. Idempotent.
void install_panic_hook();

// Writes the block for the exception being handled (call inside a catch).
void report_current_exception();
void report(std::string_view location, std::string_view message);

[[noreturn]] void panic(std::string message, std::source_location loc = std::source_location::current());
// Report, flush the log and end the process with status 101.
[[noreturn]] void fatal(std::string_view message, std::source_location loc = std::source_location::current());

// Starts a detached thread; an exception escaping fn is reported and ends
// that thread only.
void spawn_thread(std::function<void()> fn);

// Called just before a fatal exit (the program flushes its log here).
void set_before_exit(std::function<void()> fn);

}  // namespace murmex::crash
