/*
 * Checks how a dictation ends up as a history row: the save helpers are called directly with a
 * record, its texts and its timings, and the rows are read back through the store. The later tests
 * send JSON through the command dispatcher and compare the answers, error texts included.
 * HistoryState ties both routes to one store, so a row written by a save helper is what a command
 * then lists, counts or deletes. A settable clock dates the rows, and a second SQLite connection
 * drops the table or adds a trigger where a test needs the store to fail.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/dispatcher.h"
#include "commands/history.h"
#include "history/history_fixture.h"
#include "history/saving.h"
#include "logging/log.h"
#include "services/finalize.h"
#include "state/app_state.h"
#include "utils/secrets.h"

namespace murmex {
namespace {
namespace fs = std::filesystem;
using commands::Json;

// The base class is built before the members, so db_path and the recordings directory exist when
// open() runs for store. The constructor then puts the same store into the application state, so
// saves through state and reads through store meet in one database.
struct HistoryState : test::HistoryFixture {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<HistoryStore> store = open();
  HistoryState() { state->history = store; }

  // Reads with an empty filter. Of two rows saved at the same clock reading the later one comes
  // first, which the indexes in DeliveredDictation rely on.
  std::vector<TranscriptionEntry> rows() { return store->get_history({}).value(); }

  // Turns the callback style of dispatch into a return value. The callback writes to a local by
  // reference, so a command called this way has to answer before dispatch returns; if it has not,
  // the helper throws and the test fails.
  commands::Result call(std::string_view name, Json args = Json::object()) {
    std::optional<commands::Result> out;
    commands::dispatch(state, name, std::move(args), [&](commands::Result r) { out = std::move(r); });
    if (!out) throw std::runtime_error("no answer");
    return *out;
  }
};

// A nullopt for ms means the recording's length is unknown, and a nullopt for wav means there is
// no recording file to refer to.
DictationRecord local_record(std::optional<int64_t> ms, std::optional<std::string> wav) {
  return {HistorySource::local("sensevoice", "sense-voice-small", "zh"), ms, std::move(wav)};
}

// The first save has every value present, the second has every optional one absent, so the two
// rows show how each column is filled and what becomes NULL.
TEST(HistorySaving, DeliveredDictation) {
  HistoryState h;
  auto wav = h.recording("20240101_120000_3.wav");
  save_to_history(*h.state, local_record(2300, wav), "hello world", "Hello world", 120, 80, true);
  save_to_history(*h.state, {HistorySource::local("", "my-model", ""), std::nullopt, std::nullopt}, "a", "A",
                  std::nullopt, std::nullopt, false, "Not polished: no polish model selected");
  auto rows = h.rows();
  ASSERT_EQ(rows.size(), 2u);
  // The clock does not move between the two saves, so the older dictation is at index 1 and the
  // newer at index 0.
  const auto& e = rows[1];
  EXPECT_EQ(e.status, "success");
  EXPECT_EQ(e.raw_text, "hello world");
  EXPECT_EQ(e.final_text, "Hello world");
  EXPECT_EQ(e.stt_engine, "sensevoice");
  EXPECT_EQ(e.stt_model, "sense-voice-small");
  EXPECT_EQ(e.language, "zh");
  EXPECT_EQ(e.audio_duration_ms, 2300);
  EXPECT_EQ(e.stt_duration_ms, 120);
  EXPECT_EQ(e.polish_duration_ms, 80);
  // The total is the sum of the two stages, 120 + 80. With both absent, as in the other row, it
  // stays NULL and does not become 0.
  EXPECT_EQ(e.total_duration_ms, 200);
  EXPECT_TRUE(e.polish_applied);
  EXPECT_FALSE(e.is_cloud);
  EXPECT_FALSE(e.polish_engine);
  EXPECT_EQ(e.audio_path, wav);
  EXPECT_FALSE(e.error);

  const auto& unknown = rows[0];
  EXPECT_EQ(unknown.stt_engine, "unknown");  // the catalogue did not know the model
  EXPECT_EQ(unknown.stt_model, "my-model");
  EXPECT_FALSE(unknown.language);  // empty language is stored as NULL
  EXPECT_FALSE(unknown.audio_duration_ms);
  EXPECT_FALSE(unknown.stt_duration_ms);
  EXPECT_FALSE(unknown.total_duration_ms);
  EXPECT_FALSE(unknown.polish_duration_ms);
  // Delivered unpolished: still a success, with the reason beside it.
  EXPECT_EQ(unknown.status, "success");
  EXPECT_FALSE(unknown.polish_applied);
  EXPECT_EQ(unknown.error, "Not polished: no polish model selected");
}

// Failed dictations shorter than 500 ms are dropped together with their recording. An unknown
// length does not count as short, and an infrastructure failure skips the length check, so its 100
// ms recording is kept.
TEST(HistorySaving, FailedDictationsAndTheShortRecordingGate) {
  struct Case {
    const char* name;
    std::optional<int64_t> duration_ms;
    bool infrastructure;
    bool saved;
  };
  // 499 and 500 sit on either side of the limit, which shows that the limit itself is still saved.
  std::vector<Case> cases = {
      {"499 ms", 499, false, false},
      {"500 ms", 500, false, true},
      {"length unknown", std::nullopt, false, true},
      {"infrastructure failure of 100 ms", 100, true, true},
  };
  for (const auto& c : cases) {
    // New for each case, so the row count and the recording's existence depend on this case alone.
    HistoryState h;
    auto wav = h.recording("20240101_120000_9.wav");
    // Has to exist before the save below, since the skip is only visible in what is logged during
    // that call.
    log::ScopedCapture cap;
    auto record = local_record(c.duration_ms, wav);
    if (c.infrastructure)
      save_infrastructure_failed_history(*h.state, record, "Failed to connect");
    else
      save_failed_history(*h.state, record, "Empty transcription result");
    auto rows = h.rows();
    if (!c.saved) {
      EXPECT_TRUE(rows.empty()) << c.name;
      EXPECT_FALSE(fs::exists(wav)) << c.name << ": nothing refers to the recording any more";
      ASSERT_TRUE(cap.find("recording_to_short-skipping_history_save")) << c.name;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.name;
    const auto& e = rows[0];
    EXPECT_EQ(e.status, "error") << c.name;
    EXPECT_EQ(e.error, c.infrastructure ? "Failed to connect" : "Empty transcription result") << c.name;
    EXPECT_EQ(e.raw_text, "");
    EXPECT_EQ(e.final_text, "");
    EXPECT_EQ(e.audio_duration_ms, c.duration_ms) << c.name;
    // The optionals are tested for presence here, not for their value, so a stored duration of 0
    // would fail this check too.
    EXPECT_FALSE(e.stt_duration_ms || e.polish_duration_ms || e.total_duration_ms || e.polish_applied) << c.name;
    EXPECT_EQ(e.audio_path, wav);
    EXPECT_TRUE(fs::exists(wav)) << c.name << ": kept for a retry";
  }
}

// At 10 ms the recording is under the limit and gets no row, but deleting is confined to the
// recordings directory, so a file elsewhere survives.
TEST(HistorySaving, ShortRecordingOutsideTheRecordingsDirectoryIsNotDeleted) {
  HistoryState h;
  test::TempDir outside;
  auto wav = outside / "x.wav";
  test::write_file(wav, "x");
  save_failed_history(*h.state, local_record(10, wav.string()), "e");
  EXPECT_TRUE(fs::exists(wav));
}

// The stored engine name is the provider with "cloud-" in front. The 1200 ms length keeps this
// failure above the short-recording limit.
TEST(HistorySaving, CloudSourceAndRecordingLength) {
  HistoryState h;
  save_failed_history(*h.state, {HistorySource::cloud("elevenlabs", "scribe_v1", "en"), 1200, std::nullopt}, "boom");
  auto e = h.rows().at(0);
  EXPECT_EQ(e.stt_engine, "cloud-elevenlabs");
  EXPECT_EQ(e.stt_model, "scribe_v1");
  EXPECT_TRUE(e.is_cloud);
  EXPECT_FALSE(e.audio_path);

  // The first argument counts samples over all channels: 96000 samples / 2 channels / 48000 per
  // second is one second.
  EXPECT_EQ(recording_duration_ms(48000 * 2, 48000, 2), 1000);
  // 23999 samples at 48000 per second are 499.98 ms, cut to 499 and not rounded up, so such a
  // recording still falls under the 500 ms limit.
  EXPECT_EQ(recording_duration_ms(23999, 48000, 1), 499);
  EXPECT_EQ(recording_duration_ms(8000, 16000, 1), 500);
  // A length too large for int64_t is clamped to the maximum and does not wrap to a negative
  // number, which would look like a short recording.
  EXPECT_EQ(recording_duration_ms(UINT64_MAX, 1, 1), INT64_MAX);
  // A sample rate of zero gives 0 and is not divided by.
  EXPECT_EQ(recording_duration_ms(100, 0, 1), 0);
}

TEST(HistorySaving, DatabaseFailureIsLoggedNotThrown) {
  HistoryState h;
  // The temporary RawDb closes its connection at the end of this statement, so only the store's
  // own connection is open when the saves run into the missing table.
  test::RawDb(h.db_path).exec("DROP TABLE transcription_history");
  log::ScopedCapture cap;
  save_to_history(*h.state, local_record(1000, std::nullopt), "a", "b", std::nullopt, std::nullopt, false);
  save_failed_history(*h.state, local_record(1000, std::nullopt), "e");
  ASSERT_TRUE(cap.find("failed_to_save_history"));
  EXPECT_EQ(cap.find("failed_to_save_history")->level, log::Level::Warn);
  ASSERT_TRUE(cap.find("failed_to_save_failed_history"));
}

// The first call shows that a successful save leaves the notice empty, so the notice after the
// second call can only come from the failed insert.
TEST(HistorySaving, AnUnsavedDictationIsStillTypedAndTheUserIsTold) {
  HistoryState h;
  EXPECT_TRUE(services::finalize_successful_transcription_with_delivery(*h.state, local_record(1000, std::nullopt),
                                                                       "a", "A", 0, false)
                  .notice.empty());
  // The trigger makes every insert fail with a chosen message while the table stays readable,
  // unlike dropping it.
  test::RawDb(h.db_path).exec(
      "CREATE TRIGGER full BEFORE INSERT ON transcription_history BEGIN SELECT RAISE(ABORT, 'database or disk is "
      "full'); END;");
  auto r = services::finalize_successful_transcription_with_delivery(*h.state, local_record(1000, std::nullopt), "b",
                                                                     "B", 0, false);
  EXPECT_EQ(r.kind, services::FinalizeResult::Kind::Deliver);
  EXPECT_EQ(r.text, "B");
  EXPECT_EQ(r.notice, services::kHistoryNotSavedTooltip);
}

// Only one of the two keys is registered below, so the other has to be recognised without being
// configured.
TEST(HistorySaving, KeysEchoedInAProviderErrorAreNotStored) {
  HistoryState h;
  secrets::set_configured({"my-configured-key-123"});
  save_failed_history(*h.state, local_record(1000, std::nullopt),
                      "Invalid API key: xi-9f8e7d6c5b4a39281706 (sent my-configured-key-123)");
  ASSERT_EQ(h.rows().size(), 1u);
  EXPECT_EQ(h.rows()[0].error, "Invalid API key: [redacted] (sent [redacted])");
  // The list belongs to no fixture object, so it is emptied here to keep it out of later tests in
  // the same process.
  secrets::set_configured({});
}

TEST(HistorySaving, StartupCleanupRemovesOldEntries) {
  HistoryState h;
  const int64_t now = *h.now;
  *h.now = now - 91LL * 86'400'000;
  // Stamped with the clock set just above, 91 days before now. The length of 1 ms does not matter,
  // because the short-recording limit applies to failed dictations and not to this helper.
  save_to_history(*h.state, local_record(1, std::nullopt), "", "old", std::nullopt, std::nullopt, false);
  *h.now = now;
  save_to_history(*h.state, local_record(1, std::nullopt), "", "new", std::nullopt, std::nullopt, false);
  // Age has to be measured by the store's clock: the fixture's fixed time lies far in the real
  // past, and by system time the new row would be removed as well.
  cleanup_history_at_startup(*h.state);
  ASSERT_EQ(h.rows().size(), 1u);
  EXPECT_EQ(h.rows()[0].final_text, "new");

  test::RawDb(h.db_path).exec("DROP TABLE transcription_history");
  log::ScopedCapture cap;
  cleanup_history_at_startup(*h.state);
  ASSERT_TRUE(cap.find("history_cleanup_failed"));
  // Only the prefix is compared, since the rest is the database's own error text.
  EXPECT_TRUE(cap.find("history_cleanup_failed")->fields.at(0).value.starts_with("failed to cleanup old entries: "));
}

// Registration happens once for the whole suite, while gtest builds a new fixture object, and with
// it a new h and database, for each test.
class HistoryCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { commands::register_history_commands(); }
  HistoryState h;
};

TEST_F(HistoryCommands, ListCountAndFetch) {
  *h.now = 1000;
  // Pairs with "5000 items" below: if the percent sign in the search were taken as an SQL
  // wildcard, 50% would match both texts.
  save_to_history(*h.state, local_record(1, std::nullopt), "", "50% off", std::nullopt, std::nullopt, false);
  *h.now = 2000;
  save_failed_history(*h.state, {HistorySource::cloud("aliyun-stream", "m", ""), 900, std::nullopt}, "x");
  *h.now = 3000;
  save_to_history(*h.state, local_record(1, std::nullopt), "", "5000 items", std::nullopt, std::nullopt, false);

  // "local" selects by kind of source, not by engine name, as the rows hold "sensevoice". Null
  // fields count as not given, and unknown keys are ignored.
  auto page = h.call("get_transcription_history",
                     {{"filter", {{"search", "50%"}, {"engine", "local"}, {"limit", 20}, {"offset", 0},
                                  {"status", nullptr}, {"date_from", nullptr}, {"unknown", true}}}});
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 1u);
  const Json& e = (*page)[0];
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their names, so moving a field in
  // the serialiser fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "raw_text", "final_text", "stt_engine", "stt_model",
                                            "language", "audio_duration_ms", "stt_duration_ms", "polish_duration_ms",
                                            "total_duration_ms", "polish_applied", "polish_engine", "is_cloud",
                                            "audio_path", "status", "error"}));
  EXPECT_EQ(e["final_text"], "50% off");
  EXPECT_EQ(e["polish_applied"], false);
  EXPECT_TRUE(e["stt_duration_ms"].is_null());

  // Counting ignores the limit: with limit 0 the one cloud row is still counted.
  auto count = h.call("get_history_count", {{"filter", {{"engine", "cloud"}, {"limit", 0}}}});
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1);

  auto one = h.call("get_transcription_entry", {{"id", e["id"]}});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, e);
  // An id without a row is answered with null, not with an error.
  auto none = h.call("get_transcription_entry", {{"id", "missing"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
}

TEST_F(HistoryCommands, BadFiltersAreArgumentErrors) {
  struct Case {
    Json filter;
    std::string expected;
  };
  // The last case is well-formed but too big: 2^64 - 1 fits an unsigned integer and not an i64,
  // hence "invalid value" where the others say "invalid type".
  std::vector<Case> cases = {
      {{{"limit", "ten"}},
       "invalid args `filter` for command `get_transcription_history`: invalid type: string `\"ten\"` at `limit`, "
       "expected i64"},
      {{{"search", 5}},
       "invalid args `filter` for command `get_transcription_history`: invalid type: integer `5` at `search`, "
       "expected a string"},
      {{{"offset", 1.5}},
       "invalid args `filter` for command `get_transcription_history`: invalid type: floating point `1.5` at "
       "`offset`, expected i64"},
      {{{"date_to", 18446744073709551615ULL}},
       "invalid args `filter` for command `get_transcription_history`: invalid value: integer "
       "`18446744073709551615` at `date_to`, expected i64"},
  };
  for (const auto& c : cases) {
    auto r = h.call("get_transcription_history", {{"filter", c.filter}});
    ASSERT_FALSE(r) << c.filter.dump();
    EXPECT_EQ(r.error(), c.expected);
  }
  // The message names the command that was called, so the same filter reader must be told which
  // one it serves.
  auto r = h.call("get_history_count", {{"filter", {{"engine", false}}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid args `filter` for command `get_history_count`: ")) << r.error();

  // The reader also takes the seven fields as an array.
  auto from_array = history_filter_from_json(Json::array({"a", nullptr, "error", 1, 2, 3, nullptr}));
  // The position decides the field: index 0 is the search, 2 the status, 5 the limit and 6 the
  // offset, where null leaves the field unset.
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->search, "a");
  EXPECT_EQ(from_array->status, "error");
  EXPECT_EQ(from_array->limit, 3);
  EXPECT_FALSE(from_array->offset);
  EXPECT_FALSE(history_filter_from_json(Json::array({1})));
}

TEST_F(HistoryCommands, StatisticsDeleteAndClear) {
  auto wav = h.recording("20240101_120000_4.wav");
  // At 700 ms the failure passes the length limit, so both the row and its recording exist for the
  // steps below.
  save_failed_history(*h.state, local_record(700, wav), "e");

  auto stats = h.call("get_dashboard_stats");
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ((*stats)["total_count"], 1);
  EXPECT_EQ(stats->begin().key(), "total_count");
  auto daily = h.call("get_daily_usage", {{"days", 30u}});
  ASSERT_TRUE(daily) << daily.error();
  // Days without entries are listed too, so one saved row still gives 30.
  EXPECT_EQ(daily->size(), 30u);
  auto engines = h.call("get_engine_usage");
  ASSERT_TRUE(engines);
  // The failed dictation counts towards its engine, but it has no transcription time, so the
  // average is null and not 0.
  EXPECT_EQ(engines->dump(), R"([{"engine":"sensevoice","count":1,"avg_stt_ms":null}])");
  // The day count is unsigned, so a negative number is refused while the arguments are read.
  auto bad_days = h.call("get_daily_usage", {{"days", -1}});
  ASSERT_FALSE(bad_days);
  EXPECT_TRUE(bad_days.error().starts_with("invalid args `days` for command `get_daily_usage`")) << bad_days.error();

  auto id = h.rows().at(0).id;
  auto deleted = h.call("delete_transcription_entry", {{"id", id}});
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->is_null());
  // Removing an entry takes its recording with it; the clear command below does the same for the
  // rows it removes.
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_TRUE(h.rows().empty());

  auto wav2 = h.recording("20240101_120000_5.wav");
  save_failed_history(*h.state, local_record(700, wav2), "e");
  auto cleared = h.call("clear_transcription_history");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->is_null());
  EXPECT_TRUE(h.rows().empty());
  EXPECT_FALSE(fs::exists(wav2));

  // Store errors come back unchanged.
  test::RawDb(h.db_path).exec("DROP TABLE transcription_history");
  auto broken = h.call("get_history_count", {{"filter", Json::object()}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "failed to count history: no such table: transcription_history");
}

}  // namespace
}  // namespace murmex
