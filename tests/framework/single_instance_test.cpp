/*
 * Exercises the lock and socket through which a second launch passes its arguments and working
 * folder to the copy already running. Acquiring the lock has three outcomes: an error when the
 * folder cannot be used, a null lock when another holder has it, or a held lock that can listen
 * for requests. Requests are delivered while the GLib main context is iterated, so the tests turn
 * it on their own thread and run the client on another.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <thread>

#include "framework/single_instance.h"
#include "support/temp_dir.h"

namespace murmex::fw {
namespace {

TEST(SingleInstance, SecondLaunchIsHandedToTheFirst) {
  test::TempDir dir;
  auto first = InstanceLock::acquire(dir.path() / "run", "murmex");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(*first);
  std::optional<LaunchRequest> received;
  ASSERT_TRUE((*first)->listen([&](LaunchRequest r) { received = std::move(r); }));

  // A second copy finds the lock taken.
  auto second = InstanceLock::acquire(dir.path() / "run", "murmex");
  ASSERT_TRUE(second.has_value());
  // A lock that is already taken is not an error: the result holds a value, and that value is
  // null. Both levels therefore have to be checked.
  EXPECT_FALSE(*second);

  std::optional<Outcome> sent;
  // The client needs its own thread because this one has to iterate the main context for the
  // request to be received. `sent` is written over there and read only after the join.
  std::thread client([&] { sent = notify_running_instance(dir.path() / "run", "murmex", {{"murmex", "--x"}, "/tmp"}); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!received && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  client.join();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->args, (std::vector<std::string>{"murmex", "--x"}));
  EXPECT_EQ(received->cwd, "/tmp");
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->has_value());

  // The folder is private.
  EXPECT_EQ(std::filesystem::status(dir.path() / "run").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(SingleInstance, SilentClientsNeverHoldUpTheMainLoop) {
  test::TempDir dir;
  auto first = InstanceLock::acquire(dir.path(), "murmex");
  ASSERT_TRUE(first && *first);
  std::optional<LaunchRequest> received;
  ASSERT_TRUE((*first)->listen([&](LaunchRequest r) { received = std::move(r); }));

  // Clients that connect and send nothing.
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir.path() / "murmex.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A connect on a Unix stream socket succeeds once it is queued on the listening side, so these
    // clients count as connected before the main loop has run at all.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    silent.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  // FALSE makes an iteration return at once when nothing is ready, so the 20 turns measure only
  // time spent in callbacks. A blocking read from a silent client would show up against the 400
  // ms.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));

  // A real launch still gets through once they are dropped.
  std::optional<Outcome> sent;
  std::thread client([&] { sent = notify_running_instance(dir.path(), "murmex", {{"again"}, "/"}); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!received && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  client.join();
  // The silent sockets stay open at this end until the real launch has finished, so it cannot get
  // through merely because they hung up.
  for (int fd : silent) ::close(fd);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->args, (std::vector<std::string>{"again"}));
  ASSERT_TRUE(sent && *sent);
}

TEST(SingleInstance, LockIsFreedWithItsHolderAndStaleSocketsAreReplaced) {
  test::TempDir dir;
  {
    auto first = InstanceLock::acquire(dir.path(), "murmex");
    ASSERT_TRUE(first && *first);
  }
  // Binding a Unix socket fails when its path already exists, even as a plain file, so listen has
  // to clear this leftover first.
  test::write_file(dir / "murmex.sock", "stale");
  auto again = InstanceLock::acquire(dir.path(), "murmex");
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE((*again)->listen([](LaunchRequest) {}));
}

// The folder may be in /tmp, where anyone can put something at its name
// first: only a real folder of this user's is used.
TEST(SingleInstance, TheFolderMustBeThisUsersOwnRealFolder) {
  test::TempDir dir, elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), dir / "linked");
  auto linked = InstanceLock::acquire(dir / "linked", "murmex");
  EXPECT_FALSE(linked.has_value());
  // Refusing is not enough: no lock file may have been created through the link before the folder
  // was turned down.
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "murmex.lock"));

  std::filesystem::create_directory(dir / "theirs");
  // Only root can give a folder to another user, so this case runs only as root.
  if (getuid() == 0) {
    ASSERT_EQ(chown((dir / "theirs").c_str(), 12345, 12345), 0);
    auto theirs = InstanceLock::acquire(dir / "theirs", "murmex");
    EXPECT_FALSE(theirs.has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "theirs/murmex.lock"));
  }

  // Our own folder left open to others is made private.
  std::filesystem::create_directory(dir / "loose");
  std::filesystem::permissions(dir / "loose", std::filesystem::perms::all);
  auto ours = InstanceLock::acquire(dir / "loose", "murmex");
  ASSERT_TRUE(ours && *ours);
  // The mask keeps just the nine permission bits, so 0777 must have become 0700.
  EXPECT_EQ(std::filesystem::status(dir / "loose").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(SingleInstance, NoRunningCopyIsReportedAfterThePatience) {
  test::TempDir dir;
  // The folder is empty, so there is no socket to reach. The 200 ms replaces the default patience
  // to keep the test short.
  auto r = notify_running_instance(dir.path(), "murmex", {{}, "/"}, std::chrono::milliseconds(200));
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace murmex::fw
