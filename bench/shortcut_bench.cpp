// The keyboard tap's work per key event: one matcher step, and the whole
// tap decision (snapshot copy, step, forwarding). Reported against a budget
// of 1 ms per event (budget_ratio: how often the work fits into it), far
// below what makes a keyboard feel slow.
#include <benchmark/benchmark.h>

#include "shortcut/matcher.h"
#include "shortcut/platform/tap_core.h"
#include "shortcut/snapshot.h"

namespace {

using namespace murmex::shortcut;

MatcherSnapshot make_snapshot() {
  return *build_matcher_snapshot({{"dictate", "Cmd+Slash"}, {"riff", "Opt+Slash"}, {"custom", "Ctrl+Shift+F5"}},
                                 nullptr, true, false);
}

const MatcherInput kSequence[] = {ModifierPressed{ModifierKey::CmdLeft}, KeyPressed{"Slash"}, KeyPressed{"Slash"},
                                  KeyReleased{"Slash"}, ModifierReleased{ModifierKey::CmdLeft}, KeyPressed{"A"},
                                  KeyReleased{"A"}};

void BM_MatcherStep(benchmark::State& state) {
  const auto snapshot = make_snapshot();
  MatcherState matcher;
  size_t i = 0;
  for (auto _ : state) {
    auto out = handle_input(matcher, snapshot, kSequence[i++ % std::size(kSequence)]);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  // How many times the work fits into the 1 ms budget of one event.
  state.counters["budget_ratio"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MatcherStep);

void BM_TapDecision(benchmark::State& state) {
  auto shared = std::make_shared<SharedSnapshot>();
  shared->publish(make_snapshot());
  auto channel = std::make_shared<murmex::Channel<RuntimeEvent>>();
  TapCore core(RunnerMode::Main, 1, shared, RuntimeEventSender(channel, nullptr));
  TapEvent events[4];
  events[0].kind = TapEventKind::FlagsChanged;
  events[0].modifier = ModifierKey::CmdLeft;
  events[0].modifier_down = true;
  events[0].flags = kFlagCommand;
  events[1].kind = TapEventKind::KeyDown;
  events[1].token = "Slash";
  events[2].kind = TapEventKind::KeyUp;
  events[2].token = "Slash";
  events[3] = events[0];
  events[3].modifier_down = false;
  events[3].flags = 0;
  const auto now = std::chrono::steady_clock::now();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(core.process(events[i++ % 4], now));
    while (channel->try_recv()) {
    }
  }
  state.SetItemsProcessed(state.iterations());
  // How many times the work fits into the 1 ms budget of one event.
  state.counters["budget_ratio"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TapDecision);

}  // namespace

BENCHMARK_MAIN();
