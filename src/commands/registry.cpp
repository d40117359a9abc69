/*
 * Keeps the table of commands by name and checks call arguments against what each command
 * declares. The register functions fill in a Command for their mode and pass it to
 * register_command, which adds or replaces the entry; lookup then hands out pointers into the
 * table. Argument checks return a reason as text, or nothing when the value fits, and record
 * arguments go to a reader installed separately. One mutex guards both the command table and the
 * readers.
 */
#include "commands/registry.h"

#include <map>
#include <mutex>

namespace murmex::commands {

namespace {
std::mutex g_mutex;
std::map<std::string, std::unique_ptr<Command>, std::less<>>& table() {
  // Allocated once and not freed, so the table stays usable while other static objects are being
  // destroyed. std::less<> lets find_command search by string_view without building a string.
  static auto* t = new std::map<std::string, std::unique_ptr<Command>, std::less<>>();
  return *t;
}

std::map<ArgType, RecordReader>& readers() {
  static auto* r = new std::map<ArgType, RecordReader>();
  return *r;
}

// How a value that does not fit is described: its kind and, for scalars, its text.
std::string unexpected(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean `" + v.dump() + "`";
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "sequence";
  return "map";
}

// For example, 1.5 given for a u32 reads "invalid type: floating point `1.5`, expected u32".
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

// The reader's own description of why a value does not fit, or nothing.
std::optional<std::string> check_type(const Json& v, ArgType type) {
  switch (type) {
    case ArgType::Any:
      return std::nullopt;
    case ArgType::String:
      if (!v.is_string()) return invalid_type(v, "a string");
      return std::nullopt;
    case ArgType::F64:
      // Integers pass too, so 3 is accepted where an f64 is declared.
      if (!v.is_number()) return invalid_type(v, "f64");
      return std::nullopt;
    case ArgType::U32:
    case ArgType::U64: {
      const char* name = type == ArgType::U32 ? "u32" : "u64";
      // Parsed JSON holds non-negative integers as unsigned; values built in
      // code may hold them signed.
      if (!v.is_number_integer()) return invalid_type(v, name);
      // The unsigned test comes first because a large unsigned value read as int64_t could turn
      // negative and be refused wrongly.
      if (!v.is_number_unsigned() && v.get<int64_t>() < 0)
        return "invalid value: " + unexpected(v) + ", expected " + name;
      // 4294967295 still fits a u32; 4294967296 is refused here, before Args::u32 could cut it
      // down to 0.
      if (type == ArgType::U32 && v.get<uint64_t>() > 0xFFFFFFFFull)
        return "invalid value: " + unexpected(v) + ", expected " + name;
      return std::nullopt;
    }
    case ArgType::HistoryFilter:
    case ArgType::ShortcutProfile: {
      if (!v.is_object())
        return invalid_type(v, type == ArgType::HistoryFilter ? "struct HistoryFilter" : "struct ShortcutProfile");
      RecordReader reader;
      {
        // The reader is copied under the lock and called after its release, so a reader that uses
        // the registry itself does not deadlock on this non-recursive mutex.
        std::lock_guard lock(g_mutex);
        if (auto it = readers().find(type); it != readers().end()) reader = it->second;
      }
      if (reader) return reader(v);
      return std::nullopt;
    }
  }
  return std::nullopt;
}
}  // namespace

void register_command(Command command) {
  std::lock_guard lock(g_mutex);
  // Copied first, because the command is moved from below.
  auto name = command.name;
  auto& slot = table()[name];
  if (slot) {
    // Handed-out pointers stay valid: replace the contents in place.
    *slot = std::move(command);
  } else {
    slot = std::make_unique<Command>(std::move(command));
  }
}

void register_inline(std::string name, std::vector<ArgSpec> args, InlineHandler handler) {
  register_command(Command{std::move(name), std::move(args), Mode::Inline, std::move(handler), {}, true});
}

void register_async(std::string name, std::vector<ArgSpec> args, AsyncHandler handler) {
  register_command(Command{std::move(name), std::move(args), Mode::Async, {}, std::move(handler), true});
}

void register_ordered(std::string name, std::vector<ArgSpec> args, AsyncHandler handler) {
  register_command(Command{std::move(name), std::move(args), Mode::Ordered, {}, std::move(handler), true});
}

void register_stateless(std::string name, std::vector<ArgSpec> args, StatelessHandler handler) {
  // Drops the state argument, so the handler has no way to reach it; this matches uses_state being
  // false.
  InlineHandler wrapped = [handler = std::move(handler)](AppState&, const Args& a) { return handler(a); };
  register_command(Command{std::move(name), std::move(args), Mode::Inline, std::move(wrapped), {}, false});
}

const Command* find_command(std::string_view name) {
  std::lock_guard lock(g_mutex);
  auto it = table().find(name);
  // The pointer outlives the lock because entries are not erased and a replacement reuses the same
  // object.
  return it == table().end() ? nullptr : it->second.get();
}

std::vector<std::string> command_names() {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> names;
  for (const auto& [name, _] : table()) names.push_back(name);
  return names;
}

std::optional<std::string> validate_args(const Command& command, const Json& args) {
  // Stops at the first argument that does not fit, in declared order. Keys that were not declared
  // are ignored.
  for (const auto& spec : command.args) {
    std::string prefix = "invalid args `" + spec.key + "` for command `" + command.name + "`: ";
    // Arguments that are not an object are reported as missing the first declared key; a command
    // that declares none accepts them.
    if (!args.is_object() || !args.contains(spec.key))
      return prefix + "command " + command.name + " missing required key " + spec.key;
    if (auto why = check_type(args.at(spec.key), spec.type)) return prefix + *why;
  }
  return std::nullopt;
}

void register_record_reader(ArgType type, RecordReader reader) {
  std::lock_guard lock(g_mutex);
  readers()[type] = std::move(reader);
}

}  // namespace murmex::commands
