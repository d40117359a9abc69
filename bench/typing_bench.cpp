// Typing a 43-word dictation (231 ASCII characters, printed as "chars") into
// a GTK text view: murmex's injector against `xdotool type --delay 0` typing
// the same text, taking turns in the same run (the order swapped every
// round), each timed from the start until the whole text shows in the view.
// ratio = our median / xdotool's median (target: at most 1.2); exact = 1 when
// every one of our rounds arrived byte for byte. "doubled" is a text of about
// the same length with 46 doubled letters (a key pressed again right after its
// release, which some applications need a pause before).
#include <benchmark/benchmark.h>

#include <algorithm>

#include "road/x_session.h"
#include "text_injector/injector.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using murmex::test::gtk_app;

const std::string kText =
    "Thanks for the notes from this morning. I moved the review to Thursday at ten, added the budget "
    "figures you asked for, and sent the draft to Maria. Could you check the second section and tell "
    "me if anything is missing before lunch?";

// 227 characters with 46 letters typed right after the same letter.
const std::string kDoubled =
    "Bookkeeper committee will assess balloon, coffee, toffee; we succeed, address all, possess goodwill. "
    "Tell Bobby: Mississippi woodcutters see three sheep, a millennium of goodwill, Jeff's green tree, cool apples, "
    "sweet beer too.";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_TypeIntoGtkView(benchmark::State& state, const std::string& text) {
  if (!murmex::test::has_display() || !gtk_app()) {
    state.SkipWithError("no X display");
    return;
  }
  murmex::test::TestWindow window;
  if (!window.focus(window.view())) {
    state.SkipWithError("the window did not get the focus");
    return;
  }
  std::vector<double> ours, theirs;
  bool exact = true;
  auto lands = [&] { return window.view_text() == text; };
  auto type_with_xdotool = [&] {
    window.clear();
    murmex::test::spin(100ms);
    const auto start = Clock::now();
    murmex::test::run_program({"xdotool", "type", "--delay", "0", text});
    gtk_app()->iterate_until(lands, 10s);
    theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  };
  auto type_with_ours = [&] {
    window.clear();
    murmex::test::spin(100ms);
    const auto start = Clock::now();
    murmex::test::run_with_loop([&] { murmex::text_injector::insert_text(text); }, lands, 10s);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    exact = exact && lands();
    ours.push_back(ms);
    return ms;
  };
  bool ours_first = false;
  for (auto _ : state) {
    double ms = 0;
    if (ours_first) {
      ms = type_with_ours();
      type_with_xdotool();
    } else {
      type_with_xdotool();
      ms = type_with_ours();
    }
    ours_first = !ours_first;
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["ours_ms"] = median(ours);
  state.counters["xdotool_ms"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);
  state.counters["exact"] = exact ? 1 : 0;
  state.counters["chars"] = static_cast<double>(text.size());
}
BENCHMARK_CAPTURE(BM_TypeIntoGtkView, plain, kText)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TypeIntoGtkView, doubled, kDoubled)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  murmex::test::XSession session;
  session.SetUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  session.TearDown();
  return 0;
}
