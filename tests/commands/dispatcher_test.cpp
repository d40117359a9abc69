/*
 * Pins the contract between the web UI and the command dispatcher: names, argument keys and types,
 * run modes and exact error texts. command_table() is the expected side, and valid_value() and
 * wrong_values() derive good and bad arguments from its types. The DispatcherTest cases send these
 * through call(), which turns the callback answer into a value, and check that arguments are
 * judged before state and handler. The HostileIpcTest cases then run the registered commands on a
 * real state in a scratch home and look afterwards at the files. Both fixtures call register_all()
 * before a test body runs, as dispatch finds commands in that registry.
 */
#include "commands/dispatcher.h"

#include <chrono>
#include <future>
#include <map>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "commands/all.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "support/bounded_wait.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace murmex::commands {
namespace {

namespace fs = std::filesystem;
using T = ArgType;

// One expected command. The order of args matters, since the dispatcher reports the first failing
// argument in that order.
struct Row {
  const char* name;
  std::vector<ArgSpec> args;
  Mode mode;
};

// The full command table the web UI calls; modules register their share.
const std::vector<Row>& command_table() {
  // Built once and kept until the program ends; RegisteredCommandsMatchTheTable stores pointers to
  // these rows and relies on them staying put.
  static const std::vector<Row> rows = {
      {"show_main_window", {}, Mode::Async},
      {"capture_main_window_snapshot", {}, Mode::Async},
      {"hide_main_window", {}, Mode::Async},
      {"show_pill_window", {}, Mode::Async},
      {"hide_pill_window", {}, Mode::Async},
      {"update_pill_position", {{"x", T::F64}, {"y", T::F64}}, Mode::Async},
      {"get_pill_position", {}, Mode::Async},
      {"start_recording", {}, Mode::Ordered},
      {"stop_recording", {}, Mode::Ordered},
      {"cancel_recording", {}, Mode::Ordered},
      {"get_audio_level", {}, Mode::Inline},
      {"get_recording_state", {}, Mode::Inline},
      {"insert_text", {{"text", T::String}}, Mode::Async},
      {"copy_to_clipboard", {{"text", T::String}}, Mode::Async},
      {"restore_clipboard", {{"text", T::String}}, Mode::Async},
      {"get_settings", {}, Mode::Inline},
      {"update_settings", {{"key", T::String}, {"value", T::Any}}, Mode::Inline},
      {"get_glossary_content", {{"subdomain", T::String}}, Mode::Inline},
      {"get_available_subdomains", {{"domain", T::String}}, Mode::Inline},
      {"get_cloud_provider_schemas", {}, Mode::Inline},
      {"check_active_cloud_stt_config", {}, Mode::Async},
      {"check_active_cloud_polish_config", {}, Mode::Async},
      {"check_local_polish_runtime_config", {}, Mode::Async},
      {"clear_correction_memory", {}, Mode::Inline},
      {"get_auto_dictionary_entries", {}, Mode::Inline},
      {"delete_auto_dictionary_entry", {{"term", T::String}}, Mode::Inline},
      {"get_custom_dictionary_entries", {}, Mode::Inline},
      {"add_custom_dictionary_entry", {{"term", T::String}}, Mode::Inline},
      {"import_custom_dictionary_csv", {{"csvContent", T::String}}, Mode::Async},
      {"delete_custom_dictionary_entry", {{"term", T::String}}, Mode::Inline},
      {"open_correction_memory_directory", {}, Mode::Async},
      {"get_audio_devices", {}, Mode::Inline},
      {"get_log_content", {{"lines", T::U64}}, Mode::Inline},
      {"open_log_folder", {}, Mode::Async},
      {"get_platform", {}, Mode::Inline},
      {"get_startup_notices", {}, Mode::Inline},
      {"check_permission", {{"kind", T::String}}, Mode::Inline},
      {"apply_permission", {{"kind", T::String}}, Mode::Async},
      {"get_models", {}, Mode::Inline},
      {"get_models_for_engine", {{"engine", T::String}}, Mode::Inline},
      {"is_model_downloaded", {{"modelName", T::String}}, Mode::Inline},
      {"is_model_downloaded_for_engine", {{"engine", T::String}, {"modelName", T::String}}, Mode::Inline},
      {"recommend_models_by_language", {{"language", T::String}}, Mode::Inline},
      {"download_model", {{"modelName", T::String}}, Mode::Async},
      {"delete_model", {{"modelName", T::String}}, Mode::Inline},
      {"cancel_download", {{"modelName", T::String}}, Mode::Inline},
      {"get_polish_models", {}, Mode::Inline},
      {"get_current_polish_model", {}, Mode::Inline},
      {"is_polish_model_downloaded", {}, Mode::Inline},
      {"is_polish_model_downloaded_for_model", {{"modelId", T::String}}, Mode::Inline},
      {"download_polish_model", {}, Mode::Async},
      {"download_polish_model_by_id", {{"modelId", T::String}}, Mode::Async},
      {"cancel_polish_download", {{"modelId", T::String}}, Mode::Inline},
      {"delete_polish_model", {}, Mode::Inline},
      {"delete_polish_model_by_id", {{"modelId", T::String}}, Mode::Inline},
      {"get_polish_templates", {}, Mode::Inline},
      {"get_polish_template_prompt", {{"templateId", T::String}}, Mode::Inline},
      {"create_polish_custom_template", {{"name", T::String}, {"systemPrompt", T::String}}, Mode::Inline},
      {"update_polish_custom_template", {{"id", T::String}, {"name", T::String}, {"systemPrompt", T::String}},
       Mode::Inline},
      {"delete_polish_custom_template", {{"id", T::String}}, Mode::Inline},
      {"get_polish_custom_templates", {}, Mode::Inline},
      {"get_model_status", {}, Mode::Inline},
      {"preload_model", {}, Mode::Inline},
      {"unload_model", {}, Mode::Inline},
      {"get_polish_model_status", {}, Mode::Async},
      {"get_local_polish_server_status", {}, Mode::Async},
      {"check_local_polish_server_command", {{"command", T::String}}, Mode::Inline},
      {"preload_polish_model", {}, Mode::Inline},
      {"unload_polish_model", {}, Mode::Inline},
      {"get_transcription_history", {{"filter", T::HistoryFilter}}, Mode::Inline},
      {"get_transcription_entry", {{"id", T::String}}, Mode::Inline},
      {"get_dashboard_stats", {}, Mode::Inline},
      {"get_daily_usage", {{"days", T::U32}}, Mode::Inline},
      {"get_engine_usage", {}, Mode::Inline},
      {"get_history_count", {{"filter", T::HistoryFilter}}, Mode::Inline},
      {"delete_transcription_entry", {{"id", T::String}}, Mode::Inline},
      {"clear_transcription_history", {}, Mode::Inline},
      {"retry_transcription", {{"id", T::String}}, Mode::Async},
      {"start_hotkey_capture", {{"profileKey", T::String}}, Mode::Inline},
      {"stop_hotkey_capture", {{"profileKey", T::String}}, Mode::Inline},
      {"cancel_hotkey_capture", {}, Mode::Inline},
      {"peek_hotkey_capture", {}, Mode::Inline},
      {"get_shortcut_profiles", {}, Mode::Inline},
      {"update_shortcut_profile", {{"key", T::String}, {"profile", T::ShortcutProfile}}, Mode::Inline},
      {"create_custom_profile", {{"profile", T::ShortcutProfile}}, Mode::Inline},
      {"delete_custom_profile", {}, Mode::Inline},
  };
  return rows;
}

// Gives a plain value that passes the argument check for its type, so that a test can spoil one
// argument and know the others are not to blame. A new ArgType needs a case here and in
// wrong_values() and hostile().
Json valid_value(ArgType t) {
  switch (t) {
    case T::String: return "x";
    // Null is a present value, not a missing key, so an Any argument accepts it.
    case T::Any: return nullptr;
    case T::U32:
    case T::U64: return 0;
    case T::F64: return 10;  // integers are numbers too
    case T::HistoryFilter: return Json::object();
    case T::ShortcutProfile:
      return Json::parse(R"({"hotkey":"Cmd+K","trigger_mode":"hold","action":{"Record":{"polish_template_id":null}}})");
  }
  return nullptr;
}

// Wrong values per type with the reader's description of each.
std::vector<std::pair<Json, std::string>> wrong_values(ArgType t) {
  switch (t) {
    case T::String: return {{5, "invalid type: integer `5`, expected a string"},
                            {nullptr, "invalid type: null, expected a string"}};
    // Covers a negative number, a fraction and the first value too large: the u32 maximum is
    // 4294967295, so 4294967296 must be refused as an invalid value, while 5.5 is refused as an
    // invalid type.
    case T::U32: return {{-1, "invalid value: integer `-1`, expected u32"},
                         {5.5, "invalid type: floating point `5.5`, expected u32"},
                         {4294967296ull, "invalid value: integer `4294967296`, expected u32"}};
    case T::U64: return {{-1, "invalid value: integer `-1`, expected u64"},
                         {2.5, "invalid type: floating point `2.5`, expected u64"},
                         {"3", "invalid type: string \"3\", expected u64"}};
    case T::F64: return {{"1", "invalid type: string \"1\", expected f64"}};
    case T::HistoryFilter: return {{5, "invalid type: integer `5`, expected struct HistoryFilter"}};
    case T::ShortcutProfile: return {{"p", "invalid type: string \"p\", expected struct ShortcutProfile"}};
    // Any takes every JSON value, so there is nothing wrong to send; a missing key is still tested
    // for such arguments.
    case T::Any: return {};
  }
  return {};
}

// Dispatches and waits for the answer (async commands answer on a worker).
std::pair<bool, Result> call(std::shared_ptr<AppState> state, std::string_view name, Json args) {
  // The future is waited on whether or not the name was handled, so this depends on dispatch
  // calling back for unknown names as well. The pair holds dispatch's own return value and the
  // answer.
  std::promise<Result> promise;
  auto future = promise.get_future();
  bool handled = dispatch(std::move(state), name, std::move(args),
                          [&promise](Result r) { promise.set_value(std::move(r)); });
  return {handled, test::get_within(future, std::chrono::seconds(30), name)};
}

// Gives each test a scratch home and the real commands. Tests may register more commands on top,
// by convention under names that start with test_.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppPaths::reset_for_tests();
    register_all();
  }
  void TearDown() override { AppPaths::reset_for_tests(); }
  test::TempDir dir_;
  test::ScopedHome home_{dir_.path()};
};

TEST_F(DispatcherTest, RegisteredCommandsMatchTheTable) {
  // Keyed by name, so a row entered twice takes one slot and does not raise the count checked
  // below.
  std::map<std::string, const Row*> rows;
  for (const auto& r : command_table()) rows[r.name] = &r;
  ASSERT_EQ(rows.size(), 86u);
  // Goes from the registry to the table: a registered command without a row fails, while a row
  // whose command is not registered is passed over, here and in the next test.
  for (const auto& name : command_names()) {
    // Commands registered by other tests may still be present when the tests share a process, and
    // they have no row.
    if (name.starts_with("test_")) continue;
    auto it = rows.find(name);
    ASSERT_NE(it, rows.end()) << "command not in the table: " << name;
    const Command* c = find_command(name);
    EXPECT_EQ(c->mode, it->second->mode) << name;
    ASSERT_EQ(c->args.size(), it->second->args.size()) << name;
    // Compared position by position, so swapping two arguments fails even when keys and types are
    // the same.
    for (size_t i = 0; i < c->args.size(); ++i) {
      EXPECT_EQ(c->args[i].key, it->second->args[i].key) << name;
      EXPECT_EQ(c->args[i].type, it->second->args[i].type) << name << " " << c->args[i].key;
    }
  }
}

TEST_F(DispatcherTest, ArgumentErrorsOfEveryRegisteredCommand) {
  for (const auto& row : command_table()) {
    if (!find_command(row.name)) continue;
    Json valid = Json::object();
    for (const auto& a : row.args) valid[a.key] = valid_value(a.type);
    // Makes sure the starting point is accepted; otherwise the errors expected below could come
    // from another argument.
    EXPECT_EQ(validate_args(*find_command(row.name), valid), std::nullopt) << row.name;

    for (size_t i = 0; i < row.args.size(); ++i) {
      const auto& key = row.args[i].key;
      // For the text argument of insert_text and a missing key, the full error reads "invalid args
      // `text` for command `insert_text`: command insert_text missing required key text".
      const std::string prefix = "invalid args `" + key + "` for command `" + row.name + "`: ";
      Json missing = valid;
      missing.erase(key);
      // No state: a call that got past the arguments would fail differently.
      auto [handled, r] = call(nullptr, row.name, missing);
      // Handled only says that the name is known; it is true even though the arguments were
      // refused.
      EXPECT_TRUE(handled);
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error(), prefix + "command " + row.name + " missing required key " + key);

      for (const auto& [bad, reason] : wrong_values(row.args[i].type)) {
        // Starts from the valid set each time, so exactly one argument is wrong per call.
        Json wrong = valid;
        wrong[key] = bad;
        auto [h2, r2] = call(nullptr, row.name, wrong);
        ASSERT_FALSE(r2.has_value()) << row.name << " " << bad.dump();
        EXPECT_EQ(r2.error(), prefix + reason);
      }
    }
  }
}

TEST_F(DispatcherTest, FirstFailingArgumentInTableOrderIsReported) {
  // Both arguments are bad in the call below: engine is missing and modelName is a number. The
  // error must name engine, the first in the registered order, although only modelName is present
  // in the JSON.
  register_inline("test_two_args", {{"engine", T::String}, {"modelName", T::String}},
                  [](AppState&, const Args&) -> Result { return Json(nullptr); });
  auto [handled, r] = call(nullptr, "test_two_args", Json{{"modelName", 1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid args `engine` for command `test_two_args`: command test_two_args missing required key engine");
}

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  // Names match exactly: another letter case, a trailing space and an empty name are all unknown.
  // The caller still receives an answer, with the not-found error.
  for (const char* name : {"get_Platform", "get_platform ", "", "nope"}) {
    auto [handled, r] = call(nullptr, name, Json::object());
    EXPECT_FALSE(handled) << name;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), not_found_error(name));
    EXPECT_NE(r.error().find(name), std::string::npos);
  }
}

TEST_F(DispatcherTest, InvalidArgumentsNeverRunTheHandler) {
  int runs = 0;
  register_inline("test_counted", {{"lines", T::U64}}, [&runs](AppState&, const Args& a) -> Result {
    ++runs;
    return Json(a.u64("lines"));
  });
  // A state is supplied so that its absence cannot be the reason the handler did not run.
  auto state = std::make_shared<AppState>();
  EXPECT_FALSE(call(state, "test_counted", Json{{"lines", -1}}).second.has_value());
  EXPECT_FALSE(call(state, "test_counted", Json::object()).second.has_value());
  EXPECT_EQ(runs, 0);
  // Keys the command did not declare are ignored, and 0 is a valid count rather than a missing
  // one.
  auto [handled, r] = call(state, "test_counted", Json{{"lines", 0}, {"extra", "ignored"}});
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(r.value(), Json(0));
}

TEST_F(DispatcherTest, InlineAnswersBeforeReturnAndAsyncRunsOnTheRuntime) {
  register_inline("test_inline", {}, [](AppState&, const Args&) -> Result { return Json("now"); });
  // A plain bool is enough, because the inline callback has to run before dispatch returns; it is
  // checked straight afterwards with no waiting.
  bool answered = false;
  dispatch(std::make_shared<AppState>(), "test_inline", Json::object(), [&](Result r) {
    answered = true;
    EXPECT_EQ(r.value(), Json("now"));
  });
  EXPECT_TRUE(answered);

  // The async handler waits for a value the test only sends after dispatch returned.
  auto gate = std::make_shared<std::promise<void>>();
  // A shared_future can be copied into the handler, and once the gate is open any later wait on it
  // returns at once.
  auto opened = gate->get_future().share();
  // Were dispatch to run this handler on the calling thread, it would wait forever, because the
  // gate opens only after dispatch has returned.
  register_async("test_async", {{"text", T::String}},
                 [opened](std::shared_ptr<AppState>, Args a) -> boost::asio::awaitable<Result> {
                   opened.wait();
                   co_return Json(a.str("text"));
                 });
  std::promise<Result> done;
  auto answer = done.get_future();
  EXPECT_TRUE(dispatch(std::make_shared<AppState>(), "test_async", Json{{"text", "later"}},
                       [&done](Result r) { done.set_value(std::move(r)); }));
  gate->set_value();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answer.get().value(), Json("later"));
}

TEST_F(DispatcherTest, HandlerErrorsAndExceptionsReachTheCaller) {
  // The handler's own error text must arrive unchanged, without a prefix such as the one argument
  // errors get.
  register_inline("test_error", {}, [](AppState&, const Args&) -> Result {
    return std::unexpected(std::string("Already recording"));
  });
  // The exception must not escape from dispatch: its what() text becomes the error of an ordinary
  // answer.
  register_inline("test_throw", {}, [](AppState&, const Args&) -> Result { throw std::runtime_error("boom"); });
  auto state = std::make_shared<AppState>();
  EXPECT_EQ(call(state, "test_error", Json::object()).second.error(), "Already recording");
  EXPECT_EQ(call(state, "test_throw", Json::object()).second.error(), "boom");
}

TEST_F(DispatcherTest, StateCommandsNeedTheState) {
  // The arguments are fine here, so the missing state is what gets reported. Inline handlers
  // receive the state by reference and cannot be called without one; the name still counts as
  // handled.
  auto [handled, r] = call(nullptr, "get_audio_level", Json::object());
  EXPECT_TRUE(handled);
  EXPECT_EQ(r.error(), missing_state_error("get_audio_level"));
}

TEST_F(DispatcherTest, ServedCommands) {
  auto state = std::make_shared<AppState>();
  state->audio_level.store(42);
  EXPECT_EQ(call(state, "get_audio_level", Json{{"foo", 1}}).second.value(), Json(42));
  // An unknown subdomain gives empty text, not an error.
  EXPECT_EQ(call(state, "get_glossary_content", Json{{"subdomain", "anything"}}).second.value(), Json(""));
  // This command and the schema command below answer without a state, unlike get_audio_level.
  EXPECT_EQ(call(nullptr, "get_platform", Json{{"foo", 1}}).second.value(), Json("linux"));
  auto first = call(nullptr, "get_cloud_provider_schemas", Json::object()).second.value();
  // Comparing the dumped text also covers key order, so the answer has to be identical from call
  // to call.
  EXPECT_EQ(call(nullptr, "get_cloud_provider_schemas", Json{{"foo", 1}}).second.value().dump(), first.dump());
}

// ---- Hostile values -------------------------------------------------------------
// Every command against hostile values, with the real state in a scratch home:
// each call answers within the time limit, nothing outside our folders
// changes, and what was saved still reads back.

// Commands that reach the desktop, the network or a child program; they get
// only the hostile values their argument check refuses.
const std::set<std::string> kDesktopOrNetwork = {
    "show_main_window", "capture_main_window_snapshot", "hide_main_window", "show_pill_window", "hide_pill_window",
    "update_pill_position", "start_recording", "stop_recording", "cancel_recording", "insert_text",
    "copy_to_clipboard", "restore_clipboard", "check_active_cloud_stt_config", "check_active_cloud_polish_config",
    "check_local_polish_runtime_config", "open_correction_memory_directory", "open_log_folder", "apply_permission",
    "download_model", "download_polish_model", "download_polish_model_by_id", "preload_model",
    "preload_polish_model", "start_hotkey_capture", "get_audio_devices", "retry_transcription"};

// Wraps the number 1 in the given count of arrays: deep(0) is 1 and deep(2) is [[1]]. Used to see
// that deep nesting is either refused or handled.
Json deep(size_t levels) {
  Json v = 1;
  for (size_t i = 0; i < levels; ++i) v = Json::array({std::move(v)});
  return v;
}

// Sets up a real state in one scratch directory and a second directory that stands for everything
// outside the application's folders. Links named escape lead from the models and recordings
// folders to that second directory, so a path built from a caller's value could reach the file
// kept there.
class HostileIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppPaths::reset_for_tests();
    // Has to follow the reset and come before the state is created, so that the state opens its
    // files in the scratch home.
    AppPaths::init_from_app_dir(AppPaths::user_data_root() / "murmex");
    AppPaths::ensure_dirs();
    state_ = AppState::create();
    register_all();
    test::write_file(outside_ / "victim", "keep");
    // The folder has to exist before a link can be put into it, which is why ensure_dirs() runs
    // earlier.
    fs::create_directory_symlink(outside_.path(), AppPaths::models_dir() / "escape");
    fs::create_directory_symlink(outside_.path(), AppPaths::recordings_dir() / "escape");
  }
  void TearDown() override { AppPaths::reset_for_tests(); }

  // The values of one kind a caller may send in place of a valid one.
  std::vector<Json> hostile(ArgType t) const {
    // 256 << 10 is 262144 characters, long for any name or search text.
    const std::string huge(256 << 10, 'a');
    // Sent for every type, so some of these are valid for some of them: -1 is a proper F64 and Any
    // takes them all. A value in this list is not necessarily one that must be refused.
    std::vector<Json> out = {Json(nullptr), true, -1, Json::array(), deep(200), Json::object({{"", deep(100)}})};
    switch (t) {
      case T::String:
      case T::Any:
        // Mixes path climbing, routes through the escape links, an absolute path, control
        // characters, bytes that are not valid UTF-8 and plain short names. With the six common
        // values and the huge string, a String or Any argument gets 18 values.
        for (std::string s : std::initializer_list<std::string>{"", "..", "../../../../etc/passwd", "escape/victim", "escape/../../victim",
                              (outside_ / "victim").string(), "\x01\x1b[2J\r\n\t\x7f", "\xff\xfe", "user_x",
                              "sense-voice-small/../escape", "cloud"})
          out.push_back(std::move(s));
        out.push_back(huge);
        break;
      case T::U32:
      case T::U64:
        out.push_back(0);
        // The largest u32 is still in range for a U32 argument, while the u64 maximum on the next
        // line is not; for U64 both are valid.
        out.push_back(std::numeric_limits<uint32_t>::max());
        out.push_back(std::numeric_limits<uint64_t>::max());
        break;
      case T::F64:
        // Finite but close to the limits of a double, so arithmetic on them can overflow to
        // infinity.
        out.push_back(-1e308);
        out.push_back(1e308);
        out.push_back(std::numeric_limits<int64_t>::min());
        break;
      case T::HistoryFilter:
        // Each field fits a signed 64-bit integer, but adding limit and offset would overflow it.
        out.push_back(Json{{"limit", std::numeric_limits<int64_t>::max()}, {"offset", std::numeric_limits<int64_t>::max()}});
        out.push_back(Json{{"limit", -1}, {"offset", -5}, {"date_from", std::numeric_limits<int64_t>::min()}});
        // Puts the LIKE wildcards, both quote characters, a backslash and a piece of SQL into the
        // filter, which must be treated as plain text by the query.
        out.push_back(Json{{"search", huge + "%_'\"\\"}, {"engine", "local' OR 1=1 --"}});
        break;
      case T::ShortcutProfile:
        // The shape is that of a profile, but the hotkey is huge and the Record action comes
        // without its polish_template_id.
        out.push_back(Json{{"hotkey", huge}, {"trigger_mode", "hold"}, {"action", {{"Record", Json::object()}}}});
        break;
    }
    return out;
  }

  Result call(std::string_view name, Json args) {
    // The promise is shared with the callback because this function gives up after the time limit;
    // an answer that comes later still finds a live promise to write to.
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    dispatch(state_, name, std::move(args), [promise](Result r) { promise->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Records the failure and returns an error instead of stopping, so the loop goes on and one
      // run shows all the commands that hang.
      ADD_FAILURE() << name << " gave no answer in time";
      return std::unexpected(std::string("timeout"));
    }
    return future.get();
  }

  // A separate directory from outside_, and declared before home_, which needs its path.
  test::TempDir home_dir_;
  test::ScopedHome home_{home_dir_.path()};
  test::TempDir outside_;
  std::shared_ptr<AppState> state_;
};

TEST_F(HostileIpcTest, EveryCommandAnswersAndNothingOutsideChanges) {
  size_t calls = 0;
  for (const auto& name : command_names()) {
    const Command* c = find_command(name);
    // Without declared arguments there is no place to put a bad value.
    if (c->args.empty()) continue;
    for (size_t i = 0; i < c->args.size(); ++i) {
      for (const Json& bad : hostile(c->args[i].type)) {
        Json args = Json::object();
        // The arguments are built anew for each value, since call() takes them over, and the other
        // arguments stay valid so the bad one is really reached.
        for (const auto& a : c->args) args[a.key] = valid_value(a.type);
        args[c->args[i].key] = bad;
        // Desktop and network commands only meet the values their check refuses.
        if (kDesktopOrNetwork.contains(name) && !validate_args(*c, args)) continue;
        (void)call(name, std::move(args));
        ++calls;
      }
    }
  }
  // Values reach the settings only under a real key.
  for (const char* key : {"language", "custom_dictionary", "polish_system_prompt", "auto_start", "hotkey",
                          "shortcut_profiles", "model", "idle_unload_minutes", "cloud_stt_configs",
                          "cloud_polish_configs", "local_polish_runtime", "pill_size", "pill_background_opacity"}) {
    // 13 keys with 18 values each make 234 calls. The answer may be a success or an error; only a
    // missing answer counts as a failure.
    for (const Json& bad : hostile(T::Any)) {
      (void)call("update_settings", Json{{"key", key}, {"value", bad}});
      ++calls;
    }
  }
  // A lower bound that fails if the loops quietly shrink, for instance because commands were not
  // registered. The settings loop alone adds 234, so the rest must come from the command loop.
  EXPECT_GT(calls, 500u);
  EXPECT_EQ(test::read_file(outside_ / "victim"), "keep");
  // Deleting a model or recording named escape may remove the link but must not touch the
  // directory it leads to.
  EXPECT_TRUE(fs::exists(outside_.path()));
  // What the calls saved still reads back: no file was moved aside.
  (void)load_settings_from_disk();
  // Loading moves a settings file it cannot use aside under a name with this prefix, so finding
  // one would mean that an earlier call saved something unreadable. The load therefore has to come
  // before this search.
  for (const auto& entry : fs::directory_iterator(AppPaths::data_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("settings.json.bad")) << entry.path();
  EXPECT_TRUE(call("get_settings", Json::object()));
  // An empty filter reads the history back after all the calls, showing that the store still
  // answers queries.
  EXPECT_TRUE(call("get_transcription_history", Json{{"filter", Json::object()}}));
}

TEST_F(HostileIpcTest, OversizedArgumentsAreRefusedBeforeAnyWork) {
  // One character over the limit by itself, so the arguments are too large whatever else they
  // hold.
  const Json big = std::string(kMaxArgsBytes + 1, 'a');
  for (const auto& name : command_names()) {
    const Command* c = find_command(name);
    Json args = Json::object();
    for (const auto& a : c->args) args[a.key] = valid_value(a.type);
    // The filler goes under an undeclared key, which the dispatcher otherwise ignores, so only the
    // size can cause the refusal. Desktop and network commands need no exception here, because the
    // size is judged before their handlers run.
    args["padding"] = big;
    auto r = call(name, std::move(args));
    ASSERT_FALSE(r) << name;
    // The error names the command and comes from the size check, even for commands that take no
    // arguments.
    EXPECT_EQ(r.error(), args_too_large_error(name));
  }
  // A value just under the settings file's limit is refused by the write,
  // and memory keeps the old value.
  auto r = call("update_settings", Json{{"key", "custom_dictionary"}, {"value", std::string(kMaxSettingsBytes, 'w')}});
  ASSERT_FALSE(r);
  // This error comes from saving and not from the argument limit, so the value did get through the
  // dispatcher. The text alone has as many characters as the limit has bytes, and the quotes and
  // other settings push the file over it.
  EXPECT_TRUE(r.error().starts_with(kSettingsTooLargePrefix)) << r.error();
  // The setting was empty before the call. A refused write must leave memory and disk in
  // agreement, so the new value may not stay behind in the state.
  EXPECT_EQ(state_->settings.lock()->custom_dictionary, "");
}

}  // namespace
}  // namespace murmex::commands
