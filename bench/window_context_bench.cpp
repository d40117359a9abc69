// Window context: one capture + recognition of a focused 1280x800 window full
// of text, against its two halves (the X capture alone, recognition alone).
// Needs an X display (run under xvfb-run with a window manager).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sensors/window_context_capture.h"

namespace {

using namespace std::chrono_literals;

void pump_for(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
}

// A focused 1280x800 window of editor-like text, shown once per process.
bool ensure_window() {
  static bool ready = [] {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display || !gtk_init_check(nullptr, nullptr)) return false;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "release-notes.md - Editor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    std::string text;
    for (int i = 0; i < 24; ++i)
      text += "Line " + std::to_string(i + 1) +
              ": deploy the Kubernetes operator, migrate PostgreSQL, review the GitHub pull request\n";
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_container_add(GTK_CONTAINER(window), label);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!gtk_window_is_active(GTK_WINDOW(window)) && std::chrono::steady_clock::now() < deadline) pump_for(50ms);
    pump_for(300ms);
    return bool(gtk_window_is_active(GTK_WINDOW(window)));
  }();
  return ready;
}

void report_ms(benchmark::State& state, double total_ms) {
  state.counters["ms"] = benchmark::Counter(total_ms / double(state.iterations()));
}

void BM_CaptureAndRecognize(benchmark::State& state) {
  if (!ensure_window()) return state.SkipWithError("no X display with a focused window");
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto bundle = murmex::capture_window_context_blocking();
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!bundle || bundle->image_width < 1280) return state.SkipWithError("no bundle from the 1280x800 window");
    benchmark::DoNotOptimize(bundle);
  }
  report_ms(state, total);
}

void BM_CaptureOnly(benchmark::State& state) {
  if (!ensure_window()) return state.SkipWithError("no X display with a focused window");
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto image = murmex::capture_focused_window_image_blocking();
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(image);
  }
  report_ms(state, total);
}

// Recognition alone with a fresh engine each time (the baseline: a fresh
// tesseract with page layout analysis on the same image).
void BM_RecognizeOnly(benchmark::State& state) {
  if (!ensure_window()) return state.SkipWithError("no X display with a focused window");
  auto image = murmex::capture_focused_window_image_blocking();
  if (!image) return state.SkipWithError("capture failed");
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto recognizer = murmex::create_text_recognizer(murmex::TextLayout::Page);
    if (!recognizer) return state.SkipWithError(recognizer.error().c_str());
    auto result = (*recognizer)->recognize(image->image);
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(result);
  }
  report_ms(state, total);
}

// A warm engine per layout mode against the fresh baseline on the same image
// ("ratio" below 1 is faster). Arg: 0 page layout, 1 sparse text.
void BM_RecognizeWarm(benchmark::State& state) {
  if (!ensure_window()) return state.SkipWithError("no X display with a focused window");
  auto image = murmex::capture_focused_window_image_blocking();
  if (!image) return state.SkipWithError("capture failed");
  auto layout = state.range(0) == 0 ? murmex::TextLayout::Page : murmex::TextLayout::Sparse;
  auto warm = murmex::create_text_recognizer(layout);
  if (!warm) return state.SkipWithError(warm.error().c_str());
  (void)(*warm)->recognize(image->image);
  double ours = 0, base = 0;
  size_t chars = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto fresh = murmex::create_text_recognizer(murmex::TextLayout::Page);
    if (fresh) benchmark::DoNotOptimize((*fresh)->recognize(image->image));
    base += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    auto result = (*warm)->recognize(image->image);
    ours += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (result) chars = result->text.size();
  }
  auto n = double(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["baseline_ms"] = base / n;
  state.counters["ratio"] = ours / base;
  state.counters["text_bytes"] = double(chars);
}

double rss_mb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  double kb = 0;
  while (f && std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %lf kB", &kb) == 1) break;
  if (f) std::fclose(f);
  return kb / 1024;
}

// The process footprint after 2 and after 20 window-context captures, as
// dictations make them (target: the 20th within 20 MB of the 2nd).
void BM_MemoryAfterDictations(benchmark::State& state) {
  if (!ensure_window()) return state.SkipWithError("no X display with a focused window");
  double after2 = 0, after20 = 0;
  for (auto _ : state) {
    for (int i = 1; i <= 20; ++i) {
      auto bundle = murmex::capture_window_context_blocking();
      if (!bundle) return state.SkipWithError("no bundle");
      if (i == 2) after2 = rss_mb();
    }
    after20 = rss_mb();
  }
  state.counters["rss_after_2_mb"] = after2;
  state.counters["rss_after_20_mb"] = after20;
  state.counters["growth_mb"] = after20 - after2;
}

BENCHMARK(BM_MemoryAfterDictations)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RecognizeWarm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CaptureAndRecognize)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CaptureOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RecognizeOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
