/*
 * Answers the web UI's requests for past transcriptions, usage figures and deletions by turning
 * each into one call on the history store. A handler that takes a filter parses it first, then
 * enters with_store, which locks the history mutex, checks that a store exists and runs the
 * handler's lambda. The lambda makes its store call and converts the outcome to JSON while the
 * lock is still held. Store errors travel back as the command's error text, unchanged.
 */
#include "commands/history.h"

#include <mutex>

#include "commands/registry.h"
#include "history/store.h"
#include "state/app_state.h"

namespace murmex::commands {

namespace {

// Runs one store call under the history mutex.
template <typename F>
Result with_store(AppState& state, F&& f) {
  // Taken before the null check, so code that replaces the store under the same mutex cannot do so
  // between the check and the call. It is held until f has returned its finished JSON.
  std::lock_guard lock(state.history_mutex);
  if (!state.history) return std::unexpected(std::string("history store not available"));
  return f(*state.history);
}

// A bad filter is reported with the command's name, so the handlers can pass the text on as it is.
// Parsing happens outside the history lock.
std::expected<HistoryFilter, std::string> read_filter(const Args& args) {
  auto filter = history_filter_from_json(args.json("filter"));
  if (!filter) return std::unexpected("invalid args `filter` for command `" + args.command() + "`: " + filter.error());
  return filter;
}

template <typename T>
Json list_json(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null, which is
  // what a default JSON value would give.
  Json out = Json::array();
  // The to_json overload is picked by the row type, so a new row type needs its own overload
  // before it can be listed here.
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

void register_history_commands() {
  register_inline("get_transcription_history", {{"filter", ArgType::HistoryFilter}},
                  [](AppState& state, const Args& args) -> Result {
                    auto filter = read_filter(args);
                    if (!filter) return std::unexpected(filter.error());
                    // Capturing by reference works because with_store runs the lambda before it
                    // returns; nothing keeps it for later.
                    return with_store(state, [&](HistoryStore& store) -> Result {
                      auto rows = store.get_history(*filter);
                      if (!rows) return std::unexpected(rows.error());
                      return list_json(*rows);
                    });
                  });

  register_inline("get_history_count", {{"filter", ArgType::HistoryFilter}},
                  [](AppState& state, const Args& args) -> Result {
                    auto filter = read_filter(args);
                    if (!filter) return std::unexpected(filter.error());
                    return with_store(state, [&](HistoryStore& store) -> Result {
                      auto n = store.get_count(*filter);
                      if (!n) return std::unexpected(n.error());
                      return Json(*n);
                    });
                  });

  register_inline("get_transcription_entry", {{"id", ArgType::String}}, [](AppState& state, const Args& args) -> Result {
    return with_store(state, [&](HistoryStore& store) -> Result {
      auto entry = store.get_entry(args.str("id"));
      if (!entry) return std::unexpected(entry.error());
      // There are two layers here: the outer one holds a store failure, the inner one an absent
      // entry. An id without an entry therefore answers null and is not an error.
      return *entry ? to_json(**entry) : Json(nullptr);
    });
  });

  register_inline("get_dashboard_stats", {}, [](AppState& state, const Args&) -> Result {
    return with_store(state, [&](HistoryStore& store) -> Result {
      auto stats = store.get_dashboard_stats();
      if (!stats) return std::unexpected(stats.error());
      return to_json(*stats);
    });
  });

  register_inline("get_daily_usage", {{"days", ArgType::U32}}, [](AppState& state, const Args& args) -> Result {
    return with_store(state, [&](HistoryStore& store) -> Result {
      // The number of days goes to the store as given, zero included; this handler sets no range
      // of its own.
      auto rows = store.get_daily_usage(args.u32("days"));
      if (!rows) return std::unexpected(rows.error());
      return list_json(*rows);
    });
  });

  register_inline("get_engine_usage", {}, [](AppState& state, const Args&) -> Result {
    return with_store(state, [&](HistoryStore& store) -> Result {
      auto rows = store.get_engine_usage();
      if (!rows) return std::unexpected(rows.error());
      return list_json(*rows);
    });
  });

  register_inline("delete_transcription_entry", {{"id", ArgType::String}},
                  [](AppState& state, const Args& args) -> Result {
                    return with_store(state, [&](HistoryStore& store) -> Result {
                      auto r = store.delete_entry(args.str("id"));
                      if (!r) return std::unexpected(r.error());
                      // Success is answered with null, and this handler sends no event about the
                      // removal.
                      return Json(nullptr);
                    });
                  });

  register_inline("clear_transcription_history", {}, [](AppState& state, const Args&) -> Result {
    return with_store(state, [&](HistoryStore& store) -> Result {
      auto r = store.clear_all();
      if (!r) return std::unexpected(r.error());
      return Json(nullptr);
    });
  });
}

}  // namespace murmex::commands
