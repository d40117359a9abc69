/*
 * Turns a kind string into a permission kind and hands it to the permissions module. The check
 * answers inline, while the apply runs on a blocking worker that the coroutine awaits. Neither
 * handler reads the shared state, so both are registered with uses_state false.
 */
#include "commands/permissions.h"

#include "commands/registry.h"
#include "permissions/permissions.h"
#include "utils/runtime.h"

namespace murmex::commands {

void register_permissions_commands() {
  register_command(Command{
      .name = "check_permission",
      .args = {{"kind", ArgType::String}},
      .mode = Mode::Inline,
      .inline_handler = [](AppState&, const Args& args) -> Result {
        auto kind = permissions::parse_kind(args.str("kind"));
        // An unknown kind is answered as a status here, whereas apply_permission reports it as an
        // error.
        if (!kind) return Json("not_determined");
        return Json(std::string(permissions::as_str(permissions::check_permission(*kind))));
      },
      .async_handler = {},
      .uses_state = false});
  register_command(Command{
      .name = "apply_permission",
      .args = {{"kind", ArgType::String}},
      .mode = Mode::Async,
      .inline_handler = {},
      .async_handler = [](std::shared_ptr<AppState>, Args args) -> boost::asio::awaitable<Result> {
        std::string text = args.str("kind");
        auto kind = permissions::parse_kind(text);
        // Refused before any blocking work is queued.
        if (!kind) co_return std::unexpected("Unknown permission kind: " + text);
        // A named callable: g++ 12 destroys a temporary's captures twice inside co_await.
        auto apply = [k = *kind] { return permissions::apply_permission(k); };
        auto r = co_await rt::spawn_blocking(std::move(apply));
        if (!r) co_return std::unexpected(r.error());
        co_return Json(nullptr);
      },
      .uses_state = false});
}

}  // namespace murmex::commands
