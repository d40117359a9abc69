#pragma once
// The IPC command table. Each module registers its own commands (name,
// declared arguments, mode, handler); the dispatcher validates the arguments
// in declared order before a handler runs, so handlers read them unchecked.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace murmex {
class AppState;
}

namespace murmex::commands {

using Json = nlohmann::ordered_json;
using Result = std::expected<Json, std::string>;

enum class ArgType { String, Any, U32, U64, F64, HistoryFilter, ShortcutProfile };

struct ArgSpec {
  std::string key;  // camelCase JSON key
  ArgType type;
};

// Validated arguments of one call.
class Args {
 public:
  using Clock = std::chrono::steady_clock;
  Args(std::string command, Json object, Clock::time_point issued = Clock::now())
      : command_(std::move(command)), object_(std::move(object)), issued_(issued) {}
  const std::string& command() const { return command_; }
  // When the caller made the call: queued calls keep their place in time.
  Clock::time_point issued() const { return issued_; }
  std::string str(std::string_view key) const { return object_.at(std::string(key)).get<std::string>(); }
  uint64_t u64(std::string_view key) const { return object_.at(std::string(key)).get<uint64_t>(); }
  uint32_t u32(std::string_view key) const { return object_.at(std::string(key)).get<uint32_t>(); }
  double f64(std::string_view key) const { return object_.at(std::string(key)).get<double>(); }
  const Json& json(std::string_view key) const { return object_.at(std::string(key)); }

 private:
  std::string command_;
  Json object_;
  Clock::time_point issued_;
};

// Ordered commands are async commands that run one at a time, in the order
// they were dispatched: a stop sent right after a start acts on that start.
// Their handlers must not suspend, or a later one could run in between.
enum class Mode { Inline, Async, Ordered };

using InlineHandler = std::function<Result(AppState&, const Args&)>;
using AsyncHandler = std::function<boost::asio::awaitable<Result>(std::shared_ptr<AppState>, Args)>;

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  Mode mode = Mode::Inline;
  InlineHandler inline_handler;
  AsyncHandler async_handler;
  // False for commands that never touch the shared state (they also run
  // before it exists).
  bool uses_state = true;
};

// Adds or replaces a command.
void register_command(Command command);
void register_inline(std::string name, std::vector<ArgSpec> args, InlineHandler handler);
void register_async(std::string name, std::vector<ArgSpec> args, AsyncHandler handler);
void register_ordered(std::string name, std::vector<ArgSpec> args, AsyncHandler handler);
// An inline command that never reads the shared state.
using StatelessHandler = std::function<Result(const Args&)>;
void register_stateless(std::string name, std::vector<ArgSpec> args, StatelessHandler handler);

// Null when no command has that exact name.
const Command* find_command(std::string_view name);
std::vector<std::string> command_names();

// "invalid args `KEY` for command `CMD`: REASON" for the first argument that
// does not fit, or nothing.
std::optional<std::string> validate_args(const Command& command, const Json& args);

// The reader of a record argument (HistoryFilter, ShortcutProfile): the
// reader's error for a value it refuses, or nothing. Installed by the module
// that owns the record; until then any JSON object is accepted.
using RecordReader = std::function<std::optional<std::string>(const Json&)>;
void register_record_reader(ArgType type, RecordReader reader);

// Used by the module registration functions (see commands/all.h).
using Registrar = void (*)();

}  // namespace murmex::commands
