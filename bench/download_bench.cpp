// Downloads a 1 GiB generated file from a loopback server with our
// downloader and with the curl program (its file fsynced as ours is), three
// rounds taking turns on which goes first; reports the median throughputs,
// "ours_vs_curl" (curl's median time over ours: above 1 is faster than curl)
// and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/temp_dir.h"
#include "utils/downloader.h"
#include "utils/runtime.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kBytes = 1ull << 30;

double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The label is six characters long, so substr(6) leaves the padded number. stod skips the blanks
  // and stops at the unit: "VmHWM:   51200 kB" gives 51200 / 1024 = 50.
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Takes its own copy, so sorting leaves the caller's samples in order. Three samples give index 1,
// the middle one; an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Download1GiB(benchmark::State& state) {
  murmex::test::HttpServer server;
  server.on("/big", [](const murmex::test::HttpRequest&, murmex::test::Conn& c) {
    c.send_head(200, "OK", {{"Content-Length", std::to_string(kBytes)}});
    c.send_generated(kBytes);
  });
  murmex::test::TempDir dir;
  auto run_ours = [&] {
    // Clears what the previous round left, before the clock starts, so that each round begins
    // without an output file or its .json companion.
    fs::remove(dir / "ours.bin");
    fs::remove(dir / "ours.bin.download-complete.json");
    auto t0 = std::chrono::steady_clock::now();
    auto f = boost::asio::co_spawn(
        murmex::rt::io(), murmex::downloader::download(murmex::downloader::DownloadOptions::create(server.url("/big"), dir / "ours.bin")),
        boost::asio::use_future);
    // Blocks this thread until the coroutine has finished on the runtime's io context; an
    // exception thrown there is rethrown here.
    auto r = f.get();
    const double t = seconds_since(t0);
    // SkipWithError marks the run as failed but does not leave the lambda, so the time is still
    // returned and recorded.
    if (!r || r->bytes != kBytes) state.SkipWithError("download failed");
    return t;
  };
  auto run_curl = [&]() -> std::optional<double> {
    fs::remove(dir / "curl.bin");
    // argv points into these two strings, so they must outlive the spawn call.
    std::string out = (dir / "curl.bin").string(), url = server.url("/big");
    char* argv[] = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"), out.data(), url.data(), nullptr};
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // A nonzero result means no child was started, so there is nothing to wait for.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) return std::nullopt;
    int status = 0;
    waitpid(pid, &status, 0);
    // Our downloader fsyncs before the rename; give curl's file the same.
    int fd = ::open(out.c_str(), O_RDONLY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    return seconds_since(t0);
  };
  std::vector<double> ours_s, curl_s;
  bool curl_missing = false;
  for (auto _ : state) {
    for (int round = 0; round < 3 && !curl_missing; ++round)
      for (int side = 0; side < 2 && !curl_missing; ++side) {
        // True when our side is due: rounds 0 and 2 run ours then curl, round 1 runs curl then
        // ours.
        if ((side == 0) == (round % 2 == 0)) {
          ours_s.push_back(run_ours());
        } else if (auto t = run_curl()) {
          curl_s.push_back(*t);
        } else {
          curl_missing = true;
        }
      }
  }
  // Leaves before the counters, because an empty curl_s has median 0 and would be a divisor below.
  if (curl_missing) {
    state.SkipWithError("curl not found");
    return;
  }
  const double ours = median(ours_s), theirs = median(curl_s);
  // 2^30 / 2^20 = 1024 MiB, so a median of 2 s reports 512 MiB/s.
  const double mib = static_cast<double>(kBytes) / 1048576.0;
  state.counters["ours_MiB_per_s"] = mib / ours;
  state.counters["curl_MiB_per_s"] = mib / theirs;
  state.counters["ours_vs_curl"] = theirs / ours;
  state.counters["peak_rss_MiB"] = peak_rss_mb();
}
// One iteration is enough since the body repeats its own rounds. Real time is used because the
// work happens largely outside this thread, whose CPU time would miss it.
BENCHMARK(BM_Download1GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
