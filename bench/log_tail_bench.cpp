// get_log_content(1000) on a 100 MB log against the bare way to the same
// answer: list the log folder for the newest log file, one pread of as many
// bytes from its end as ours reads (measured from this process's I/O count),
// the 1000th line end from the back found with memrchr, those lines copied
// out as one string (no final line end). The two take turns, the order
// swapped every iteration, and must return the same text; "ratio" is ours
// over the baseline. What ours does beyond it: read in blocks, check the text
// is UTF-8 and drop the '\r' of "\r\n" line ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/system.h"
#include "logging/log.h"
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

// The bytes of the log files a call reads, from this process's I/O count
// (less what reading the count itself adds).
uint64_t read_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}
size_t bytes_read_by_ours(uint64_t lines) {
  const uint64_t a = read_bytes(), b = read_bytes();
  (void)murmex::commands::system::get_log_content(lines);
  const uint64_t c = read_bytes();
  return static_cast<size_t>(c - b - (b - a));
}

// The floor: find the newest log file in the folder, pread the same bytes
// from its end that ours reads, find the 1000th newline from the end and
// copy the lines after it out.
std::string raw_tail(const fs::path& dir, size_t bytes) {
  fs::path file;
  for (const auto& entry : fs::directory_iterator(dir))
    if (murmex::log::is_log_file(entry.path()) && entry.path() > file) file = entry.path();
  int fd = ::open(file.c_str(), O_RDONLY);
  off_t size = ::lseek(fd, 0, SEEK_END);
  std::string buf(std::min(bytes, static_cast<size_t>(size)), '\0');
  ssize_t n = ::pread(fd, buf.data(), buf.size(), size - static_cast<off_t>(buf.size()));
  ::close(fd);
  if (n <= 0) return {};
  size_t end = static_cast<size_t>(n) - 1;  // the final line end
  for (int lines = 0; lines < 1000; ++lines) {
    const void* nl = ::memrchr(buf.data(), '\n', end);
    if (!nl) return {};
    end = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
  }
  return buf.substr(end + 1, static_cast<size_t>(n) - 1 - (end + 1));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LogTail1000Of100MB(benchmark::State& state) {
  (void)log_dir();
  const fs::path dir = murmex::AppPaths::log_dir();
  const size_t bytes = bytes_read_by_ours(1000);
  double ours = 0, base = 0;
  bool ours_first = false;
  for (auto _ : state) {
    std::string text, floor;
    double t = 0;
    for (int side = 0; side < 2; ++side) {
      const auto t0 = std::chrono::steady_clock::now();
      if ((side == 0) == ours_first) {
        text = murmex::commands::system::get_log_content(1000);
        t = seconds_since(t0);
        ours += t;
      } else {
        floor = raw_tail(dir, bytes);
        base += seconds_since(t0);
      }
    }
    ours_first = !ours_first;
    if (std::count(text.begin(), text.end(), '\n') != 999 || text != floor) state.SkipWithError("different answers");
    state.SetIterationTime(t);
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["baseline_ms"] = base / n * 1e3;
  state.counters["ratio"] = ours / base;
  state.counters["bytes_read"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LogTail1000Of100MB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
