#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "history/history_fixture.h"

namespace murmex {
namespace {

// Writer child: inserts forever and reports each id once its insert returned.
[[noreturn]] void writer(const test::HistoryFixture& f, int out_fd) {
  auto store = HistoryStore::open_at(f.db_path, f.recordings);
  if (!store) _exit(2);
  const std::string text(2000, 'x');  // large rows make the log checkpoint often
  for (;;) {
    auto id = (*store)->insert({.final_text = text, .stt_engine = "whisper"});
    if (!id) _exit(3);
    std::string line = *id + "\n";
    if (write(out_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  }
}

TEST(HistoryCrash, KilledWriterLosesNoCommittedRow) {
  test::HistoryFixture f;
  f.open();  // create the schema before the child starts
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    writer(f, fds[1]);
  }
  close(fds[1]);

  std::set<std::string> committed;
  std::string buffer;
  auto drain = [&](int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[4096];
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1))
      committed.insert(buffer.substr(0, nl));
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (committed.size() < 3000 && std::chrono::steady_clock::now() < deadline) drain(1000);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended by itself: " << status;
  while (drain(0)) {
  }
  close(fds[0]);
  ASSERT_GE(committed.size(), 3000u);

  auto store = f.open();
  test::RawDb db(f.db_path);
  EXPECT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  std::set<std::string> stored;
  for (auto& id : db.column("SELECT id FROM transcription_history")) stored.insert(id);
  for (const auto& id : committed) ASSERT_TRUE(stored.contains(id)) << "lost " << id;
  // At most the insert in flight when the kill landed was committed unreported.
  EXPECT_LE(stored.size(), committed.size() + 1);
  EXPECT_EQ(store->get_count({}).value(), static_cast<int64_t>(stored.size()));
  // And the database takes new writes.
  EXPECT_TRUE(store->insert({.final_text = "after", .stt_engine = "whisper"}));
}

}  // namespace
}  // namespace murmex
