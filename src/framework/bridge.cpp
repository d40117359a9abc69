/*
 * Holds the native half of the page bridge: the script a page runs, the snippet that feeds it
 * events, the JSON a call is answered with, and two checks on incoming calls. The `ok` field
 * written by reply_json is what the script's invoke tests to resolve or reject its promise, so the
 * two must change together. The same goes for event_function_body and the script's `__emit`. No
 * state is kept here; subscriptions live in the page, in the script's `listeners` map.
 */
#include "framework/bridge.h"

#include <algorithm>

namespace murmex::fw {

std::string bridge_script(std::string_view language) {
  // Running the script twice in one page is harmless, since the second run returns at once and
  // keeps the existing listeners. listen wraps its callback in a new function, so one callback
  // registered twice is called twice and removed separately. `__emit` walks a copy of the set, so
  // a callback may unsubscribe while an event is being delivered.
  static constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.__MURMEX__) return;
  // A session in the "C" locale reports "c" or "C" as the browser language,
  // which is no language tag: pages get the preferred language instead.
  try {
    Intl.getCanonicalLocales(navigator.language);
  } catch (e) {
    var fallback = __MURMEX_LANGUAGE__;
    Object.defineProperty(Navigator.prototype, "language", { get: function () { return fallback; }, configurable: true });
    Object.defineProperty(Navigator.prototype, "languages", { get: function () { return [fallback]; }, configurable: true });
  }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.murmex;
  var listeners = new Map();
  function invoke(command, args) {
    if (!channel) return Promise.reject("murmex bridge unavailable");
    var message = { cmd: String(command), args: args === undefined || args === null ? {} : args, sent: Date.now() };
    var sent;
    try {
      sent = channel.postMessage(message);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return Promise.resolve(sent).then(function (reply) {
      if (reply && reply.ok === true) return reply.value === undefined ? null : reply.value;
      throw reply && typeof reply.error === "string" ? reply.error : "invalid reply from the backend";
    });
  }
  function listen(event, callback) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    var entry = function (e) { callback(e); };
    set.add(entry);
    return function () { set.delete(entry); };
  }
  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (cb) {
      try { cb(payload); } catch (e) { console.error(e); }
    });
  }
  function broadcast(event, payload) {
    return invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload });
  }
  Object.defineProperty(window, "__MURMEX__", {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: broadcast, __emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();)JS";
  std::string script(kScript);
  std::string placeholder = "__MURMEX_LANGUAGE__";
  // Dumping as JSON adds the quotes and escapes, so en-US lands in the script as the literal
  // "en-US". One replacement is enough because the placeholder occurs once.
  script.replace(script.find(placeholder), placeholder.size(), Json(std::string(language)).dump());
  return script;
}

std::string_view event_function_body() {
  return "if (window.__MURMEX__) window.__MURMEX__.__emit(event, JSON.parse(payload));";
}

std::string reply_json(const std::expected<Json, std::string>& result) {
  Json reply = Json::object();
  if (result) {
    reply["ok"] = true;
    reply["value"] = *result;
  } else {
    reply["ok"] = false;
    reply["error"] = result.error();
  }
  // Error text may hold bytes that are not UTF-8, such as a file name; the replace handler
  // substitutes them where the default would throw.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// With wall time 10350 and `sent` 10000 the age is 350 ms, so the result is now - 350 ms. A stamp
// 5000 ms old is cut to 2000, and one from the future gives 0.
std::chrono::steady_clock::time_point call_issued(const Json& message, std::chrono::system_clock::time_point now_wall,
                                                  std::chrono::steady_clock::time_point now) {
  using std::chrono::milliseconds;
  if (!message.is_object() || !message.contains("sent") || !message["sent"].is_number()) return now;
  const double sent = message["sent"].get<double>();
  const double wall = static_cast<double>(
      std::chrono::duration_cast<milliseconds>(now_wall.time_since_epoch()).count());
  // A clock set back or forward meanwhile: no further back than the bound.
  const double age = std::clamp(wall - sent, 0.0, static_cast<double>(kMaxCallAge.count()));
  return now - milliseconds(static_cast<int64_t>(age));
}

bool is_trusted_page(std::string_view uri) { return uri.starts_with("murmex://localhost/") || uri == "murmex://localhost"; }

}  // namespace murmex::fw
