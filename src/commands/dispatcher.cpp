#include "commands/dispatcher.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "commands/settings/provider_schema.h"
#include "state/app_state.h"
#include "utils/json_input.h"
#include "utils/runtime.h"

namespace murmex::commands {

namespace asio = boost::asio;

std::string not_found_error(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string args_too_large_error(std::string_view name) {
  return "arguments of command `" + std::string(name) + "` are larger than " + std::to_string(kMaxArgsBytes) +
         " bytes";
}

std::string missing_state_error(std::string_view name) {
  return "state not available for parameter `state` of command `" + std::string(name) + "`";
}

namespace {

// Handed to commands that never read the state when none exists yet.
AppState& placeholder_state() {
  static auto* state = new AppState();
  return *state;
}

Result run_inline(const Command& command, AppState* state, const Args& args) {
  try {
    return command.inline_handler(state ? *state : placeholder_state(), args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("command failed"));
  }
}

asio::awaitable<void> run_async(const Command* command, std::shared_ptr<AppState> state, Args args,
                                Responder responder) {
  Result result;
  try {
    result = co_await command->async_handler(std::move(state), std::move(args));
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  } catch (...) {
    result = std::unexpected(std::string("command failed"));
  }
  responder(std::move(result));
}

// Ordered commands queue here. The caller's thread (the harness's reader, the
// page's main loop) posts them in the order sent; the strand runs them so.
asio::strand<asio::io_context::executor_type>& ordered_strand() {
  static auto* strand = new asio::strand<asio::io_context::executor_type>(asio::make_strand(rt::io()));
  return *strand;
}

}  // namespace

bool dispatch(std::shared_ptr<AppState> state, std::string_view name, Json args, Responder responder,
              std::chrono::steady_clock::time_point issued) {
  const Command* command = find_command(name);
  if (!command) {
    responder(std::unexpected(not_found_error(name)));
    return false;
  }
  // Bounded before any work: a huge value would otherwise be copied, merged,
  // written and sent back to every page on the caller's thread.
  if (!json_input::size_within(args, kMaxArgsBytes)) {
    responder(std::unexpected(args_too_large_error(name)));
    return true;
  }
  if (auto error = validate_args(*command, args)) {
    responder(std::unexpected(std::move(*error)));
    return true;
  }
  if (command->uses_state && !state) {
    responder(std::unexpected(missing_state_error(name)));
    return true;
  }
  Args call(command->name, std::move(args), issued);
  if (command->mode == Mode::Inline) {
    responder(run_inline(*command, state.get(), call));
    return true;
  }
  // Commands are registered once and never removed, so the pointer outlives the task.
  if (command->mode == Mode::Ordered) {
    asio::co_spawn(ordered_strand(), run_async(command, std::move(state), std::move(call), std::move(responder)),
                   asio::detached);
    return true;
  }
  asio::co_spawn(rt::io(), run_async(command, std::move(state), std::move(call), std::move(responder)),
                 asio::detached);
  return true;
}

void register_served_commands() {
  register_inline("get_audio_level", {}, [](AppState& state, const Args&) -> Result {
    return Json(state.audio_level.load(std::memory_order_acquire));
  });
  register_stateless("get_glossary_content", {{"subdomain", ArgType::String}},
                     [](const Args&) -> Result { return Json(""); });
  register_stateless("get_cloud_provider_schemas", {},
                     [](const Args&) -> Result { return provider_schema::cloud_provider_schemas().to_json(); });
}

}  // namespace murmex::commands
