// get_log_content(1000) on a 100 MB log against reading the same tail
// straight from the file's end ("ratio" is ours over that baseline).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/system.h"
#include "utils/paths.h"

namespace {
namespace fs = std::filesystem;

struct LogDir {
  fs::path home;
  LogDir() {
    std::string tmpl = (fs::temp_directory_path() / "murmex-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    home = tmpl;
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    murmex::AppPaths::reset_for_tests();
    fs::create_directories(murmex::AppPaths::log_dir());
    std::ofstream out(murmex::AppPaths::log_dir() / "murmex.log.2026-01-01-10", std::ios::binary);
    std::string line =
        "2026-01-01T10:00:00.000Z INFO  [murmex::audio] recording_started device=default sample_rate=48000 n=";
    for (int64_t written = 0, i = 0; written < 100'000'000; ++i) {
      std::string l = line + std::to_string(i) + "\n";
      out << l;
      written += static_cast<int64_t>(l.size());
    }
  }
  ~LogDir() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

LogDir& log_dir() {
  static LogDir dir;
  return dir;
}

// The floor: pread the last 256 KB and find the 1000th newline from the end.
size_t raw_tail(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  off_t size = ::lseek(fd, 0, SEEK_END);
  std::string buf(256 * 1024, '\0');
  ssize_t n = ::pread(fd, buf.data(), buf.size(), size - static_cast<off_t>(buf.size()));
  ::close(fd);
  int lines = 0;
  for (ssize_t i = n - 2; i >= 0; --i)
    if (buf[static_cast<size_t>(i)] == '\n' && ++lines == 1000) return static_cast<size_t>(n - i);
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LogTail1000Of100MB(benchmark::State& state) {
  (void)log_dir();
  auto file = murmex::AppPaths::log_dir() / "murmex.log.2026-01-01-10";
  double ours = 0, base = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(raw_tail(file));
    base += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    auto text = murmex::commands::system::get_log_content(1000);
    double t = seconds_since(t0);
    ours += t;
    if (std::count(text.begin(), text.end(), '\n') != 999) state.SkipWithError("wrong line count");
    state.SetIterationTime(t);
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["baseline_ms"] = base / n * 1e3;
  state.counters["ratio"] = ours / base;
}
BENCHMARK(BM_LogTail1000Of100MB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
