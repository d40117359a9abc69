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

// Recognition alone, engine start included (capture creates one per call).
void BM_RecognizeOnly(benchmark::State& state) {
  if (!ensure_window()) return state.SkipWithError("no X display with a focused window");
  auto image = murmex::capture_focused_window_image_blocking();
  if (!image) return state.SkipWithError("capture failed");
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto recognizer = murmex::create_text_recognizer();
    if (!recognizer) return state.SkipWithError(recognizer.error().c_str());
    auto result = (*recognizer)->recognize(image->image);
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(result);
  }
  report_ms(state, total);
}

BENCHMARK(BM_CaptureAndRecognize)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CaptureOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RecognizeOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
