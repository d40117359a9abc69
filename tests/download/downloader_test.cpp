// The downloader and its sources against a real HTTP server on 127.0.0.1.
#include "utils/downloader.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/bounded_wait.h"
#include "utils/download_config.h"
#include "utils/download_marker.h"
#include "utils/runtime.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace downloader;
using download_config::HuggingFaceSource;
using Result = std::expected<DownloadResult, std::string>;

// Returns at once with the download running on the shared runtime, for tests that act while it is
// under way.
std::future<Result> start(DownloadOptions o) { return asio::co_spawn(rt::io(), download(std::move(o)), asio::use_future); }
// The time limit turns a download that hangs into a failure instead of blocking the whole test
// program.
Result run(DownloadOptions o) { return test::get_within(start(std::move(o)), std::chrono::seconds(60), "download"); }

// Each byte is set from its offset by generated_byte, so a test can compare a whole received file
// with what was served.
std::string generated(uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) s[i] = test::generated_byte(i);
  return s;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat describes a symbolic link itself instead of its target. The mask drops the file type and
  // keeps the permission bits, and a path that cannot be examined gives 0, which matches none of
  // the modes expected here.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Nothing of a download may remain: file, temporary file, marker.
void expect_no_artifacts(const fs::path& out) {
  EXPECT_FALSE(fs::exists(out));
  // The suffix goes after the full name, as in model.onnx.tmp; it does not replace the extension.
  EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(out.string() + ".download-complete.json"));
}

// Each test has a server and a folder of its own, so hit counts start at zero and no file from
// another test can pass for a finished download.
class DownloaderTest : public ::testing::Test {
 protected:
  // A failure of one source, as the final error names it.
  std::string failed(const std::string& error) { return "All download sources failed. " + server_.base() + ": " + error; }

  test::TempDir dir_;
  test::HttpServer server_;
  // Built from dir_, which must therefore be declared before it. The folders models and m do not
  // exist yet, so a download has to create them.
  fs::path out_ = dir_.path() / "models" / "m" / "model.onnx";
};

TEST(DownloadSources, UrlsAndOverrides) {
  ::unsetenv("MURMEX_MODEL_HOST");
  ::unsetenv("MURMEX_MODEL_MIRROR");
  auto urls = HuggingFaceSource::create("owner/repo", "sub/dir/file.onnx").into_source().urls();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], "https://huggingface.co/owner/repo/resolve/main/sub/dir/file.onnx");
  EXPECT_EQ(urls[1], "https://hf-mirror.com/owner/repo/resolve/main/sub/dir/file.onnx");
  // Empty parts are put in as they are, without joining or dropping slashes.
  EXPECT_EQ(HuggingFaceSource::create("", "").build_url("B"), "B//resolve/main/");
  // A source without a mirror gives one URL, not a second empty one.
  EXPECT_EQ((download_config::DownloadSource{"a", std::nullopt}.urls()), std::vector<std::string>{"a"});

  // https is accepted for a host without user information, http just for loopback. That takes in
  // the whole 127.x.x.x range and [::1], but not a name that merely begins with the digits
  // 127.0.0.1.
  const std::pair<const char*, bool> bases[] = {
      {"https://mirror.example.org", true}, {"https://h:8443/base", true},   {"http://127.0.0.1:8080", true},
      {"http://[::1]:9", true},             {"http://localhost", true},      {"http://127.8.0.1", true},
      {"http://example.org", false},        {"http://10.0.0.1", false},      {"ftp://host", false},
      {"https://", false},                  {"https://user@host", false},    {"host/path", false},
      {"http://127.0.0.1.evil.org", false}, {"file:///etc", false},
  };
  for (auto [url, ok] : bases) EXPECT_EQ(download_config::acceptable_base_url(url), ok) << url;

  ::setenv("MURMEX_MODEL_HOST", "http://127.0.0.1:1234/", 1);
  ::setenv("MURMEX_MODEL_MIRROR", "http://mirror.example.org", 1);  // refused: plain http off loopback
  urls = HuggingFaceSource::create("o/r", "f").into_source().urls();
  // The slash at the end of the override is removed, otherwise the URL would have two slashes
  // before the repository name.
  EXPECT_EQ(urls[0], "http://127.0.0.1:1234/o/r/resolve/main/f");
  // A refused override does not fail the source: the built-in mirror is used as if the variable
  // were unset.
  EXPECT_EQ(urls[1], "https://hf-mirror.com/o/r/resolve/main/f");
  ::unsetenv("MURMEX_MODEL_HOST");
  ::unsetenv("MURMEX_MODEL_MIRROR");
}

TEST(DownloadSources, RedirectPolicy) {
  // Moving up to https is allowed and so is http between loopback addresses, but https to http is
  // refused even on loopback. Schemes are compared without regard to case, and targets other than
  // http and https are refused.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"https://a/x", "https://b/y", true}, {"http://a/x", "https://b/y", true},
      {"http://127.0.0.1:8/x", "http://localhost:9/y", true}, {"http://[::1]/x", "http://127.0.0.2/y?q", true},
      // Plain http leaves this machine only through a redirect nobody follows.
      {"http://127.0.0.1/x", "http://b/y", false}, {"http://127.0.0.1/x", "http://127.0.0.1.evil.org/y", false},
      {"http://127.0.0.1/x", "http://user@127.0.0.1/y", false}, {"https://127.0.0.1/x", "http://127.0.0.1/y", false},
      {"https://a/x", "http://b/y", false}, {"HTTPS://a/x", "HTTP://b/y", false}, {"http://a/x", "file:///etc", false},
      {"https://a/x", "ftp://b/y", false},
  };
  for (auto [from, to, ok] : cases) EXPECT_EQ(redirect_allowed(from, to), ok) << from << " -> " << to;
}

TEST_F(DownloaderTest, StreamsIntoPlaceWithProgressAndMarker) {
  // Under this mask ordinary files would come out as 0644 and folders as 0755, so the stricter
  // modes checked below must come from the downloader. The mask belongs to the whole process and
  // is put back afterwards.
  const mode_t old_mask = ::umask(022);
  // The odd 17 bytes make the last piece a partial one: the body is 3,145,745 bytes, no multiple
  // of a power-of-two buffer.
  const std::string body = generated(3 * 1024 * 1024 + 17);
  server_.serve("/f", body);
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  // Called while the download runs on the runtime, and it writes to a local vector. That works
  // because run() waits for the download to end before calls is read or goes out of scope.
  auto cb = std::make_shared<std::function<void(uint64_t, uint64_t)>>(
      [&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); });
  auto r = run(DownloadOptions::create(server_.url("/f"), out_).with_progress_callback(cb).with_model_name("m"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bytes, body.size());
  EXPECT_EQ(r->path, out_);
  EXPECT_EQ(test::read_file(out_), body);
  EXPECT_FALSE(fs::exists(out_.string() + ".tmp"));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::pair<uint64_t, uint64_t>(body.size(), body.size())));
  auto marker = parse_marker(test::read_file(out_.string() + ".download-complete.json"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->bytes, body.size());
  // The length the server announced is stored beside the number of bytes received. For a body of
  // unannounced length this field stays empty, as a later test shows.
  EXPECT_EQ(marker->expected_bytes, body.size());
  // The user's alone from the start: folders it made 0700, files 0600.
  for (const auto& made : {out_.parent_path().parent_path(), out_.parent_path()}) EXPECT_EQ(mode_of(made), 0700u) << made;
  for (const auto& file : {out_, fs::path(out_.string() + ".download-complete.json")}) EXPECT_EQ(mode_of(file), 0600u) << file;
  ::umask(old_mask);

  // A complete file is not fetched again; one whose marker disagrees is.
  calls.clear();
  ASSERT_TRUE(run(DownloadOptions::create(server_.url("/f"), out_).with_progress_callback(cb)));
  EXPECT_EQ(server_.hits("/f"), 1);
  // The skipped download still reports progress once, so a caller waiting for a final call gets
  // one.
  EXPECT_EQ(calls.size(), 1u);
  // The file now has 5 bytes while the marker still gives the full size. The existence of both is
  // not enough to skip the fetch.
  test::write_file(out_, "short");
  ASSERT_TRUE(run(DownloadOptions::create(server_.url("/f"), out_)));
  EXPECT_EQ(server_.hits("/f"), 2);
  EXPECT_EQ(test::read_file(out_), body);
}

TEST_F(DownloaderTest, FallsBackToTheMirror) {
  const std::string body = generated(100'000);
  server_.serve("/mirror", body);
  // A truncated body, a cut connection and a refused connection all move on.
  server_.on("/short", [&](const test::HttpRequest&, test::Conn& c) {
    // Announces 100,000 bytes and sends 1,000; returning from the handler then ends the response
    // early.
    c.send_head(200, "OK", {{"Content-Length", std::to_string(body.size())}});
    c.send(std::string_view(body).substr(0, 1000));
  });
  server_.on("/cut", [&](const test::HttpRequest&, test::Conn& c) {
    c.send_head(200, "OK", {{"Content-Length", std::to_string(body.size())}});
    c.send(std::string_view(body).substr(0, 5000));
    c.cut();
  });
  struct Case {
    std::string first;
    std::string error_start;
  };
  // The missing path has no handler and gives a 404. The two broken bodies share a loose prefix
  // because the loss can show up as a short body or as a read error.
  const Case cases[] = {
      {server_.url("/missing"), "Download failed with status: 404 Not Found"},
      {server_.url("/short"), "Download "},
      {server_.url("/cut"), "Download "},
      {test::refused_url("/x"), "Download request failed: "},
  };
  for (const auto& c : cases) {
    auto r = run(DownloadOptions::create(c.first, out_).with_fallbacks({server_.url("/mirror")}));
    ASSERT_TRUE(r) << c.first << ": " << r.error();
    // The mirror's body must match in full, so bytes left by the failed first attempt may not
    // remain in the file.
    EXPECT_EQ(test::read_file(out_), body);
    // Alone, the first source's error is reported and nothing is left behind.
    remove_download_artifacts(out_);
    // The artifacts of the successful run had to go first: with a complete file and marker in
    // place, this run would skip the fetch and succeed.
    auto alone = run(DownloadOptions::create(c.first, out_));
    ASSERT_FALSE(alone);
    const std::string origin = c.first.substr(0, c.first.find('/', 7));
    EXPECT_TRUE(alone.error().starts_with("All download sources failed. " + origin + ": " + c.error_start)) << alone.error();
    expect_no_artifacts(out_);
  }
  auto truncated = run(DownloadOptions::create(server_.url("/short"), out_));
  EXPECT_EQ(truncated.error(), failed("Download incomplete: expected 100000 bytes, got 1000 bytes"));

  // When every source fails, each is named with its own cause.
  const std::string refused = test::refused_url("/x");
  // Source names go with the URLs by position and take the place of the origin in the error, with
  // the causes joined by a semicolon in the order tried.
  auto both = run(DownloadOptions::create(server_.url("/missing"), out_)
                      .with_fallbacks({refused})
                      .with_source_names({"http://my-host", "http://my-mirror"}));
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().starts_with(
      "All download sources failed. http://my-host: Download failed with status: 404 Not Found; "
      "http://my-mirror: Download request failed: "))
      << both.error();
}

TEST_F(DownloaderTest, UnannouncedLengthAndMinimumSize) {
  server_.on("/chunked", [](const test::HttpRequest&, test::Conn& c) {
    c.send_head(200, "OK", {{"Transfer-Encoding", "chunked"}});
    c.send_chunk("hello ");
    c.send_chunk("world");
    // An empty chunk is the end mark of a chunked body. With it the download counts as complete
    // although no length was announced.
    c.send_chunk("");
  });
  std::vector<uint64_t> totals;
  auto cb = std::make_shared<std::function<void(uint64_t, uint64_t)>>([&](uint64_t, uint64_t t) { totals.push_back(t); });
  auto r = run(DownloadOptions::create(server_.url("/chunked"), out_).with_progress_callback(cb));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(out_), "hello world");
  // A total of 0 tells the callback that the size is unknown, so a caller must not divide by it.
  for (auto t : totals) EXPECT_EQ(t, 0u);
  EXPECT_EQ(parse_marker(test::read_file(out_.string() + ".download-complete.json"))->expected_bytes, std::nullopt);

  server_.serve("/empty", "");
  auto o = DownloadOptions::create(server_.url("/empty"), dir_.path() / "empty.onnx");
  // The empty body agrees with its own announced length, so the minimum size is what rejects it.
  o.min_size = 1;
  EXPECT_EQ(run(std::move(o)).error(), failed("Download incomplete: expected at least 1 bytes, got 0 bytes"));

  // A body of unannounced length that ends when the connection closes is
  // whole only when it comes to the size the catalogue gives the file.
  const uint64_t mib = 1 << 20;
  // Neither a length nor chunked encoding is announced, so the close of the connection is the only
  // end mark and looks the same for a whole body and a cut one.
  server_.on("/closed", [&](const test::HttpRequest&, test::Conn& c) {
    c.send_head(200, "OK");
    c.send_generated(4 * mib);
  });
  // The server sends 4 MiB each time. A nominal size of 5 MiB is still close enough, while 6 MiB
  // means too little arrived and 2 MiB means too much; the nominal size is a rough figure, not an
  // exact one.
  const std::pair<uint64_t, bool> nominal_sizes[] = {{4 * mib, true}, {5 * mib, true}, {6 * mib, false}, {2 * mib, false}};
  for (auto [nominal, ok] : nominal_sizes) {
    auto closed = DownloadOptions::create(server_.url("/closed"), out_);
    // 4 MiB passes this minimum easily, so the nominal size alone decides these cases.
    closed.min_size = 1;
    closed.nominal_size = nominal;
    auto r = run(std::move(closed));
    EXPECT_EQ(bool(r), ok) << nominal;
    if (!ok) {
      EXPECT_EQ(r.error(), failed("Download incomplete: the server announced no length and sent 4194304 bytes, but the file has about " +
                                  std::to_string(nominal) + " bytes"));
      expect_no_artifacts(out_);
    }
    // Without this the next round would find a finished file and not contact the server.
    remove_download_artifacts(out_);
  }
}

TEST_F(DownloaderTest, HostileBodiesFailAndLeaveNothing) {
  // Each peer ends or grows its body wrongly; none may count as a download.
  server_.on("/chunked-cut", [](const test::HttpRequest&, test::Conn& c) {
    c.send_head(200, "OK", {{"Transfer-Encoding", "chunked"}});
    c.send_chunk(std::string(5000, 'a'));
    // No last chunk: the connection just closes.
  });
  // The reset waits until the body has reached the file: one that arrives
  // earlier discards the unread head and fails the request stage instead.
  auto body_seen = std::make_shared<std::promise<void>>();
  // A shared future can be copied into the handler, which a plain future cannot.
  auto body_seen_future = body_seen->get_future().share();
  server_.on("/chunked-reset", [body_seen_future](const test::HttpRequest&, test::Conn& c) {
    c.send_head(200, "OK", {{"Transfer-Encoding", "chunked"}});
    c.send_chunk(std::string(5000, 'a'));
    // Bounded, so the server's handler returns even when the progress callback does not fire.
    body_seen_future.wait_for(std::chrono::seconds(10));
    c.cut();
  });
  server_.on("/length-short", [](const test::HttpRequest&, test::Conn& c) {
    c.send_head(200, "OK", {{"Content-Length", "6000"}});
    c.send(std::string(5000, 'a'));
  });
  server_.on("/endless", [](const test::HttpRequest&, test::Conn& c) {
    c.send_head(200, "OK", {{"Transfer-Encoding", "chunked"}});
    const std::string block(64 * 1024, 'x');
    // Up to 4096 blocks of 64 KiB make 256 MiB, far beyond the 1 MiB limit of this case. The loop
    // ends early when the server is stopping or the client has gone away.
    for (int i = 0; i < 4096 && !c.stopping(); ++i)
      if (!c.send_chunk(block)) return;
  });
  server_.on("/announced-huge", [](const test::HttpRequest&, test::Conn& c) {
    // The announced length alone is over the limit, so this can be refused without waiting for the
    // body.
    c.send_head(200, "OK", {{"Content-Length", "100000000000"}});
    c.send(std::string(1000, 'x'));
  });
  struct Case {
    const char* path;
    // Empty means the limit is derived from the minimum size, which is 1 in this test.
    std::optional<uint64_t> max_size;
    std::string error;
  };
  const Case cases[] = {
      {"/chunked-cut", std::nullopt, "Download incomplete: the connection closed after 5000 bytes, before the end of the body"},
      {"/chunked-reset", std::nullopt, "Download error: "},
      {"/length-short", std::nullopt, "Download incomplete: expected 6000 bytes, got 5000 bytes"},
      {"/endless", 1024 * 1024, "Download too large: more than 1048576 bytes"},
      {"/announced-huge", std::nullopt, "Download too large: more than "},
  };
  for (const auto& c : cases) {
    auto o = DownloadOptions::create(server_.url(c.path), out_);
    o.min_size = 1;
    o.max_size = c.max_size;
    if (std::string_view(c.path) == "/chunked-reset")
      o = std::move(o).with_progress_callback(std::make_shared<std::function<void(uint64_t, uint64_t)>>(
          [body_seen, once = std::make_shared<std::once_flag>()](uint64_t, uint64_t) {
            // A promise may be set just once and a second set_value would throw, but progress can
            // be reported many times. The flag sits behind a shared_ptr because std::function
            // needs a copyable callable and once_flag cannot be copied.
            std::call_once(*once, [&] { body_seen->set_value(); });
          }));
    auto r = run(std::move(o));
    ASSERT_FALSE(r) << c.path;
    // Compared as a prefix, since some of these errors end with a system message or a derived
    // limit.
    EXPECT_TRUE(r.error().starts_with(failed(c.error))) << c.path << ": " << r.error();
    expect_no_artifacts(out_);
  }
  // Without an explicit limit, the minimum size bounds the body too.
  DownloadOptions derived;
  derived.min_size = 100ull << 20;
  // Half as much again plus 64 MiB: a minimum of 100 MiB gives 150 + 64 = 214 MiB.
  EXPECT_EQ(derived.size_limit(), (150ull << 20) + (64ull << 20));
  // With neither a limit nor a minimum size set there is nothing to derive from, so the body is
  // unbounded.
  EXPECT_EQ(DownloadOptions{}.size_limit(), std::nullopt);
}

TEST_F(DownloaderTest, CancelDuringStallEndsWithinASecondAndLeavesNothing) {
  // Headers and some bytes, then silence: the flag must be seen without a new chunk.
  server_.on("/stall", [](const test::HttpRequest&, test::Conn& c) {
    c.send_head(200, "OK", {{"Content-Length", "1000000"}});
    c.send(std::string(1000, 'x'));
    c.stall();
  });
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto f = start(DownloadOptions::create(server_.url("/stall"), out_)
                     .with_fallbacks({server_.url("/mirror")})
                     .with_cancel_flag(flag));
  // The temporary file shows that the download has got past the response head; cancelling before
  // that would test a different stage.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(out_.string() + ".tmp"); }));
  // Gives the client time to take in the 1,000 bytes and settle into waiting for more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  flag->store(true);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // The plain word without the list of failed sources: a cancellation is not reported as the
  // failure of a source.
  EXPECT_EQ(test::get_within(f, std::chrono::seconds(30), "cancelled download").error(), "cancelled");
  expect_no_artifacts(out_);
  // A cancelled download must not go on to the next source.
  EXPECT_EQ(server_.hits("/mirror"), 0);
}

TEST_F(DownloaderTest, StalledServerFailsTheAttemptAndTheMirrorIsTried) {
  // Sends not even a response head, so the stall limit has to cover the request stage too.
  server_.on("/silent", [](const test::HttpRequest&, test::Conn& c) { c.stall(); });
  server_.serve("/mirror", "payload");
  auto o = DownloadOptions::create(server_.url("/silent"), out_).with_fallbacks({server_.url("/mirror")});
  o.stall_limit = std::chrono::milliseconds(300);
  auto r = run(std::move(o));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(out_), "payload");

  // A different file name, because out_ is complete by now and would be reused without a request.
  o = DownloadOptions::create(server_.url("/silent"), out_.parent_path() / "other");
  o.stall_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(run(std::move(o)).error(), failed("Download request failed: no data received for 300 ms"));
}

TEST_F(DownloaderTest, SecondRequestForOnePathWaitsAndReusesTheFile) {
  std::promise<void> release;
  // Held back by the test, this keeps the first download unfinished for as long as the second one
  // has to be seen waiting.
  auto released = release.get_future().share();
  const std::string body = generated(50'000);
  server_.on("/slow", [&, released](const test::HttpRequest&, test::Conn& c) {
    released.wait();
    c.respond(200, "OK", body);
  });
  auto first = start(DownloadOptions::create(server_.url("/slow"), out_));
  // If no request arrives the handler is released before the ASSERT below leaves the test, so
  // nothing is left waiting on the promise.
  if (!test::wait_until([&] { return server_.hits("/slow") > 0; })) release.set_value();
  ASSERT_GT(server_.hits("/slow"), 0);
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto cb = std::make_shared<std::function<void(uint64_t, uint64_t)>>(
      [&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); });
  auto second = start(DownloadOptions::create(server_.url("/slow"), out_).with_progress_callback(cb));
  // A second download that did not wait would either have finished or sent its own request by now;
  // the hit count further down checks the latter.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(test::get_within(first, std::chrono::seconds(60), "first download"));
  auto r = test::get_within(second, std::chrono::seconds(60), "second download");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bytes, body.size());
  EXPECT_EQ(server_.hits("/slow"), 1);
  // The waiting caller gets a single progress call with the full size, like any request that finds
  // the file complete.
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{body.size(), body.size()}}));
}

TEST_F(DownloaderTest, RedirectsAreFollowedWithinLimits) {
  server_.serve("/target", "moved body");
  auto redirect_to = [](std::string location) {
    // The location is captured by copy, because the handler runs long after redirect_to has
    // returned.
    return [location](const test::HttpRequest&, test::Conn& c) {
      c.respond(302, "Found", "see elsewhere", {{"Location", location}});
    };
  };
  server_.on("/hop", redirect_to(server_.url("/target")));
  server_.on("/loop", redirect_to(server_.url("/loop")));
  server_.on("/to-file", redirect_to("file:///etc/hostname"));
  server_.on("/to-remote-http", redirect_to("http://models.example.org/m.onnx"));
  auto ok = run(DownloadOptions::create(server_.url("/hop"), out_));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(test::read_file(out_), "moved body");

  EXPECT_EQ(run(DownloadOptions::create(server_.url("/loop"), dir_.path() / "a")).error(),
            failed("Download request failed: too many redirects"));
  // The first request plus one for each redirect followed; the redirect after that is refused
  // without another request.
  EXPECT_EQ(server_.hits("/loop"), kMaxRedirects + 1);
  // Each run has an output path of its own, so the outcome of one does not affect the next.
  EXPECT_EQ(run(DownloadOptions::create(server_.url("/to-file"), dir_.path() / "b")).error(),
            failed("Download request failed: redirect from http to file refused"));
  expect_no_artifacts(dir_.path() / "b");
  EXPECT_EQ(run(DownloadOptions::create(server_.url("/to-remote-http"), dir_.path() / "c")).error(),
            failed("Download request failed: redirect to plain http off this machine refused"));
  expect_no_artifacts(dir_.path() / "c");
}

TEST_F(DownloaderTest, FullDiskLeavesNothingAndSkipsTheMirror) {
  // A file-size limit makes write() fail like a full disk does.
  server_.serve("/big", generated(4 * 1024 * 1024));
  server_.serve("/mirror", generated(4 * 1024 * 1024));
  // Going over the limit raises SIGXFSZ, which ends the process by default. Once ignored, write()
  // returns an error instead, so this must come before the limit is set.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Just the soft limit is lowered, to 1 MiB against a body of 4 MiB. The hard limit stays,
  // because an ordinary process could not raise it again.
  small.rlim_cur = 1024 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  auto r = run(DownloadOptions::create(server_.url("/big"), out_).with_fallbacks({server_.url("/mirror")}));
  // The limit holds for the whole process, so it is lifted before the checks: a failing ASSERT
  // would otherwise leave it in force for later tests. The signal handler follows, once the limit
  // is gone.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), failed("Write error: File too large"));
  expect_no_artifacts(out_);
  // The mirror's body would meet the same local write error, so a failed write ends the download
  // instead of moving on.
  EXPECT_EQ(server_.hits("/mirror"), 0);
}

TEST_F(DownloaderTest, CancelledBeforeStartTouchesNothing) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(run(DownloadOptions::create(server_.url("/f"), out_).with_cancel_flag(flag)).error(), "cancelled");
  EXPECT_EQ(server_.requests().size(), 0u);
  // The flag is looked at before the first side effect: not even the target folder is created.
  EXPECT_FALSE(fs::exists(out_.parent_path()));
  DownloadOptions none;
  none.output_path = out_;
  // With no source to name, the error comes without the usual prefix about failed sources.
  EXPECT_EQ(run(std::move(none)).error(), "No download URLs provided");
}

}  // namespace
}  // namespace murmex
