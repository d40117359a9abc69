/*
 * Exercises the history store against real SQLite files: creating and upgrading the schema,
 * inserting, editing, filtering and deleting entries, and recovering from a damaged database. Most
 * tests let a fixture lay out a temporary data folder, act through the store, and then look at the
 * same file through a raw SQLite connection, so the check does not rely on the store's own
 * reading. Entries take their creation time from the fixture's settable clock, which makes order
 * and age exact. Raw connections that prepare a file are scoped to end before the store opens it.
 * The later tests cover start-up, where a file that cannot be used is moved aside and a new one
 * begins.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "history/history_fixture.h"
#include "state/app_state.h"
#include "logging/log.h"
#include "utils/paths.h"
#include "utils/startup_notices.h"

namespace murmex {
namespace {
namespace fs = std::filesystem;
using test::HistoryFixture;
using test::RawDb;

constexpr const char* kV1Table =
    "CREATE TABLE transcription_history (id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, raw_text TEXT NOT NULL, "
    "final_text TEXT NOT NULL, stt_engine TEXT NOT NULL, stt_model TEXT, language TEXT, audio_duration_ms INTEGER, "
    "stt_duration_ms INTEGER, polish_duration_ms INTEGER, total_duration_ms INTEGER, "
    "polish_applied INTEGER NOT NULL DEFAULT 0, polish_engine TEXT, is_cloud INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX idx_history_created_at ON transcription_history(created_at);";

// The rows carry what a careless copy would spoil: a doubled quote, a percent sign, NULLs, an
// empty raw text and non-ASCII text. Creation times rise from a to c, so newest first reads c, b,
// a.
constexpr const char* kV1Rows =
    "INSERT INTO transcription_history (id, created_at, raw_text, final_text, stt_engine, stt_model, language, "
    "audio_duration_ms, polish_applied, is_cloud) VALUES "
    "('a', 1000, 'raw a', 'final a', 'whisper', 'whisper-base', 'en', 1500, 0, 0),"
    "('b', 2000, 'raw b', 'it''s 100%', 'cloud-elevenlabs', 'scribe', NULL, NULL, 1, 1),"
    "('c', 3000, '', '你好', 'sensevoice', NULL, 'zh', 800, 0, 0);";

// Indexes that SQLite makes by itself for a primary key are named sqlite_autoindex_ and so fall
// outside the pattern. The ORDER BY lets callers compare against a fixed list.
std::vector<std::string> index_names(RawDb& db) {
  return db.column("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name");
}

// Keeps the order of the rows, so comparing the result with a list checks the sorting as well as
// the selection.
std::vector<std::string> ids(const std::vector<TranscriptionEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(HistoryStoreOpen, FreshDatabaseIsCreatedAtCurrentVersion) {
  HistoryFixture f;
  fs::remove_all(f.data);  // parent directories are created on open
  auto store = f.open();
  // A second connection sees what was really written to the file. WAL mode is stored in the
  // database itself, so this connection reports it without having set it.
  RawDb db(f.db_path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 2);
  EXPECT_EQ(db.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // The 14 columns of version 1 plus audio_path, status and error.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pragma_table_info('transcription_history')"), 17);
  EXPECT_EQ(index_names(db), std::vector<std::string>{"idx_history_created_at"});
}

TEST(HistoryStoreOpen, VersionOneDatabaseGainsColumnsAndKeepsEveryRow) {
  HistoryFixture f;
  {
    RawDb db(f.db_path);
    db.exec(std::string(kV1Table) + kV1Rows + "PRAGMA user_version = 1;");
  }
  auto store = f.open();
  RawDb db(f.db_path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 2);
  // idx_history_status comes from the upgrade alone; a database created fresh does not get it.
  // Other tests here use its absence as proof that the upgrade steps were not run.
  EXPECT_EQ(index_names(db), (std::vector<std::string>{"idx_history_created_at", "idx_history_status"}));

  auto rows = store->get_history({});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(ids(*rows), (std::vector<std::string>{"c", "b", "a"}));
  for (const auto& r : *rows) {
    EXPECT_EQ(r.status, "success");
    EXPECT_FALSE(r.audio_path);
    EXPECT_FALSE(r.error);
  }
  // Index 1 is the middle row of c, b, a. It is the one with the quote, the NULL language and both
  // flags set.
  const auto& b = (*rows)[1];
  EXPECT_EQ(b.final_text, "it's 100%");
  EXPECT_EQ(b.stt_engine, "cloud-elevenlabs");
  EXPECT_EQ(b.stt_model, "scribe");
  // A NULL column comes back as an empty optional, which is kept apart from a stored empty string.
  EXPECT_FALSE(b.language);
  EXPECT_TRUE(b.polish_applied);
  EXPECT_TRUE(b.is_cloud);
  EXPECT_EQ((*rows)[0].final_text, "你好");
  EXPECT_EQ((*rows)[2].audio_duration_ms, 1500);
}

// The table already has the version 2 columns and only the number says 1. Adding the columns again
// would fail in SQLite with a duplicate column error, so opening has to look at the table before
// altering it.
TEST(HistoryStoreOpen, VersionOneWithAudioPathIsOnlyRenumbered) {
  HistoryFixture f;
  {
    auto store = f.open();
    ASSERT_TRUE(store->insert({.raw_text = "r", .final_text = "kept", .stt_engine = "ane"}));
  }
  {
    RawDb db(f.db_path);
    // Turns the number back on a table made by the store itself, which leaves the layout and the
    // row as they were.
    db.exec("PRAGMA user_version = 1");
  }
  auto store = f.open();
  RawDb db(f.db_path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 2);
  EXPECT_EQ(index_names(db), std::vector<std::string>{"idx_history_created_at"});
  EXPECT_EQ(db.column("SELECT final_text FROM transcription_history"), std::vector<std::string>{"kept"});
}

TEST(HistoryStoreOpen, VersionTwoDatabaseOpensUnchanged) {
  HistoryFixture f;
  {
    RawDb db(f.db_path);
    // Builds version 2 by hand from the old table, without the status index. Row a gets values
    // that differ from the column defaults, so a repeated upgrade that reset them would show.
    db.exec(std::string(kV1Table) + kV1Rows +
            "ALTER TABLE transcription_history ADD COLUMN audio_path TEXT;"
            "ALTER TABLE transcription_history ADD COLUMN status TEXT NOT NULL DEFAULT 'success';"
            "ALTER TABLE transcription_history ADD COLUMN error TEXT;"
            "UPDATE transcription_history SET status='error', error='boom', audio_path='/x.wav' WHERE id='a';"
            "PRAGMA user_version = 2;");
  }
  auto store = f.open();
  auto a = store->get_entry("a");
  // Two questions in one: the outer value says the read succeeded, the inner one that a row with
  // this id exists. Both must hold before the fields are read.
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->status, "error");
  EXPECT_EQ((*a)->error, "boom");
  EXPECT_EQ((*a)->audio_path, "/x.wav");
  EXPECT_EQ(store->get_count({}).value(), 3);
  RawDb db(f.db_path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 2);
  EXPECT_EQ(index_names(db), std::vector<std::string>{"idx_history_created_at"});
}

// A file with a higher version than the store knows opens without error, keeps its number and
// gains no history table. Lowering the number would make a newer program upgrade it twice.
TEST(HistoryStoreOpen, NewerVersionIsLeftAlone) {
  HistoryFixture f;
  {
    RawDb db(f.db_path);
    db.exec("CREATE TABLE other(x); PRAGMA user_version = 5;");
  }
  auto store = f.open();
  RawDb db(f.db_path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 5);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sqlite_master WHERE name='transcription_history'"), 0);
}

// Each failure must name the step that went wrong. The text after the prefix can come from SQLite
// or hold a path, so only the beginning is compared.
TEST(HistoryStoreOpen, FailuresAreReportedWithTheirStep) {
  struct Case {
    const char* name;
    std::function<void(HistoryFixture&)> prepare;
    std::string expected_prefix;
  };
  std::vector<Case> cases = {
      {"parent is a file", [](HistoryFixture& f) { fs::remove_all(f.data), test::write_file(f.data, "x"); }, "Not a directory"},
      {"database is a directory", [](HistoryFixture& f) { fs::create_directories(f.db_path); },
       "failed to open database: "},
      {"version 1 without its table",
       [](HistoryFixture& f) {
         RawDb db(f.db_path);
         db.exec("PRAGMA user_version = 1");
       },
       "migration v2 failed: no such table: transcription_history"},
  };
  for (auto& c : cases) {
    // Every case gets its own fixture, because the preparation breaks the folder or the file for
    // good.
    HistoryFixture f;
    c.prepare(f);
    // Opened directly and not through the fixture's helper, since the error value is what is
    // examined here.
    auto store = HistoryStore::open_at(f.db_path, f.recordings);
    ASSERT_FALSE(store) << c.name;
    EXPECT_TRUE(store.error().starts_with(c.expected_prefix)) << c.name << ": " << store.error();
  }
}

TEST(HistoryStoreOpen, CreateUsesTheDataDirectory) {
  test::TempDir home;
  test::ScopedHome scoped(home.path());
  // The paths are reset after the home is redirected so that they are worked out anew, and once
  // more at the end so that later tests do not go on with this temporary home.
  AppPaths::reset_for_tests();
  auto store = HistoryStore::create();
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(fs::exists(AppPaths::data_dir() / "transcription_history.db"));
  EXPECT_EQ((*store)->recordings_dir(), AppPaths::recordings_dir());
  AppPaths::reset_for_tests();
}

TEST(HistoryStore, InsertReadUpdateAndMark) {
  HistoryFixture f;
  auto store = f.open();
  auto wav = f.recording("20240101_120000_7.wav");
  auto id = store->insert({.raw_text = "",
                           .final_text = "",
                           .stt_engine = "sensevoice",
                           .stt_model = "sense-voice-small",
                           .audio_duration_ms = 2100,
                           .total_duration_ms = 42,
                           .audio_path = wav,
                           .status = "error",
                           .error = "Empty transcription result"});
  ASSERT_TRUE(id) << id.error();
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens. The version digit opens the third
  // group: 8 digits, a hyphen, 4 digits and a hyphen put it at index 14.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');  // version-4 UUID

  auto e = store->get_entry(*id).value();
  ASSERT_TRUE(e);
  // The store stamps the entry from the fixture's clock, so the time can be compared exactly.
  EXPECT_EQ(e->created_at, *f.now);
  EXPECT_EQ(e->status, "error");
  EXPECT_EQ(store->get_audio_path(*id).value(), wav);

  // A retry that succeeded: the update names no status, yet it must turn the entry back to success
  // and clear the error. The durations it does not mention have to survive.
  ASSERT_TRUE(store->update_entry(*id, {.raw_text = "hello",
                                        .final_text = "Hello",
                                        .stt_engine = "whisper",
                                        .stt_model = "whisper-base",
                                        .language = "",
                                        .stt_duration_ms = 300}));
  e = store->get_entry(*id).value();
  EXPECT_EQ(e->status, "success");
  EXPECT_FALSE(e->error);
  EXPECT_EQ(e->final_text, "Hello");
  // The empty language was given explicitly and must be stored as an empty string, not turned into
  // NULL.
  EXPECT_EQ(e->language, "");
  EXPECT_EQ(e->stt_duration_ms, 300);
  EXPECT_EQ(e->audio_duration_ms, 2100);  // untouched columns
  EXPECT_EQ(e->total_duration_ms, 42);
  EXPECT_EQ(e->audio_path, wav);
  EXPECT_EQ(e->created_at, *f.now);

  ASSERT_TRUE(store->mark_error(*id, "Transcription failed: x"));
  e = store->get_entry(*id).value();
  EXPECT_EQ(e->status, "error");
  EXPECT_EQ(e->error, "Transcription failed: x");
  // Marking an error changes the status and the message and leaves the earlier text in place, so a
  // failed retry loses nothing.
  EXPECT_EQ(e->final_text, "Hello");

  // An unknown id is not a failure. Reads succeed with an empty value, and the update succeeds
  // without touching a row.
  EXPECT_FALSE(store->get_entry("missing").value());
  EXPECT_FALSE(store->get_audio_path("missing").value());
  EXPECT_TRUE(store->update_entry("missing", {.stt_engine = "x"}));
}

// The path in a row is plain data and may point anywhere. Deleting the entry must remove the row
// every time, but the file only when its resolved location lies inside the recordings folder.
TEST(HistoryStore, DeleteEntryRemovesOnlyRecordingsInsideTheRecordingsDirectory) {
  HistoryFixture f;
  test::TempDir outside;
  auto victim = outside / "victim.wav";
  test::write_file(victim, "keep me");
  // A link inside the recordings folder that leads out of it. Comparing path text alone would take
  // escape/victim.wav for a file inside.
  fs::create_directory_symlink(outside.path(), f.recordings / "escape");

  // The file_removed flag is false both for files that must stay and for a path where nothing
  // existed. The warning tells these apart: failed for an absent file, refused for a place
  // outside.
  struct Case {
    std::string name;
    std::optional<std::string> path;
    bool file_removed;
    const char* warning;  // nullptr: none
  };
  auto inside = f.recording("20240101_120000_1.wav");
  // The dot-dot path starts with the recordings folder as text, then climbs three levels and comes
  // down at the victim. The one ending in a slash and a dot resolves to the folder itself, which
  // is not a recording either.
  std::vector<Case> cases = {
      {"inside", inside, true, nullptr},
      {"already gone", (f.recordings / "gone.wav").string(), false, "audio_file_deletion_failed"},
      {"no path", std::nullopt, false, nullptr},
      {"outside", victim.string(), false, "audio_file_deletion_refused"},
      {"dot-dot", (f.recordings / ".." / ".." / ".." / fs::relative(victim, f.dir.path().parent_path())).string(), false,
       "audio_file_deletion_refused"},
      {"through a symlinked folder", (f.recordings / "escape" / "victim.wav").string(), false,
       "audio_file_deletion_refused"},
      {"the directory itself", f.recordings.string() + "/.", false, "audio_file_deletion_refused"},
      {"relative", "victim.wav", false, "audio_file_deletion_refused"},
  };
  auto store = f.open();
  for (const auto& c : cases) {
    auto id = store->insert({.stt_engine = "whisper", .audio_path = c.path, .status = "error"}).value();
    // The capture starts after the insert, so just the messages of this deletion are counted.
    log::ScopedCapture cap;
    ASSERT_TRUE(store->delete_entry(id)) << c.name;
    EXPECT_FALSE(store->get_entry(id).value()) << c.name;
    if (c.file_removed) {
      EXPECT_FALSE(fs::exists(*c.path)) << c.name;
    }
    if (c.warning) {
      EXPECT_TRUE(cap.contains(c.warning)) << c.name;
    } else {
      EXPECT_FALSE(cap.contains("audio_file_deletion_failed") || cap.contains("audio_file_deletion_refused"))
          << c.name;
    }
    // Checked after every case, not just at the end, so a lost file is blamed on the case that
    // removed it.
    EXPECT_EQ(test::read_file(victim), "keep me") << c.name;
    EXPECT_TRUE(fs::is_directory(f.recordings)) << c.name;
  }
  EXPECT_TRUE(store->delete_entry("no-such-id"));
}

TEST(HistoryStore, AFailedRowDeletionKeepsTheRecording) {
  HistoryFixture f;
  auto store = f.open();
  auto wav = f.recording("20240101_120000_2.wav");
  auto id = store->insert({.stt_engine = "whisper", .audio_path = wav, .status = "error"}).value();
  // Stands in for a busy database without waiting out the busy timeout.
  RawDb(f.db_path).exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'database is "
      "locked'); END;");
  // The trigger makes the DELETE itself fail. The row has to go before its file does: in the other
  // order a refused deletion would leave an entry whose recording is gone.
  auto r = store->delete_entry(id);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("database is locked"), std::string::npos);
  EXPECT_TRUE(fs::exists(wav));
  EXPECT_TRUE(store->get_entry(id).value());
}

TEST(HistoryStore, ClearAndCleanupDeleteRowsWithTheirRecordings) {
  HistoryFixture f;
  auto store = f.open();
  // Milliseconds in a day: 24 * 60 * 60 * 1000.
  constexpr int64_t kDay = 86'400'000;
  const int64_t now = *f.now;
  test::TempDir outside;
  auto foreign = outside / "foreign.wav";
  test::write_file(foreign, "x");
  // A recording that no row names, as one still being made would be. Emptying the history by
  // wiping the folder would take it along.
  auto unrelated = f.recording("in_progress.wav");

  // An insert has no creation time among its arguments here, so the clock is moved to the wanted
  // moment and put back afterwards. Without putting it back, the cleanup would measure age from
  // the wrong present.
  auto add = [&](int64_t created_at, std::optional<std::string> path) {
    *f.now = created_at;
    auto id = store->insert({.stt_engine = "whisper", .audio_path = std::move(path), .status = "error"}).value();
    *f.now = now;
    return id;
  };
  auto old_wav = f.recording("old.wav");
  // The ages sit on both sides of a 90-day limit: 91 days, 95 days, and 90 days plus one
  // millisecond are too old, while 90 days less one millisecond is not.
  add(now - 91 * kDay, old_wav);
  add(now - 90 * kDay - 1, (f.recordings / "deleted_after_success.wav").string());
  add(now - 95 * kDay, foreign.string());
  auto recent_wav = f.recording("recent.wav");
  auto recent = add(now - 90 * kDay + 1, recent_wav);

  // Three rows go even though one names a file that never existed and one a file outside the
  // folder. The count is of rows, not of files removed.
  EXPECT_EQ(store->cleanup_old_entries(90).value(), 3u);
  EXPECT_FALSE(fs::exists(old_wav));
  EXPECT_TRUE(fs::exists(recent_wav));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(ids(store->get_history({}).value()), std::vector<std::string>{recent});
  // This many days times 86,400,000 does not fit in 64 bits. A product that wrapped round could
  // put the cut-off in the future and delete everything, so the result must be zero rows.
  EXPECT_EQ(store->cleanup_old_entries(UINT64_MAX).value(), 0u);  // a cut-off before any time

  // A row without a recording, so that clearing also meets an empty path.
  add(now, std::nullopt);
  ASSERT_TRUE(store->clear_all());
  EXPECT_EQ(store->get_count({}).value(), 0);
  EXPECT_FALSE(fs::exists(recent_wav));
  EXPECT_TRUE(fs::exists(unrelated));  // not named by any entry
}

// One set of eight entries is queried with many filters. Each filter goes to both get_history and
// get_count, which must agree on what matches.
TEST(HistoryStore, FilterCountAndPaging) {
  HistoryFixture f;
  auto store = f.open();
  const int64_t t0 = *f.now;
  struct Seed {
    const char* final_text;
    const char* engine;
    bool cloud;
    const char* status;
  };
  // created_at = t0 + index seconds; newest last.
  std::vector<Seed> seeds = {
      {"Hello world", "sensevoice", false, "success"},          // 0
      {"It's 100% done", "whisper", false, "success"},          // 1
      {"costs 50 dollars", "cloud-elevenlabs", true, "success"},  // 2
      {"file a_b.txt", "ane", false, "success"},                // 3
      {"", "sensevoice", false, "error"},                       // 4
      {"see aXb and 1000 items", "whisper", false, "success"},  // 5
      {"say \"quoted\" text", "cloud-aliyun-stream", true, "success"},  // 6
      {"back\\slash", "ane", false, "success"},                 // 7
  };
  std::vector<std::string> id;
  for (size_t i = 0; i < seeds.size(); ++i) {
    *f.now = t0 + static_cast<int64_t>(i) * 1000;
    id.push_back(store
                     ->insert({.final_text = seeds[i].final_text,
                               .stt_engine = seeds[i].engine,
                               .is_cloud = seeds[i].cloud,
                               .status = seeds[i].status})
                     .value());
  }
  // Turns seed positions into ids in the order written, so each case can list its expected rows
  // newest first by number.
  auto pick = [&](std::initializer_list<int> idx) {
    std::vector<std::string> out;
    for (int i : idx) out.push_back(id[i]);
    return out;
  };
  // The count is the number of matches before paging. With a limit of 2 on the six local entries,
  // two rows come back and the count stays 6.
  struct Case {
    const char* name;
    HistoryFilter filter;
    std::vector<std::string> expected;  // newest first
    int64_t count;
  };
  // The seeds hold near misses for the wildcards of LIKE. Left unescaped, a_b would also find aXb
  // in entry 5, 100% would also find 1000 there, and a lone percent sign would find all eight. In
  // the combined case, o occurs in entries 0, 1 and 2, and 2 drops out as a cloud entry.
  std::vector<Case> cases = {
      {"everything", {}, pick({7, 6, 5, 4, 3, 2, 1, 0}), 8},
      {"percent is literal", {.search = "100%"}, pick({1}), 1},
      {"underscore is literal", {.search = "a_b"}, pick({3}), 1},
      {"a lone percent", {.search = "%"}, pick({1}), 1},
      {"apostrophe", {.search = "It's"}, pick({1}), 1},
      {"double quotes", {.search = "\"quoted\""}, pick({6}), 1},
      {"backslash", {.search = "back\\slash"}, pick({7}), 1},
      {"ascii case-insensitive", {.search = "HELLO"}, pick({0}), 1},
      {"sql text stays data", {.search = "' OR 1=1 --"}, {}, 0},
      {"digits", {.search = "50"}, pick({2}), 1},
      {"local", {.engine = "local"}, pick({7, 5, 4, 3, 1, 0}), 6},
      {"cloud", {.engine = "cloud"}, pick({6, 2}), 2},
      {"exact engine", {.engine = "ane"}, pick({7, 3}), 2},
      {"exact cloud label", {.engine = "cloud-elevenlabs"}, pick({2}), 1},
      {"unknown engine", {.engine = "cloud-other"}, {}, 0},
      {"status", {.status = "error"}, pick({4}), 1},
      {"inclusive dates", {.date_from = t0 + 2000, .date_to = t0 + 4000}, pick({4, 3, 2}), 3},
      {"combined", {.search = "o", .engine = "local", .status = "success"}, pick({1, 0}), 2},
      {"limit counts everything", {.engine = "local", .limit = 2}, pick({7, 5}), 6},
      {"limit and offset", {.limit = 3, .offset = 2}, pick({5, 4, 3}), 8},
      {"limit zero", {.limit = 0}, {}, 8},
      {"offset past the end", {.offset = 20}, {}, 8},
  };
  for (const auto& c : cases) {
    auto rows = store->get_history(c.filter);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error();
    EXPECT_EQ(ids(*rows), c.expected) << c.name;
    auto n = store->get_count(c.filter);
    ASSERT_TRUE(n) << c.name << ": " << n.error();
    EXPECT_EQ(*n, c.count) << c.name;
  }
}

// With no limit given, a page holds 50 rows. The texts are the insert numbers, so page borders can
// be read off: 119 to 70, then 69 to 20, then 19 to 0.
TEST(HistoryStore, DefaultPageIsFiftyAndOffsetPagesThroughBlocksOfFifty) {
  HistoryFixture f;
  auto store = f.open();
  const int64_t t0 = *f.now;
  // One millisecond apart, so that no two rows share a creation time and the order is certain.
  for (int i = 0; i < 120; ++i) {
    *f.now = t0 + i;
    ASSERT_TRUE(store->insert({.final_text = std::to_string(i), .stt_engine = "whisper"}));
  }
  auto page = [&](std::optional<int64_t> offset) {
    auto rows = store->get_history({.offset = offset}).value();
    std::vector<std::string> texts;
    for (const auto& r : rows) texts.push_back(r.final_text);
    return texts;
  };
  auto first = page(std::nullopt);
  ASSERT_EQ(first.size(), 50u);
  EXPECT_EQ(first.front(), "119");
  EXPECT_EQ(first.back(), "70");
  EXPECT_EQ(page(50).front(), "69");
  auto last = page(100);
  ASSERT_EQ(last.size(), 20u);
  EXPECT_EQ(last.back(), "0");
}

// SQLite does not hold a column to its declared type, so a row can contain values the record
// cannot take. Lists and statistics must pass over such a row instead of failing for all the
// others.
TEST(HistoryStore, RowsThatDoNotFitTheRecordAreSkippedAndTheRestServed) {
  struct Case {
    const char* name;
    const char* corrupt;
  };
  // The percent sign marks where the id goes and is replaced before the statement runs. Text that
  // is no number stays text in an INTEGER column, and a blob stays a blob in a TEXT column, so
  // each damage survives the UPDATE.
  std::vector<Case> cases = {
      {"text in an integer column", "UPDATE transcription_history SET created_at = 'yesterday' WHERE id = '%'"},
      {"invalid UTF-8", "UPDATE transcription_history SET final_text = CAST(X'C328' AS TEXT) WHERE id = '%'"},
      {"a blob for text", "UPDATE transcription_history SET final_text = X'00FF' WHERE id = '%'"},
      {"a blob for the engine", "UPDATE transcription_history SET stt_engine = X'01' WHERE id = '%'"},
  };
  for (const auto& c : cases) {
    HistoryFixture f;
    auto store = f.open();
    auto good = store->insert({.final_text = "good words", .stt_engine = "whisper"}).value();
    auto bad = store->insert({.final_text = "bad", .stt_engine = "whisper"}).value();
    std::string sql = c.corrupt;
    sql.replace(sql.find('%'), 1, bad);
    RawDb(f.db_path).exec(sql);

    auto rows = store->get_history({});
    ASSERT_TRUE(rows) << c.name << ": " << rows.error();
    ASSERT_EQ(rows->size(), 1u) << c.name;
    EXPECT_EQ((*rows)[0].id, good) << c.name;
    auto stats = store->get_dashboard_stats();
    ASSERT_TRUE(stats) << c.name << ": " << stats.error();
    // The statistics leave the damaged row out, while get_count at the end of the loop still says
    // 2, since it counts rows without having to read their contents.
    EXPECT_EQ(stats->total_count, 1) << c.name;
    auto engines = store->get_engine_usage();
    ASSERT_TRUE(engines) << c.name << ": " << engines.error();
    auto daily = store->get_daily_usage(7);
    ASSERT_TRUE(daily) << c.name << ": " << daily.error();
    // Reading the damaged row itself is still an error, not garbage.
    auto entry = store->get_entry(bad);
    ASSERT_FALSE(entry) << c.name;
    EXPECT_TRUE(entry.error().starts_with("failed to get entry: ")) << entry.error();
    EXPECT_EQ(store->get_count({}).value(), 2);
  }
}

TEST(HistoryStoreOpen, ASecondConnectionWaitsForTheLockInsteadOfFailing) {
  HistoryFixture f;
  auto store = f.open();
  // Another process holds the write lock for a moment.
  std::thread holder([&] {
    RawDb other(f.db_path);
    // BEGIN IMMEDIATE takes the write lock at once. The holder keeps it for about 500 ms and the
    // insert below starts after about 100, so it has to wait roughly 400 ms.
    other.exec("BEGIN IMMEDIATE; INSERT INTO transcription_history (id, created_at, raw_text, final_text, stt_engine, "
               "polish_applied, is_cloud, status) VALUES ('x', 1, '', '', 'whisper', 0, 0, 'success')");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    other.exec("COMMIT");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto id = store->insert({.final_text = "mine", .stt_engine = "whisper"});
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the whole process.
  holder.join();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(store->get_count({}).value(), 2);
}

// Start-up keeps a damaged history whole beside a fresh one and says where.
TEST(HistoryStoreOpen, ACorruptDatabaseIsSetAsideWholeAndAFreshOneStarts) {
  test::TempDir home;
  test::ScopedHome scoped(home.path());
  AppPaths::reset_for_tests();
  // The notices are shared by the whole process. They are emptied first so that exactly one can be
  // expected, and emptied again for the tests that follow.
  startup_notices::clear_for_tests();
  AppPaths::ensure_dirs();
  const fs::path db = AppPaths::data_dir() / "transcription_history.db";
  // Two times 4096 bytes without the SQLite header, so the file is refused as no database at all.
  const std::string garbage(8192, '\x5a');
  test::write_file(db, garbage);
  auto state = AppState::create();
  ASSERT_TRUE(state->history);
  EXPECT_EQ(state->history->get_count({}).value(), 0);
  auto notices = startup_notices::all();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "history_set_aside");
  EXPECT_NE(notices[0].detail.find("not a database"), std::string::npos) << notices[0].detail;
  // The notice gives the place the file was moved to, and its bytes must be exactly those written
  // above.
  EXPECT_EQ(test::read_file(notices[0].path), garbage);
  startup_notices::clear_for_tests();
  AppPaths::reset_for_tests();
}

TEST(HistoryStoreOpen, TheDatabaseAndItsJournalAreTheUsersAlone) {
  HistoryFixture f;
  fs::permissions(f.data, fs::perms(0755));
  // SQLite takes an empty file for a new database, so the store adopts this one along with its
  // open permissions and has to tighten them.
  test::write_file(f.db_path, "");
  fs::permissions(f.db_path, fs::perms(0644));
  auto store = f.open();
  ASSERT_TRUE(store->insert({.final_text = "private", .stt_engine = "whisper"}));
  // The store is still open here on purpose: SQLite removes the -wal and -shm files when the last
  // connection closes. The insert made sure they exist.
  for (const auto& p : {f.db_path, fs::path(f.db_path.string() + "-wal"), fs::path(f.db_path.string() + "-shm")}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << p;
  }
}

// Sorted, because a directory iterator gives its entries in no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A history kept on another disk through a link used to be called damaged:
// an empty history started and the window said it could not be read.
TEST(HistoryStoreOpen, ALinkedDatabaseIsOpenedWhereItLies) {
  HistoryFixture f;
  test::TempDir elsewhere;
  const fs::path real = elsewhere / "history.db";
  {
    // Creates the database at its real place first and closes it at the end of the block, before
    // the link exists.
    auto store = HistoryStore::open_at(real, f.recordings);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->insert({.final_text = "kept elsewhere", .stt_engine = "whisper"}));
  }
  fs::create_symlink(real, f.db_path);
  {
    auto opened = HistoryStore::open_or_start_over(f.db_path, f.recordings);
    ASSERT_TRUE(opened.store) << opened.error;
    EXPECT_FALSE(opened.set_aside_to);
    EXPECT_EQ(opened.store->get_count({}).value(), 1);
    ASSERT_TRUE(opened.store->insert({.final_text = "new", .stt_engine = "whisper"}));
  }
  // symlink_status looks at the link itself. A plain status would follow it and could not tell
  // whether it had been replaced by a file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(f.db_path)));
  EXPECT_EQ(RawDb(real).integer("SELECT COUNT(*) FROM transcription_history"), 2);
  // No copy set aside and no journal may be left beside the link.
  EXPECT_EQ(names_in(f.data), (std::vector<std::string>{"recordings", "transcription_history.db"}));

  // Its disk not mounted: no history this time, and the link is left alone
  // (nothing created at its target either).
  const fs::path away = elsewhere / "away.db";
  // Renaming the target leaves the link dangling, just as an absent disk does.
  fs::rename(real, away);
  auto unmounted = HistoryStore::open_or_start_over(f.db_path, f.recordings);
  EXPECT_FALSE(unmounted.store);
  EXPECT_FALSE(unmounted.set_aside_to);
  EXPECT_FALSE(unmounted.error.empty());
  EXPECT_EQ(fs::read_symlink(f.db_path), real);
  // Opening with permission to create would have followed the link and made an empty database
  // there, which would hide or clash with the real one later.
  EXPECT_FALSE(fs::exists(real));
}

// A history that is damaged at every start keeps only the newest few copies
// (each with its companions); look-alike names of other files stay.
TEST(HistoryStoreOpen, OnlyTheNewestCopiesSetAsideAreKept) {
  HistoryFixture f;
  const fs::path unrelated = f.data / "transcription_history.db.bad-mine";
  test::write_file(unrelated, "mine");
  for (int start = 0; start < 5; ++start) {
    test::write_file(f.db_path, "not a database " + std::to_string(start));
    test::write_file(f.db_path.string() + "-shm", "shm " + std::to_string(start));
    auto opened = HistoryStore::open_or_start_over(f.db_path, f.recordings);
    ASSERT_TRUE(opened.set_aside_to) << opened.error;
    // Closes the fresh database that replaced the damaged one, since the next round writes new
    // garbage over the same name.
    opened.store.reset();
  }
  std::vector<std::string> kept, shm;
  for (const auto& name : names_in(f.data)) {
    // The copies have a suffix that begins with the digit 2, which keeps bad-mine out of the
    // lists. Logs are passed over, as this test writes only a -shm companion.
    if (!name.starts_with("transcription_history.db.bad-2") || name.ends_with("-wal")) continue;
    (name.ends_with("-shm") ? shm : kept).push_back(test::read_file(f.data / name));
  }
  std::sort(kept.begin(), kept.end());
  std::sort(shm.begin(), shm.end());
  // Five starts leave five damaged files, and the last three remain. The shm list must show the
  // same numbers, or a copy would have lost its companion.
  EXPECT_EQ(kept, (std::vector<std::string>{"not a database 2", "not a database 3", "not a database 4"}));
  EXPECT_EQ(shm, (std::vector<std::string>{"shm 2", "shm 3", "shm 4"}));
  EXPECT_EQ(test::read_file(unrelated), "mine");
}

// What a damaged database's write-ahead log held is not lost when the file
// is set aside: closing it folds the log in, or the log moves with it.
TEST(HistoryStoreOpen, ADamagedDatabaseIsSetAsideWithWhatItsLogHeld) {
  HistoryFixture f;
  test::TempDir scratch;
  const fs::path src = scratch / "other.db";
  {
    RawDb writer(src);
    // With automatic checkpoints off, the table and its row stay in the log. The table also lacks
    // the columns a history needs, which is why it will be set aside.
    writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                "CREATE TABLE transcription_history (id TEXT PRIMARY KEY, words TEXT);"
                "INSERT INTO transcription_history VALUES ('a', 'only in the log');");
    // A copy taken while the log is still apart from the file, as a crash leaves it.
    fs::copy_file(src, f.db_path);
    // Taken while the writer is still open, because its closing would fold the log into the file
    // and delete it.
    fs::copy_file(src.string() + "-wal", f.db_path.string() + "-wal");
  }
  // Guards the setup: with an empty log the rest would prove nothing.
  ASSERT_GT(fs::file_size(f.db_path.string() + "-wal"), 0u);
  auto opened = HistoryStore::open_or_start_over(f.db_path, f.recordings);
  ASSERT_TRUE(opened.set_aside_to) << opened.error;
  const fs::path kept = *opened.set_aside_to;
  const bool log_folded_in = !fs::exists(kept.string() + "-wal");
  // Read from a copy of what was kept, so this reading changes nothing of it.
  test::TempDir check;
  fs::copy_file(kept, check / "kept.db");
  // SQLite finds a log by the database's name plus -wal, so the copy has to be named after the
  // copied file.
  if (!log_folded_in) fs::copy_file(kept.string() + "-wal", check / "kept.db-wal");
  EXPECT_EQ(RawDb(check / "kept.db").column("SELECT words FROM transcription_history"),
            std::vector<std::string>{"only in the log"});
  EXPECT_TRUE(log_folded_in) << "the log moved beside the kept file";
}

}  // namespace
}  // namespace murmex
