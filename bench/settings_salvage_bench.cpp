// Reading a settings file full of values the JSON parser refuses (numbers
// beyond a double) against reading the same file with each such value
// readable ("1e300" for "1e999", same length): the salvage neutralises them,
// parses what is left, and names a few. The two take turns, the order
// swapped every iteration; "ratio" is ours over the clean file in this
// thread's CPU time (steady on a loaded machine), and
// "heap_ratio" the peak of heap in use during one read of each (counted by
// this program's operator new), over the file's size for "heap_per_byte".
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdlib>
#include <new>
#include <string>

#include "state/settings_file.h"

namespace {

std::atomic<size_t> g_in_use{0};
std::atomic<size_t> g_peak{0};

void* counted(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const size_t now = g_in_use += malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncount(void* p) {
  if (!p) return;
  g_in_use -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncount(p); }
void operator delete[](void* p) noexcept { uncount(p); }
void operator delete(void* p, size_t) noexcept { uncount(p); }
void operator delete[](void* p, size_t) noexcept { uncount(p); }

namespace {

const std::string kRest = R"("theme_mode":"dark","cloud_polish_configs":{"openai":{"api_key":"k"}}})";

// `count` numbers in one array under an unknown key.
std::string wide(size_t count, const char* number) {
  std::string out = R"({"zz":[)";
  for (size_t i = 0; i < count; ++i) (out += i ? "," : "") += number;
  return out + "]," + kRest;
}

// 200 objects deep with 2,000-byte names around 1,000 numbers.
std::string deep(const char* number) {
  const std::string name = "\"" + std::string(2000, 'n') + "\"";
  std::string out = "{";
  for (int i = 0; i < 200; ++i) out += name + ":{";
  out += R"("v":[)";
  for (int i = 0; i < 1000; ++i) (out += i ? "," : "") += number;
  return out + "]" + std::string(200, '}') + "," + kRest;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

size_t peak_of(const std::string& text) {
  g_peak = g_in_use.load();
  const size_t before = g_in_use.load();
  auto parsed = murmex::parse_settings_text(text);
  benchmark::DoNotOptimize(parsed);
  return g_peak.load() - before;
}

void run(benchmark::State& state, const std::string& bad, const std::string& clean) {
  double ours = 0, base = 0;
  bool ours_first = false;
  for (auto _ : state) {
    double t = 0;
    for (int side = 0; side < 2; ++side) {
      const double t0 = cpu_seconds();
      if ((side == 0) == ours_first) {
        auto parsed = murmex::parse_settings_text(bad);
        t = cpu_seconds() - t0;
        ours += t;
        if (!parsed || !parsed->salvaged || parsed->reset.size() != murmex::kNamedResets)
          state.SkipWithError("the salvage did not name what it gave up");
      } else {
        auto parsed = murmex::parse_settings_text(clean);
        base += cpu_seconds() - t0;
        if (!parsed || parsed->salvaged) state.SkipWithError("the clean file did not read");
      }
    }
    ours_first = !ours_first;
    state.SetIterationTime(t);
  }
  const auto n = static_cast<double>(state.iterations());
  const double ours_peak = static_cast<double>(peak_of(bad));
  const double clean_peak = static_cast<double>(peak_of(clean));
  state.counters["bytes"] = static_cast<double>(bad.size());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["baseline_ms"] = base / n * 1e3;
  state.counters["ratio"] = ours / base;
  state.counters["heap_ratio"] = ours_peak / clean_peak;
  state.counters["heap_per_byte"] = ours_peak / static_cast<double>(bad.size());
}

void BM_Wide80k(benchmark::State& state) { run(state, wide(80'000, "1e999"), wide(80'000, "1e300")); }
void BM_Wide600k(benchmark::State& state) { run(state, wide(600'000, "1e999"), wide(600'000, "1e300")); }
void BM_DeepLongNames(benchmark::State& state) { run(state, deep("1e999"), deep("1e300")); }

BENCHMARK(BM_Wide80k)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wide600k)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepLongNames)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
