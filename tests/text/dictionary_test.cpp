/*
 * Runs the dictionary commands on an AppState and a settings file in a temporary home, comparing
 * what a command returns, what is held in memory and what is on disk. Commands that change the
 * dictionary also emit an event, which the fixture's sink records, so a call that changes nothing
 * can be told apart. The cases go from single adds through CSV import, quoting and size limits to
 * adds from several threads. The last one checks how learned corrections are grouped into
 * dictionary rows.
 */
#include "commands/dictionary.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "events/sink.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace murmex {
namespace {

// Keeps the event names and ignores their data. The mutex is needed because the concurrent test
// adds terms from eight threads, which may emit at the same time.
struct CountingSink : events::EventSink {
  std::mutex m;
  std::vector<std::string> names;
  std::expected<void, std::string> emit(std::string_view event, const events::Json&) override {
    std::lock_guard l(m);
    names.emplace_back(event);
    return {};
  }
};

class DictionaryTest : public ::testing::Test {
 protected:
  // Order matters: the directory must exist before it is made the home, and that must be done
  // before the state is built. Destruction runs the other way round.
  test::TempDir home;
  test::ScopedHome scoped{home.path()};
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  AppState state;
  void SetUp() override {
    // Paths are reset before and after each test so that none worked out for one temporary home is
    // used with the next.
    AppPaths::reset_for_tests();
    events::set_sink(sink);
  }
  void TearDown() override {
    // The sink is set for the whole process, so it is taken out again before other tests run.
    events::set_sink(nullptr);
    AppPaths::reset_for_tests();
  }
};

TEST_F(DictionaryTest, AddPersistsOnceAndValidates) {
  auto a = add_custom_dictionary_entry(state, "GitHub");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->term, "GitHub");
  auto b = add_custom_dictionary_entry(state, "github");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->term, "GitHub");
  // Adding "github" finds the entry that differs only in case and returns its spelling; the single
  // event shows that the second call announced no change.
  EXPECT_EQ(sink->names.size(), 1u);
  EXPECT_EQ(load_settings_from_disk().custom_dictionary, "GitHub");
  EXPECT_EQ(add_custom_dictionary_entry(state, "?!").error(), "dictionary entry must include text content");
  EXPECT_EQ(add_custom_dictionary_entry(state, "  ").error(), "dictionary entry must include a word");
  auto listed = get_custom_dictionary_entries(state);
  ASSERT_EQ(listed.size(), 1u);
  // The settings text holds no times or counts for a word added by hand, so it is listed with time
  // 0 and frequency 1.
  EXPECT_EQ(listed[0].first_seen_at_ms, 0);
  EXPECT_EQ(listed[0].frequency, 1u);
}

// Repeats a whole UTF-8 sequence, which the std::string fill constructor cannot do as it takes a
// single byte.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A term added by hand meets the same rule as an imported row, and a refused
// term leaves the dictionary as it was.
TEST_F(DictionaryTest, AddRefusesWhatTheImportSkips) {
  const std::string control = "dictionary entry must not contain control characters";
  const std::string too_long = "dictionary entry must be at most 100 characters";
  // The limit covers the whole phrase: two words of 50 letters and the space between them make 101
  // characters.
  struct Case {
    std::string term;
    std::string error;  // "" = accepted
  } cases[] = {
      {"Bell\x07ring", control},
      {"Tab\tbed", control},
      {"two\nlines", control},
      {"C1\xC2\x85next", control},  // U+0085, a C1 control
      {std::string(101, 'a'), too_long},
      {std::string(50, 'x') + " " + std::string(50, 'y'), too_long},
      {repeat("\xC3\xA9", 101), too_long},  // characters, not bytes, are counted
      {repeat("\xE4\xBD\xA0", 100), ""},
      {"  " + std::string(100, 'c') + "  ", ""},  // counted after trimming
      {"\xE4\xBD\xA0\xE5\xA5\xBD", ""},          // 你好
      {"caf\xC3\xA9 au lait", ""},
  };
  size_t accepted = 0;
  for (const auto& c : cases) {
    auto r = add_custom_dictionary_entry(state, c.term);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.term << ": " << r.error();
      ++accepted;
    } else {
      ASSERT_FALSE(r) << c.term;
      EXPECT_EQ(r.error(), c.error) << c.term;
    }
  }
  // The accepted terms all differ, so the sizes match only if each was kept and no refused term
  // slipped in.
  EXPECT_EQ(get_custom_dictionary_entries(state).size(), accepted);
  // The import skips exactly the rows a hand add refuses.
  auto imported = import_custom_dictionary_csv(state, "Bell\x07ring\n" + std::string(101, 'a') + "\nfresh\n");
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->imported, 1u);
  EXPECT_EQ(imported->skipped, 2u);
  // The limit is for new entries: a longer one already in the settings stays.
  const std::string stored(120, 's');
  // Writing to the settings directly goes past the checks of the add command. The lock is held
  // only to the end of this statement, before the next call needs the settings.
  state.settings.lock()->custom_dictionary = stored;
  auto kept = get_custom_dictionary_entries(state);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].term, stored);
}

TEST_F(DictionaryTest, CsvImport) {
  auto r = import_custom_dictionary_csv(state, "heard,write\r\ngit hub,GitHub\nGitHub\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->imported, 1u);
  EXPECT_EQ(r->skipped, 1u);
  auto again = import_custom_dictionary_csv(state, "heard,write\ngit hub,GitHub\n");
  EXPECT_EQ(again->imported, 0u);
  EXPECT_EQ(sink->names.size(), 1u);
  // Under this heading the first column is the spoken form and the second the word to write, so
  // the stored text has them the other way round.
  EXPECT_EQ(state.settings.lock()->custom_dictionary, "GitHub | git hub");
  // A blank first line turns header detection off.
  auto plain = import_custom_dictionary_csv(state, "\nterm,alias\n");
  // The row "term,alias" is now data and becomes an entry of its own.
  EXPECT_EQ(plain->imported, 1u);
  // Spaces around a quoted cell are dropped, a comma inside it is kept, and a doubled quote
  // becomes one.
  EXPECT_EQ(parse_csv_row(R"( "a, b" , "say ""hi""" ,c)"), (std::vector<std::string>{"a, b", "say \"hi\"", "c"}));
}

TEST_F(DictionaryTest, AFileThatIsNoWordListImportsNothing) {
  // A binary file read by the page as text: replacement characters and NULs.
  for (std::string_view bytes : {std::string_view("PNG\xEF\xBF\xBD\x1a\nRQ\xEF\xBF\xBDx,y\n"),
                                 std::string_view("abc\0def\nghi\n", 12), std::string_view("ok\n\xC3\x28\n")}) {
    auto r = import_custom_dictionary_csv(state, bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the file is not a text CSV file; nothing was imported");
  }
  // Rows with control characters or a cell longer than a phrase are skipped.
  const std::string csv = "Kubernetes,kube\nBell\x07ring\nTab\tbed\n" + std::string(101, 'a') + "\nOK," +
                          std::string(101, 'b') + "\n" + std::string(100, 'c') + "\n";
  auto r = import_custom_dictionary_csv(state, csv);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->imported, 2u);
  // The skipped rows are the bell, the tab, the 101-letter term and the OK row, which is lost as a
  // whole because its alias is too long.
  EXPECT_EQ(r->skipped, 4u);
  std::vector<std::string> terms;
  for (const auto& e : get_custom_dictionary_entries(state)) terms.push_back(e.term);
  EXPECT_EQ(terms, (std::vector<std::string>{"Kubernetes", std::string(100, 'c')}));
}

TEST_F(DictionaryTest, WhatTheReaderSplitsOnSurvivesASaveAndASecondImport) {
  const std::string csv =
      "term,alias\n"
      "\"Smith, Jones\",\"a,b\",\"x|y\",\"p->q\",\"semi;colon\",\"\"\"quoted\"\"\"\n"
      "Plain,\"full\xEF\xBC\x8Cwidth\"\n";
  auto r = import_custom_dictionary_csv(state, csv);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->imported, 2u);
  // An ASSERT here leaves only the lambda, not the test. Plain comes first because the entries are
  // sorted by term.
  auto check = [](const std::vector<DictionaryEntry>& entries) {
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].term, "Plain");
    EXPECT_EQ(entries[0].aliases, (std::vector<std::string>{"full\xEF\xBC\x8Cwidth"}));
    EXPECT_EQ(entries[1].term, "Smith, Jones");
    EXPECT_EQ(entries[1].aliases, (std::vector<std::string>{"a,b", "x|y", "p->q", "semi;colon", "\"quoted\""}));
  };
  // The cells contain the comma, bar, arrow, semicolon and quote that mean something in the
  // dictionary text, so they must be stored in a form that reads back unsplit.
  check(get_custom_dictionary_entries(state));
  // Read back from the file by a fresh start, and imported again: nothing new.
  state.settings.lock()->custom_dictionary = load_settings_from_disk().custom_dictionary;
  check(get_custom_dictionary_entries(state));
  auto again = import_custom_dictionary_csv(state, csv);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->imported, 0u);
  EXPECT_EQ(again->skipped, 2u);
  // Hand-written dictionaries read as before.
  state.settings.lock()->custom_dictionary = "say \"hi\" | greet, git hub -> GitHub";
  auto hand = get_custom_dictionary_entries(state);
  ASSERT_EQ(hand.size(), 2u);
  EXPECT_EQ(hand[0].term, "GitHub");
  EXPECT_EQ(hand[0].aliases, (std::vector<std::string>{"git hub"}));
  // Quotes inside a term, rather than around it, are ordinary characters.
  EXPECT_EQ(hand[1].term, "say \"hi\"");
}

TEST_F(DictionaryTest, AnImportTheSettingsFileCannotHoldIsRefusedWithWhatFits) {
  ASSERT_TRUE(add_custom_dictionary_entry(state, "Kubernetes"));
  // Taken after the first add, so the file exists and can be compared byte for byte after the
  // refused import.
  const std::string before = test::read_file(get_settings_path());
  // About 6 MB: more than a settings file may hold.
  std::string csv = "term,alias\n";
  for (int i = 0; i < 110000; ++i) csv += "Term" + std::to_string(i) + ",spoken alias number " + std::to_string(i) + "\n";
  auto r = import_custom_dictionary_csv(state, csv);
  ASSERT_FALSE(r);
  const std::string prefix = "the dictionary is too large to save: the settings file holds at most ";
  ASSERT_TRUE(r.error().starts_with(prefix)) << r.error();
  // stoul stops at the space after the number, so the rest of the message does not matter.
  const size_t fit = std::stoul(r.error().substr(prefix.size()));
  EXPECT_GT(fit, 50000u);
  EXPECT_LT(fit, 110001u);
  // The total is the 110000 rows of the import plus Kubernetes, which is already there.
  EXPECT_NE(r.error().find(" of its 110001 entries; nothing was imported"), std::string::npos) << r.error();
  // Nothing saved is lost, in memory or on disk, and the file still loads.
  EXPECT_EQ(state.settings.lock()->custom_dictionary, "Kubernetes");
  EXPECT_EQ(test::read_file(get_settings_path()), before);
  EXPECT_EQ(load_settings_from_disk().custom_dictionary, "Kubernetes");

  // The count is right: that many entries do fit.
  std::string fitting = "term,alias\n";
  // Builds one row fewer than the reported number, because Kubernetes takes one of the places.
  for (size_t i = 0; i + 1 < fit; ++i)
    fitting += "Term" + std::to_string(i) + ",spoken alias number " + std::to_string(i) + "\n";
  auto ok = import_custom_dictionary_csv(state, fitting);
  ASSERT_TRUE(ok) << ok.error();
  // Equal texts show that the nearly full file was written and read back whole.
  EXPECT_EQ(load_settings_from_disk().custom_dictionary, state.settings.lock()->custom_dictionary);
}

TEST_F(DictionaryTest, ALargeImportKeepsEveryRow) {
  std::string csv = "term,alias\n";
  for (int i = 0; i < 20000; ++i) csv += "Word" + std::to_string(i) + ",alias" + std::to_string(i) + "\n";
  auto r = import_custom_dictionary_csv(state, csv);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->imported, 20000u);
  EXPECT_EQ(get_custom_dictionary_entries(state).size(), 20000u);
  auto again = import_custom_dictionary_csv(state, csv);
  // Every row is recognised as already present, even in a list of this size.
  EXPECT_EQ(again->imported, 0u);
}

TEST_F(DictionaryTest, ConcurrentAddsKeepEveryTerm) {
  std::vector<std::thread> threads;
  // Reading the dictionary, adding a term and saving must happen as one step. If two threads
  // started from the same list, the later save would drop the other's term.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { ASSERT_TRUE(add_custom_dictionary_entry(state, "Term" + std::to_string(i))); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(get_custom_dictionary_entries(state).size(), 8u);
  // Deleting ignores case too: "term3" removes Term3.
  ASSERT_TRUE(delete_custom_dictionary_entry(state, "term3"));
  EXPECT_EQ(get_custom_dictionary_entries(state).size(), 7u);
}

TEST(AutoDictionary, GroupsByCorrectedTerm) {
  std::vector<CorrectionMapping> maps = {{"teh", "the", 3, 10, 50, "post_delivery_edit"},
                                         {"hte", "The", 2, 5, 60, "post_delivery_edit"},
                                         {"cta", "cat", 4, 1, 1, "post_delivery_edit"}};
  // "the" and "The" fall into one row under the first spelling. Its count is 3 + 2 = 5, its
  // first-seen time the smaller of 10 and 5, its last-seen time the larger of 50 and 60.
  auto rows = group_auto_entries(maps);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].term, "the");
  EXPECT_EQ(rows[0].aliases, (std::vector<std::string>{"teh", "hte"}));
  EXPECT_EQ(rows[0].frequency, 5u);
  EXPECT_EQ(rows[0].first_seen_at_ms, 5);
  EXPECT_EQ(rows[0].last_seen_at_ms, 60);
}

}  // namespace
}  // namespace murmex
