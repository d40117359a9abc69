#include "commands/registry.h"

#include <map>
#include <mutex>

namespace murmex::commands {

namespace {
std::mutex g_mutex;
std::map<std::string, std::unique_ptr<Command>, std::less<>>& table() {
  static auto* t = new std::map<std::string, std::unique_ptr<Command>, std::less<>>();
  return *t;
}

std::string json_type_name(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number_float()) return "floating point number";
  return v.type_name();
}

// The reader's own description of why a value does not fit, or nothing.
std::optional<std::string> check_type(const Json& v, ArgType type) {
  auto invalid = [&](std::string_view expected) {
    std::string shown = v.is_string() ? v.dump() : v.dump();
    return std::optional<std::string>("invalid type: " + json_type_name(v) + " `" + shown + "`, expected " +
                                      std::string(expected));
  };
  switch (type) {
    case ArgType::Any:
      return std::nullopt;
    case ArgType::String:
      if (!v.is_string()) return invalid("a string");
      return std::nullopt;
    case ArgType::F64:
      if (!v.is_number()) return invalid("f64");
      return std::nullopt;
    case ArgType::U32:
    case ArgType::U64: {
      const char* name = type == ArgType::U32 ? "u32" : "u64";
      if (v.is_number_unsigned()) {
        if (type == ArgType::U32 && v.get<uint64_t>() > 0xFFFFFFFFull)
          return "invalid value: integer `" + v.dump() + "`, expected " + name;
        return std::nullopt;
      }
      if (v.is_number_integer()) return "invalid value: integer `" + v.dump() + "`, expected " + name;
      return invalid(name);
    }
    case ArgType::HistoryFilter:
    case ArgType::ShortcutProfile:
      if (!v.is_object()) return invalid(type == ArgType::HistoryFilter ? "struct HistoryFilter" : "struct ShortcutProfile");
      return std::nullopt;  // the record reader validates the contents
  }
  return std::nullopt;
}
}  // namespace

void register_command(Command command) {
  std::lock_guard lock(g_mutex);
  auto name = command.name;
  table()[name] = std::make_unique<Command>(std::move(command));
}

void register_inline(std::string name, std::vector<ArgSpec> args, InlineHandler handler) {
  register_command(Command{std::move(name), std::move(args), Mode::Inline, std::move(handler), {}});
}

void register_async(std::string name, std::vector<ArgSpec> args, AsyncHandler handler) {
  register_command(Command{std::move(name), std::move(args), Mode::Async, {}, std::move(handler)});
}

const Command* find_command(std::string_view name) {
  std::lock_guard lock(g_mutex);
  auto it = table().find(name);
  return it == table().end() ? nullptr : it->second.get();
}

std::vector<std::string> command_names() {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> names;
  for (const auto& [name, _] : table()) names.push_back(name);
  return names;
}

std::optional<std::string> validate_args(const Command& command, const Json& args) {
  for (const auto& spec : command.args) {
    std::string prefix = "invalid args `" + spec.key + "` for command `" + command.name + "`: ";
    if (!args.is_object() || !args.contains(spec.key))
      return prefix + "command " + command.name + " missing required key " + spec.key;
    if (auto why = check_type(args.at(spec.key), spec.type)) return prefix + *why;
  }
  return std::nullopt;
}

}  // namespace murmex::commands
