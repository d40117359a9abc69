/*
 * Exercises correction learning from end to end: a word pair is drawn from an old and a new text,
 * stored with counts and times in a JSON file guarded by a lock file, and used later to replace
 * words. The store tests share a fixture with its own temporary directory and a clock moved by
 * hand, and two of them fork a child to stand for another lock holder. The rest check extraction,
 * replacement rules and hotword parsing and matching without touching the disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <future>

#include "correction_learning/hotwords.h"
#include "correction_learning/pairs.h"
#include "correction_learning/store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace murmex {
namespace {
namespace fs = std::filesystem;

// In the Chinese sentence only 北 became 南, yet the expected pair is 去北 and 去南, with one character
// of context in front. With no character in front, 北京 to 南京 yields no pair.
TEST(Pairs, Extraction) {
  struct Case {
    const char* old_text;
    const char* new_text;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"I use teh cat", "I use the cat", std::make_pair("teh", "the")},
      {"a\r\nb", "a\nb", std::nullopt},
      {"hello", "hello world", std::nullopt},
      {"hello world", "hello", std::nullopt},
      {"(teh)", "(the)", std::make_pair("teh", "the")},
      {"use py3.11 now", "use py3.12 now", std::make_pair("py3.11", "py3.12")},
      {"我们去北京", "我们去南京", std::make_pair("去北", "去南")},
      {"北京", "南京", std::nullopt},
      {"It was fine. Really.", "It is good. Truly.", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = extract_correction_pair(c.old_text, c.new_text);
    if (!c.want) {
      EXPECT_FALSE(p) << c.old_text << " -> " << (p ? p->wrong + "/" + p->corrected : "");
    } else {
      ASSERT_TRUE(p) << c.old_text;
      EXPECT_EQ(p->wrong, c.want->first);
      EXPECT_EQ(p->corrected, c.want->second);
    }
  }
  EXPECT_FALSE(is_word_level_correction_pair("\"teh", "the"));
  // A separator is accepted among digits but does not count as a number alone.
  EXPECT_TRUE(is_pure_digits("1,200"));
  EXPECT_FALSE(is_pure_digits(","));
  EXPECT_TRUE(is_pure_number_words("twenty-five"));
}

// GoogleTest builds a new fixture for each test, so no file carries over. The members depend on
// their order: the directory gives the path, and the path gives the store.
class StoreTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path file = dir / "correction-learning/corrections.json";
  CorrectionStore store{file};
  int64_t clock = 1000;
  void SetUp() override {
    // The lambda reads the member at each call, so assigning to clock sets the time of the next
    // operation.
    store.now_ms = [this] { return clock; };
  }
};

TEST_F(StoreTest, LearnsCountsAndKeepsPrivateFile) {
  EXPECT_FALSE(fs::exists(file));
  auto m1 = store.learn_from_edit("I use teh cat", "I use the cat");
  // The outer check is for an error, the inner one for whether a mapping came back.
  ASSERT_TRUE(m1 && *m1);
  clock = 2000;
  auto m2 = store.upsert_pair({"teh", "the"});
  ASSERT_TRUE(m2 && *m2);
  // The same pair again raises the count from 1 to 2 and moves only the last-seen time: 1000
  // stays, 2000 is new.
  EXPECT_EQ((*m2)->frequency, 2u);
  EXPECT_EQ((*m2)->first_seen_at_ms, 1000);
  EXPECT_EQ((*m2)->last_seen_at_ms, 2000);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir / "correction-learning/corrections.json.lock"));
  EXPECT_NE(test::read_file(file).find("\"source\": \"post_delivery_edit\""), std::string::npos);
  // Number formatting is never learned.
  EXPECT_EQ(store.upsert_pair({"25", "twenty-five"}).value(), std::nullopt);
}

TEST_F(StoreTest, DropsInvalidMappingsOnLoadAndRefusesBrokenFile) {
  test::write_file(file, R"({"version":1,"updated_at_ms":5,"corrections":[
    {"wrong":"teh","corrected":"the","frequency":0,"first_seen_at_ms":1,"last_seen_at_ms":1,"source":"x"},
    {"wrong":"hte","corrected":"the","frequency":3,"first_seen_at_ms":1,"last_seen_at_ms":1,"source":"x"}]})");
  auto f = store.load_or_empty(10);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->corrections.size(), 1u);
  // Loading also writes the file back without the dropped row, whose frequency was 0.
  EXPECT_EQ(test::read_file(file).find("teh"), std::string::npos);

  test::write_file(file, "{broken");
  auto r = store.upsert_pair({"teh", "the"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to parse correction learning file: "));
  // A file that fails to parse is left byte for byte, so a failed update cannot wipe what the user
  // had.
  EXPECT_EQ(test::read_file(file), "{broken");
}

TEST_F(StoreTest, OutOfRangeNumbersAndDeepNestingAreRefusedNotWrapped) {
  const std::string row = R"({"wrong":"hte","corrected":"the","frequency":F,"first_seen_at_ms":1,"last_seen_at_ms":1,"source":"x"})";
  // In an unsigned 32-bit field 4294967296 would wrap to 0 and -5 to 4294967291. The fraction and
  // the quoted number must not be converted either.
  for (const char* frequency : {"-5", "4294967296", "1.5", "\"3\""}) {
    std::string r = row;
    r.replace(r.find('F'), 1, frequency);
    const std::string text = R"({"version":1,"updated_at_ms":5,"corrections":[)" + r + "]}";
    test::write_file(file, text);
    auto f = store.load_or_empty(10);
    ASSERT_FALSE(f) << frequency << " was read as " << (f && !f->corrections.empty() ? f->corrections[0].frequency : 0);
    EXPECT_TRUE(f.error().starts_with("failed to parse correction learning file: ")) << f.error();
    EXPECT_EQ(test::read_file(file), text);
  }
  // A parser that recursed without a limit could run out of stack on 100000 open brackets.
  test::write_file(file, std::string(100000, '[') + std::string(100000, ']'));
  auto deep = store.load_or_empty(10);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "failed to parse correction learning file: JSON nested deeper than 256 levels");
}

TEST_F(StoreTest, MappingCutFromFullListIsNotReported) {
  CorrectionLearningFile f;
  for (int i = 0; i < 500; ++i)
    f.corrections.push_back({"wrong" + std::to_string(i), "right" + std::to_string(i), 2, 1, 1, "x"});
  ASSERT_TRUE(store.save_unlocked(f));
  // The 500 stored rows have frequency 2 and the new pair starts at 1, so it is the one cut. The
  // call succeeds but returns no mapping, since none was kept.
  auto r = store.upsert_pair({"teh", "the"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

TEST_F(StoreTest, DeleteIgnoresAsciiCase) {
  ASSERT_TRUE(store.upsert_pair({"teh", "the"}));
  ASSERT_TRUE(store.upsert_pair({"tha", "THE"}));
  EXPECT_EQ(store.delete_corrected_term("  "), false);
  // One delete removes both mappings, whose corrected terms are "the" and "THE".
  EXPECT_EQ(store.delete_corrected_term("The"), true);
  EXPECT_TRUE(store.load_or_empty(1)->corrections.empty());
}

TEST_F(StoreTest, StaleLockIsBrokenFreshLockTimesOut) {
  fs::create_directories(file.parent_path());
  fs::path lock = dir / "correction-learning/corrections.json.lock";
  test::write_file(lock, "pid=1\n");
  // Process 1 is alive, so it is the age of the lock that lets it be broken here. Setting the time
  // back saves waiting 31 seconds.
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(31));
  EXPECT_TRUE(store.ensure_file());

  // Another process holds a fresh lock until told to let go: the wait times
  // out however slowly either side runs.
  int locked[2], release[2];
  // The first pipe tells the parent that the lock is held, the second tells the child to let go.
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = fork();
  if (child == 0) {
    // O_EXCL creates the file only if it is absent, so the child relies on the stale lock being
    // gone by now.
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ::close(fd);
    char c = 1;
    (void)!::write(locked[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // ends when the parent writes or goes
    ::unlink(lock.c_str());
    // _exit skips destructors and exit handlers, so the child does not delete the parent's
    // temporary directory.
    _exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  pollfd ready{locked[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1) << "the other process never took the lock";
  auto r = store.clear();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out waiting for correction memory lock");
  char c = 1;
  (void)!::write(release[1], &c, 1);
  ::close(release[1]);
  ::close(locked[0]);
  // The child unlinks the lock before it exits, so once it has been waited for, the last clear
  // finds the lock free.
  EXPECT_TRUE(test::wait_child(child, std::chrono::seconds(10))) << "the other process kept the lock";
  EXPECT_TRUE(store.clear());
}

TEST_F(StoreTest, AFifoAtTheFileIsRefusedWithoutBlocking) {
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so the load runs on another
  // thread where the test can time it.
  auto pending = std::async(std::launch::async, [&] { return store.load_or_empty(10); });
  // The future from std::async waits for its thread when destroyed, so a reader still blocked
  // would hang the test on its way out.
  if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the blocked reader go before failing.
    int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    ::close(fd);
    FAIL() << "reading a FIFO blocked";
  }
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to read correction learning file: not a regular file");
}

TEST_F(StoreTest, ALockLeftByAGoneProcessIsBrokenAtOnce) {
  fs::create_directories(file.parent_path());
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  // A dead child keeps its process id until it is reaped; only after this does the id in the lock
  // name no process.
  waitpid(gone, nullptr, 0);
  fs::path lock = dir / "correction-learning/corrections.json.lock";
  test::write_file(lock, "pid=" + std::to_string(gone) + "\n");
  // A fresh lock would time out; this one's holder is gone.
  EXPECT_TRUE(store.upsert_pair({"teh", "the"}));
  EXPECT_FALSE(fs::exists(lock));
}

TEST(Apply, ExactReplacementRules) {
  std::vector<CorrectionMapping> maps = {{"cat", "cap", 2, 0, 0, "x"}};
  const std::pair<const char*, const char*> cases[] = {
      {"concatenate", "concatenate"}, {"the cat sat", "the cap sat"}, {"the cat.", "the cat."}, {"my-cat", "my-cat"}};
  // Only a whole word set off by spaces is replaced: a full stop or hyphen touching it is enough
  // to leave it alone.
  for (const auto& [in, want] : cases) EXPECT_EQ(apply_corrections_to_text(in, maps).text, want) << in;
  // Conflicts, frequency 1 and two-character CJK terms are never applied.
  std::vector<CorrectionMapping> bad = {{"teh", "the", 5, 0, 0, "x"},
                                        {"teh", "then", 5, 0, 0, "x"},
                                        {"hte", "the", 1, 0, 0, "x"},
                                        {"北京", "南京", 9, 0, 0, "x"},
                                        {"北京市", "南京市", 9, 0, 0, "x"}};
  auto r = apply_corrections_to_text("teh hte 北京 北京市", bad);
  EXPECT_EQ(r.text, "teh hte 北京 南京市");
  // Only the 北京市 mapping passes: it has three characters, one target and a frequency above 1.
  ASSERT_EQ(r.applied.size(), 1u);
}

TEST(Hotwords, ParsingAndSerialising) {
  auto e = parse_custom_hotword_entries("Kubernetes, Terraform; Ansible\n--\nchat gpt -> ChatGPT\nchat gpt ->\nFoo | f1\nfoo | f2");
  std::vector<std::string> terms;
  for (const auto& x : e) terms.push_back(x.term);
  // The "--" line and the arrow without a target give no entry, and Foo and foo merge under the
  // first spelling. The indexes below rely on this sorted order.
  EXPECT_EQ(terms, (std::vector<std::string>{"Ansible", "ChatGPT", "Foo", "Kubernetes", "Terraform"}));
  EXPECT_EQ(e[1].aliases, std::vector<std::string>{"chat gpt"});
  EXPECT_EQ(e[2].aliases, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(serialize_custom_hotword_entries({e[1], e[2]}), "ChatGPT | chat gpt\nFoo | f1 | f2");
  EXPECT_EQ(HotwordEntry::create("  ", {}, 1, "x").error(), "dictionary entry must include a word");
  EXPECT_EQ(HotwordEntry::create("?!", {}, 1, "x").error(), "dictionary entry must include text content");
  // The result is 2 for a heard and write heading in any case, 1 for a term heading and 0 when the
  // first row is data.
  EXPECT_EQ(detect_csv_header({"Heard", "write"}), 2);
  EXPECT_EQ(detect_csv_header({"term"}), 1);
  EXPECT_EQ(detect_csv_header({"GitHub"}), 0);
}

TEST(Hotwords, Application) {
  auto entries = parse_custom_hotword_entries("GitHub | git hub\nGo | golang");
  const std::pair<const char*, const char*> cases[] = {
      {"I pushed to git hub today", "I pushed to GitHub today"},
      {"I pushed to GitHub today", "I pushed to GitHub today"},
      {"Github is nice", "GitHub is nice"},
      {"AI and go", "AI and go"},
      {"I like golang", "I like Go"},
  };
  // Case alone is mended for Github but not for the short word "go", which could be ordinary
  // English; the alias golang still becomes Go.
  for (const auto& [in, want] : cases) EXPECT_EQ(apply_hotwords_to_text(in, entries).text, want) << in;
  auto r = apply_hotwords_to_text("I pushed to git hub today", entries);
  ASSERT_EQ(r.applied.size(), 1u);
  EXPECT_EQ(r.applied[0], CorrectionPair("git hub", "GitHub"));
}

TEST(Hotwords, ChineseHomophones) {
  EXPECT_EQ(phonetic_key("北京"), "beijing");
  auto two = parse_custom_hotword_entries("北京");
  // 背景 sounds like 北京, but a two-character term is not matched by sound. The three-character name
  // is.
  EXPECT_EQ(apply_hotwords_to_text("背景很好", two).text, "背景很好");
  auto three = parse_custom_hotword_entries("王小明");
  EXPECT_EQ(apply_hotwords_to_text("王晓明来了", three).text, "王小明来了");
}

}  // namespace
}  // namespace murmex
