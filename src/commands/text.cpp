/*
 * Lets the front end insert text through the text injector or put it on the clipboard. The
 * commands share one shape, a single "text" string, and are registered as asynchronous through one
 * helper. Insertion is handed to a blocking pool, while the clipboard writes go directly to the
 * plug-in. Clipboard errors travel back to the caller as the command's error.
 */
#include "commands/text.h"

#include "commands/registry.h"
#include "framework/application.h"
#include "framework/plugins.h"
#include "logging/log.h"
#include "text_injector/injector.h"
#include "text_processing/insertion_text.h"
#include "utils/runtime.h"

namespace murmex::commands {

namespace {

// The clipboard plug-in's plain-text write; its error text unchanged.
std::expected<void, std::string> write_clipboard_text(const std::string& text) {
  // Both lookups can come back empty, and each case has its own error text.
  auto app = fw::Application::current();
  if (!app) return std::unexpected(std::string("no application"));
  auto plugin = app->plugin<fw::ClipboardPlugin>();
  if (!plugin) return std::unexpected(std::string("the clipboard plug-in is not installed"));
  return plugin->write_text(text);
}

// The texts are the user's words: only their lengths are logged.
boost::asio::awaitable<Result> insert_text_command(std::shared_ptr<AppState>, Args args) {
  // Made safe before anything else, so the logged lengths are those of the text really inserted,
  // which may differ from what was sent.
  std::string text = make_insertion_safe(args.str("text"));
  log::info("insert_text", {{"text_len", text.size()}});
  const size_t len = text.size();
  // The insertion blocks for its typing pauses and waits on the main thread.
  // A named callable: g++ 12 mishandles temporaries inside co_await.
  auto work = [text] {
    log::info("do_insert_text", {{"text_len", text.size()}});
    text_injector::insert_text(text);
  };
  // The coroutine is suspended here until the insertion ends, so the answer tells the caller that
  // the attempt is over. The lambda holds its own copy of the text.
  co_await rt::spawn_blocking(std::move(work));
  log::info("insert_text", {{"text_len", len}, {"return", "()"}});
  co_return Json(nullptr);
}

// The text is kept in a local because its length is logged again after the write.
boost::asio::awaitable<Result> copy_to_clipboard_command(std::shared_ptr<AppState>, Args args) {
  std::string text = args.str("text");
  log::info("copy_to_clipboard", {{"text_len", text.size()}});
  if (auto r = write_clipboard_text(text); !r) {
    log::error("copy_to_clipboard", {{"text_len", text.size()}, {"error", r.error()}});
    co_return std::unexpected(r.error());
  }
  log::info("copy_to_clipboard", {{"text_len", text.size()}, {"return", "()"}});
  co_return Json(nullptr);
}

// The same write as copy_to_clipboard, without log lines of its own.
boost::asio::awaitable<Result> restore_clipboard_command(std::shared_ptr<AppState>, Args args) {
  if (auto r = write_clipboard_text(args.str("text")); !r) co_return std::unexpected(r.error());
  co_return Json(nullptr);
}

// Handlers registered here ignore their AppState argument, in keeping with uses_state = false; one
// that reads the state needs a different registration.
void register_text_command(std::string name, AsyncHandler handler) {
  Command c;
  c.name = std::move(name);
  c.args = {{"text", ArgType::String}};
  c.mode = Mode::Async;
  c.async_handler = std::move(handler);
  c.uses_state = false;
  register_command(std::move(c));
}

}  // namespace

void register_text_commands() {
  register_text_command("insert_text", insert_text_command);
  register_text_command("copy_to_clipboard", copy_to_clipboard_command);
  register_text_command("restore_clipboard", restore_clipboard_command);
}

}  // namespace murmex::commands
