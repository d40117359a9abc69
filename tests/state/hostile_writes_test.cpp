// Saves under attack: killed mid-write, and on a full disk. Whatever happens,
// what was saved before reads back, and a failed save changes nothing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "commands/all.h"
#include "commands/dispatcher.h"
#include "correction_learning/store.h"
#include "history/history_fixture.h"
#include "history/store.h"
#include "services/finalize.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "state/settings_json.h"
#include "support/bounded_wait.h"
#include "support/event_recorder.h"
#include "support/session.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "utils/file_input.h"
#include "utils/paths.h"
#include "utils/startup_notices.h"

namespace murmex {
namespace {
namespace fs = std::filesystem;
using commands::Json;

// Turns the dispatcher's callback into a plain return value, waiting at most 30 seconds. The
// callback owns a share of the promise, so a reply that comes after the wait has ended still finds
// it alive.
commands::Result call(const std::shared_ptr<AppState>& state, std::string_view name, Json args) {
  auto promise = std::make_shared<std::promise<commands::Result>>();
  auto future = promise->get_future();
  commands::dispatch(state, name, std::move(args), [promise](commands::Result r) { promise->set_value(std::move(r)); });
  return test::get_within(future, std::chrono::seconds(30), name);
}

// Names only, in stored order. That is enough to show a template that was added, renamed or
// removed by a save that failed.
std::vector<std::string> template_names(const AppSettings& s) {
  std::vector<std::string> out;
  for (const auto& t : s.polish_custom_templates) out.push_back(t.name);
  return out;
}

// Gives a test its own home. The members are built before SetUp runs, so the paths set up there
// already resolve under the temporary directory. home_dir_ must stay declared before home_, which
// reads its path and is destroyed first.
class ScratchHome : public ::testing::Test {
 protected:
  void SetUp() override {
    AppPaths::reset_for_tests();
    AppPaths::init_from_app_dir(AppPaths::user_data_root() / "murmex");
    AppPaths::ensure_dirs();
    commands::register_all();
  }
  void TearDown() override { AppPaths::reset_for_tests(); }
  test::TempDir home_dir_;
  test::ScopedHome home_{home_dir_.path()};
};

// ---- kill -9 during every kind of save -------------------------------------------

struct SaveKind {
  // Labels the failures, since the same loop runs for each kind.
  const char* name;
  // The round restarts at 0 in each child and picks the size or the action of that save.
  std::function<void(int round)> save;  // one save; runs in the child, in a loop
  // Runs after each kill, on files that earlier children of the same kind have also written to.
  std::function<void()> reads_back;      // in the parent, after the kill
};

class KilledSaveTest : public ScratchHome {};

// For each of the four kinds, eight children in turn save in an endless loop and are killed at a
// random moment. Each child starts from the files its predecessor left, so damage that one kill
// leaves would also be met by the next.
TEST_F(KilledSaveTest, EveryKindOfSaveReadsBackAfterKill9) {
  const fs::path db = AppPaths::data_dir() / "transcription_history.db";
  const fs::path corrections = AppPaths::correction_learning_file();
  // Reads and parses the file itself before any load_settings_from_disk. That loader replaces a
  // bad value and carries on, so it could hide a damaged file. A failed ASSERT here leaves just
  // this lambda, not the whole test.
  auto settings_read_back = [] {
    auto text = read_regular_file(get_settings_path(), kMaxSettingsBytes);
    ASSERT_TRUE(text) << text.error();
    auto parsed = parse_settings_text(*text);
    ASSERT_TRUE(parsed) << parsed.error();
  };
  const SaveKind kinds[] = {
      {"settings",
       [](int round) {
         AppSettings s = AppSettings::defaults();
         // The size cycles from 0 to 240000 characters: round 6 writes 240000 and round 7 writes
         // none. A save thus replaces both shorter and longer files.
         s.custom_dictionary = std::string(static_cast<size_t>(round % 7) * 40000, 'd');
         (void)write_settings_file(s);
       },
       settings_read_back},
      {"templates",
       [](int round) {
         // Built on the first save, which happens in the child alone. The parent never initialises
         // it, so each new child loads what the previous one left on disk.
         static auto state = [] {
           auto st = std::make_shared<AppState>();
           *st->settings.lock() = load_settings_from_disk();
           return st;
         }();
         auto made = call(state, "create_polish_custom_template",
                          Json{{"name", "t" + std::to_string(round)}, {"systemPrompt", std::string(20000, 'p')}});
         // Odd rounds delete the template they just made and even rounds leave theirs. After
         // rounds 0 to 3, t0 and t2 remain from this child.
         if (made && round % 2) (void)call(state, "delete_polish_custom_template", Json{{"id", (*made)["id"]}});
       },
       [&] {
         settings_read_back();
         auto loaded = load_settings_from_disk();
         // A prompt cut short by the kill would show as a smaller size. How many templates there
         // are depends on when the kills came, so the count is not checked.
         for (const auto& t : loaded.polish_custom_templates) EXPECT_EQ(t.system_prompt.size(), 20000u);
       }},
      {"history",
       [db](int round) {
         // Opened in the child, because an SQLite connection must not be carried across a fork.
         // The parent opens its own later, in the read-back.
         static auto store = HistoryStore::open_at(db, AppPaths::recordings_dir()).value();
         auto id = store->insert({.raw_text = std::string(5000, 'r'), .final_text = "row", .stt_engine = "x"});
         // Rounds 0, 3, 6 and so on delete the row just inserted, so a kill can land in a delete
         // as well as in an insert.
         if (id && round % 3 == 0) (void)store->delete_entry(*id);
       },
       [db] {
         auto store = HistoryStore::open_at(db, AppPaths::recordings_dir());
         ASSERT_TRUE(store) << store.error();
         // Only that the query works is checked: the number of rows depends on when the child
         // died. The integrity check below looks at the database file itself and gives the single
         // row "ok" when it is intact.
         ASSERT_TRUE((*store)->get_history({}));
         EXPECT_EQ(test::RawDb(db).column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
       }},
      {"corrections",
       [corrections](int round) {
         static const std::pair<const char*, const char*> pairs[] = {
             {"teh", "the"}, {"recieve", "receive"}, {"adress", "address"}, {"wierd", "weird"}};
         CorrectionStore store(corrections);
         auto [wrong, right] = pairs[round % 4];
         // The steps of 4 and 5 share no factor, so in 20 rounds each pair gets its delete: round
         // 4 deletes "the", round 9 "receive", round 14 "address" and round 19 "weird".
         if (round % 5 == 4)
           (void)store.delete_corrected_term(right);
         else
           (void)store.upsert_pair({wrong, right});
       },
       [corrections] {
         // The killed writer's lock is left behind: it must not block.
         auto loaded = CorrectionStore(corrections).load_or_empty(1);
         ASSERT_TRUE(loaded) << loaded.error();
       }},
  };

  // A fixed seed repeats the same list of delays in each run, though where a save stands at that
  // delay still varies.
  std::mt19937 random(7);
  for (const auto& kind : kinds) {
    for (int kill = 0; kill < 8; ++kill) {
      // The child reports through this pipe that its first save has returned. Without it, a kill
      // could come before anything was saved and the read-back would have no file to judge.
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(ready[0]);
        // The child never leaves this loop, so it cannot run on into the parent's checks. SIGKILL
        // is its way out.
        for (int round = 0;; ++round) {
          kind.save(round);
          if (round == 0) {
            [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
          }
        }
      }
      ::close(ready[1]);
      char byte;
      // The parent has closed its own write end, so a child that dies before its first save gives
      // end of file, a read of 0, and not an endless wait.
      ASSERT_EQ(::read(ready[0], &byte, 1), 1) << kind.name;
      ::close(ready[0]);
      // From 0 to 19999 microseconds, counted from the end of the first save, so the kill falls in
      // or between later saves.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      ::kill(child, SIGKILL);
      // Waiting makes sure the child is gone before its files are read. The status must show death
      // by signal: a child that exited by itself would have tested nothing.
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << kind.name;
      SCOPED_TRACE(std::string(kind.name) + " kill " + std::to_string(kill));
      kind.reads_back();
    }
  }
  // What the killed saves left behind goes at the next start.
  AppPaths::remove_stale_temporaries();
  // Looks at the names of settings files only. A leftover temporary or a set-aside bad copy fails
  // the test.
  for (const auto& entry : fs::directory_iterator(AppPaths::data_dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("settings.json.tmp-") || name.starts_with("settings.json.bad")) << name;
  }
}

// ---- disk full for every kind of write -------------------------------------------

class FullDiskTest : public ::testing::Test {
 protected:
  // Has two ways through. A user who cannot mount runs the whole test again in a child process,
  // and an empty failure text means it passed there. Otherwise the disk is mounted here and the
  // app is set up on it.
  void SetUp() override {
    if (disk_.can_rerun_in_own_namespace()) {
      // A normal user: the test runs in a child that may mount.
      const std::string failure = test::SmallDisk::rerun_in_own_namespace();
      if (!failure.empty()) {
        MURMEX_NEEDS(false, failure);
        return;
      }
      // Nothing below is set up in this process, so state_ and home_ stay empty. Each test body
      // must check this flag before it touches them.
      ran_in_child_ = true;
      return;
    }
    MURMEX_NEEDS(disk_.available(), disk_.why());
    // The home must move to the small disk before the paths are worked out, or the files would
    // land on a disk that never fills.
    home_.emplace(disk_.path());
    AppPaths::reset_for_tests();
    AppPaths::init_from_app_dir(AppPaths::user_data_root() / "murmex");
    AppPaths::ensure_dirs();
    commands::register_all();
    state_ = AppState::create();
    events_ = test::EventRecorder::install();
  }
  // Runs before the members are destroyed, so the sink is cleared while events_ still holds the
  // recorder.
  void TearDown() override {
    events::set_sink(nullptr);
    AppPaths::reset_for_tests();
  }
  // 4 << 20 is 4194304. Declared first and therefore destroyed last, after the home and the state
  // that use it.
  test::SmallDisk disk_{4 << 20};
  bool ran_in_child_ = false;  // and passed there
  std::optional<test::ScopedHome> home_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<test::EventRecorder> events_;
};

// Saves one of each thing, fills the disk, tries the writes again, then frees the disk and reads
// everything back. Both the settings in memory and the files must match what was saved at first.
TEST_F(FullDiskTest, AFailedWriteChangesNothingAndTheOldDataReadsBack) {
  if (ran_in_child_) return;
  // Saved while there was room.
  auto updated = call(state_, "update_settings", Json{{"key", "language"}, {"value", "de"}});
  ASSERT_TRUE(updated) << updated.error();
  auto kept = call(state_, "create_polish_custom_template", Json{{"name", "kept"}, {"systemPrompt", "p"}});
  ASSERT_TRUE(kept);
  auto added = call(state_, "add_custom_dictionary_entry", Json{{"term", "Kubernetes"}});
  ASSERT_TRUE(added) << added.error();
  CorrectionStore corrections = CorrectionStore::shared();
  ASSERT_TRUE(corrections.upsert_pair({"teh", "the"}));
  DictationRecord record{HistorySource::local("sensevoice", "m", "en"), 1000, std::nullopt};
  // An empty notice means the history row was stored. It is the one row counted at the end.
  EXPECT_TRUE(services::finalize_successful_transcription_with_delivery(*state_, record, "a", "A", 0, false)
                  .notice.empty());
  // A copy taken under the lock, which is released at the end of this statement. The checks after
  // each failed write compare against it.
  const AppSettings before = *state_->settings.lock();

  disk_.fill();
  struct Write {
    const char* name;
    // Empty means the write reported success, which is the failure case here.
    std::function<std::optional<std::string>()> attempt;  // the error, if any
  };
  auto command = [&](const char* name, Json args) {
    // The name and arguments are captured by value, because the returned function runs later,
    // after the parameters of this call are gone.
    return [this, name, args]() -> std::optional<std::string> {
      auto r = call(state_, name, args);
      return r ? std::nullopt : std::optional<std::string>(r.error());
    };
  };
  // The settings writes would each alter a compared value, such as "fr" over "de" or a rename of
  // "kept". The correction is not part of the settings, so it is checked after the reload instead.
  const Write writes[] = {
      {"setting", command("update_settings", Json{{"key", "language"}, {"value", "fr"}})},
      {"template created", command("create_polish_custom_template", Json{{"name", "new"}, {"systemPrompt", "q"}})},
      {"template updated",
       command("update_polish_custom_template", Json{{"id", (*kept)["id"]}, {"name", "renamed"}, {"systemPrompt", "q"}})},
      {"template deleted", command("delete_polish_custom_template", Json{{"id", (*kept)["id"]}})},
      {"dictionary entry", command("add_custom_dictionary_entry", Json{{"term", "Terraform"}})},
      {"dictionary import", command("import_custom_dictionary_csv", Json{{"csvContent", "Ansible\nPulumi\n"}})},
      {"correction",
       [&]() -> std::optional<std::string> {
         auto r = corrections.upsert_pair({"recieve", "receive"});
         return r ? std::nullopt : std::optional<std::string>(r.error());
       }},
  };
  for (const auto& w : writes) {
    auto error = w.attempt();
    ASSERT_TRUE(error) << w.name << " reported success on a full disk";
    // The system's own reason must reach the caller; a refusal for some other cause would not
    // prove that the disk was full.
    EXPECT_NE(error->find("No space left on device"), std::string::npos) << w.name << ": " << *error;
    // Memory keeps what the file holds.
    const AppSettings now = *state_->settings.lock();
    EXPECT_EQ(now.language, before.language) << w.name;
    EXPECT_EQ(template_names(now), template_names(before)) << w.name;
    EXPECT_EQ(now.custom_dictionary, before.custom_dictionary) << w.name;
  }
  // A dictation is still typed; the user learns that its row is missing.
  auto typed = services::finalize_successful_transcription_with_delivery(*state_, record, std::string(200000, 'b'),
                                                                         std::string(200000, 'B'), 0, false);
  // The lost row does not stop delivery: the kind stays Deliver and the notice carries the bad
  // news. With 200000 characters in each text, the row needs far more room than a short one that
  // might fit in space the database already has.
  EXPECT_EQ(typed.kind, services::FinalizeResult::Kind::Deliver);
  EXPECT_EQ(typed.notice, services::kHistoryNotSavedTooltip);

  // After a restart the old data is all there.
  disk_.free();
  // Reads the file again and leaves state_ alone, since memory could be right while the file is
  // not.
  const AppSettings loaded = load_settings_from_disk();
  EXPECT_EQ(loaded.language, "de");
  EXPECT_EQ(template_names(loaded), std::vector<std::string>{"kept"});
  EXPECT_EQ(loaded.custom_dictionary, before.custom_dictionary);
  auto learned = corrections.load_or_empty(1);
  ASSERT_TRUE(learned) << learned.error();
  // One entry: "teh" was saved with room, and the failed "recieve" left no trace.
  ASSERT_EQ(learned->corrections.size(), 1u);
  EXPECT_EQ(learned->corrections[0].wrong, "teh");
  // Held until the test ends, as history is read under this mutex. One row means the
  // 200000-character dictation was not stored even in part.
  std::lock_guard lock(state_->history_mutex);
  EXPECT_EQ(state_->history->get_history({}).value().size(), 1u);
}

// One bad value in a settings file on a full disk: the file used to be moved
// aside before what was kept could be written, and with that write failing
// the next start found no settings at all.
TEST_F(FullDiskTest, SettingsWithABadValueOnAFullDiskStayWhereTheyAre) {
  if (ran_in_child_) return;
  SettingsJson file = to_json(AppSettings::defaults());
  file["cloud_polish_configs"] = {{"openai", {{"provider_type", "openai"}, {"api_key", "sk-kept-0123456789"}}}};
  for (int i = 0; i < 41; ++i)
    file["polish_custom_templates"].push_back(
        {{"id", "user_" + std::to_string(i)}, {"name", "T" + std::to_string(i)}, {"system_prompt", "Be brief."}});
  // A number where the theme is a string. It is the single bad value; the templates and provider
  // settings around it must survive.
  file["theme_mode"] = 7;
  const std::string original = file.dump(2);
  const fs::path path = get_settings_path();
  // Written directly, since the app's own writer would not produce the bad value, and before the
  // disk is filled, while there is room.
  test::write_file(path, original);
  // Matches by prefix, so a temporary or a moved copy next to settings.json would be listed too.
  auto settings_files = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path.parent_path()))
      if (e.path().filename().string().starts_with("settings.json")) names.push_back(e.path().filename().string());
    return names;
  };
  // Used for both loads, so what is kept in memory must be the same whether or not the disk had
  // room.
  auto check = [](const AppSettings& s) {
    EXPECT_EQ(s.cloud_polish_configs.at("openai").api_key, "sk-kept-0123456789");
    EXPECT_EQ(s.polish_custom_templates.size(), 41u);
    EXPECT_EQ(s.theme_mode, "system");
  };
  startup_notices::clear_for_tests();

  disk_.fill();
  check(load_settings_from_disk());
  EXPECT_EQ(test::read_file(path), original);
  EXPECT_EQ(settings_files(), std::vector<std::string>{"settings.json"});
  auto notices = startup_notices::all();
  // One notice for the one bad field. Its empty path says that no copy was made, and its detail
  // names the field that was reset.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "settings_partly_reset");
  EXPECT_EQ(notices[0].path, "");  // "left in place"
  EXPECT_EQ(notices[0].detail, "theme_mode");

  // With room again, the next start keeps a copy and writes what was kept.
  disk_.free();
  startup_notices::clear_for_tests();
  // The file is still the original, so this load meets the same bad value again and can now finish
  // the repair.
  const AppSettings loaded = load_settings_from_disk();
  check(loaded);
  notices = startup_notices::all();
  ASSERT_EQ(notices.size(), 1u);
  // The path now leads to a copy with the original bytes, so the value that was dropped can still
  // be found.
  EXPECT_EQ(test::read_file(notices[0].path), original);
  // The rewritten file must parse and equal the loaded settings, so the repair is on disk and not
  // just in memory.
  auto written = from_json_text<AppSettings>(test::read_file(path));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, loaded);
  startup_notices::clear_for_tests();
}

}  // namespace
}  // namespace murmex
