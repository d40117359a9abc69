// Downloads a 1 GiB generated file from a loopback server, once with our
// downloader and once with the curl program, and reports both throughputs,
// their ratio and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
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
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    fs::remove(dir / "ours.bin");
    fs::remove(dir / "ours.bin.download-complete.json");
    auto t0 = std::chrono::steady_clock::now();
    auto f = boost::asio::co_spawn(
        murmex::rt::io(), murmex::downloader::download(murmex::downloader::DownloadOptions::create(server.url("/big"), dir / "ours.bin")),
        boost::asio::use_future);
    auto r = f.get();
    ours = seconds_since(t0);
    if (!r || r->bytes != kBytes) state.SkipWithError("download failed");

    fs::remove(dir / "curl.bin");
    std::string out = (dir / "curl.bin").string(), url = server.url("/big");
    char* argv[] = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"), out.data(), url.data(), nullptr};
    t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("curl not found");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Our downloader fsyncs before the rename; give curl's file the same.
    int fd = ::open(out.c_str(), O_RDONLY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    theirs = seconds_since(t0);
  }
  const double mib = static_cast<double>(kBytes) / 1048576.0;
  state.counters["ours_MiB_per_s"] = mib / ours;
  state.counters["curl_MiB_per_s"] = mib / theirs;
  state.counters["ours_vs_curl"] = theirs / ours;
  state.counters["peak_rss_MiB"] = peak_rss_mb();
}
BENCHMARK(BM_Download1GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
