#pragma once
// The page side of the IPC bridge, injected into every page of the scheme
// before its own scripts run. It defines one frozen object:
//
//   window.__MURMEX__.invoke(command, args) -> Promise
//     Calls a backend command by its snake_case name with one JSON object of
//     camelCase arguments ({} when omitted). Resolves with the command's JSON
//     result (null for nothing); rejects with the backend's error text, a
//     plain string, unchanged. Plug-in commands are named
//     "plugin:<plugin>|<command>" (see framework/README.md).
//
//   window.__MURMEX__.listen(event, callback) -> unlisten()
//     Subscribes to a backend event (kebab-case name). The callback receives
//     the event's JSON payload. Calling the returned function removes that
//     one subscription.
//
//   window.__MURMEX__.emit(event, payload) -> Promise
//     Broadcasts an event from the page to every window's listeners
//     (the same as invoke("plugin:event|emit", {event, payload})).
//
// Transport: page -> backend through the script message handler "murmex"
// as {cmd, args, sent} (sent: the page's Date.now() at the call; its reply
// resolves the promise); backend -> page through one fixed
// function that calls the object's internal __emit(event, payload).
#include <chrono>
#include <string>
#include <string_view>

#include "framework/types.h"

namespace murmex::fw {

// language: the tag pages get when the session's own is not a valid one.
std::string bridge_script(std::string_view language);

// The body of the function that delivers events to the page, called with the
// arguments `event` (its name) and `payload` (its JSON text).
std::string_view event_function_body();

// The reply object for the page: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}.
std::string reply_json(const std::expected<Json, std::string>& result);

// When the page made this call, on the steady clock: its `sent` stamp taken
// back by the time the message took to get here (at most kMaxCallAge; now
// when it has none). A call that waited for the main loop keeps its place
// before what the user did meanwhile.
inline constexpr std::chrono::milliseconds kMaxCallAge{2000};
std::chrono::steady_clock::time_point call_issued(const Json& message,
                                                  std::chrono::system_clock::time_point now_wall =
                                                      std::chrono::system_clock::now(),
                                                  std::chrono::steady_clock::time_point now =
                                                      std::chrono::steady_clock::now());

// Whether a page at this address may call the backend: only pages of the
// application's own scheme.
bool is_trusted_page(std::string_view uri);

}  // namespace murmex::fw
