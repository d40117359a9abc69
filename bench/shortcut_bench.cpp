// The keyboard tap's work per key event: one matcher step, and the whole
// tap decision (snapshot copy, step, forwarding). Reported against a budget
// of 1 ms per event (budget_ratio: how often the work fits into it), far
// below what makes a keyboard feel slow.
//
// Under an X display (xvfb-run), the running shortcut threads: how often
// they wake at idle (against a 20 ms polling loop measured beside them, and
// a budget of 5 wake-ups a second), and how long a key press takes to start
// a recording (against a bare X client that sees the same press, and a
// budget of 20 ms).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/platform/audio_host.h"
#include "audio/pulse_server.h"
#include "shortcut/fakes.h"
#include "shortcut/manager.h"
#include "shortcut/matcher.h"
#include "shortcut/platform/tap_core.h"
#include "shortcut/snapshot.h"
#include "state/app_state.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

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

// ---- The running threads ------------------------------------------------------------

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSuperL = 133;         // X keycodes: the physical keys of Super+/
constexpr int kSlashPosition = 61;

std::optional<std::string> read_first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

// The id of this process's thread of that name.
std::optional<std::string> find_thread(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    if (read_first_line(task.path() / "comm") == name) return task.path().filename().string();
  return std::nullopt;
}

// How often the thread has been switched out: every sleep it wakes from
// counts once (voluntary), and so does every preemption.
uint64_t context_switches(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/status");
  uint64_t total = 0;
  std::string key;
  while (in >> key) {
    if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
      uint64_t n = 0;
      in >> n;
      total += n;
    }
  }
  return total;
}

// The real manager, as the program sets it up, with a private sound server
// so the microphone's status comes from its connection.
struct RunningShortcuts {
  murmex::test::PulseServer pulse;
  std::shared_ptr<murmex::AppState> app = std::make_shared<murmex::AppState>();
  std::shared_ptr<test::RecordingRecorder> recorder = std::make_shared<test::RecordingRecorder>(app);
  std::shared_ptr<ShortcutManager> manager;
  std::string owner_tid, keyboard_tid;

  std::optional<std::string> start() {
    if (!std::getenv("DISPLAY")) return "needs an X display (run under xvfb-run)";
    murmex::audio::set_default_host(nullptr);
    manager = ShortcutManager::create();
    if (!manager->start({app, recorder})) return "the manager did not start";
    if (!manager->register_profile("dictate", murmex::ShortcutProfile::default_dictate())) return "no dictate profile";
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      auto owner = find_thread("mx-shortcut");
      auto keyboard = find_thread("mx-keyboard");
      if (owner && keyboard) {
        owner_tid = *owner;
        keyboard_tid = *keyboard;
        std::this_thread::sleep_for(1s);  // past the first permission snapshot
        return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    return "the keyboard runner did not start";
  }
  ~RunningShortcuts() {
    manager.reset();
    murmex::audio::set_default_host(nullptr);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_ShortcutIdleWakeups(benchmark::State& state) {
  RunningShortcuts running;
  if (auto error = running.start()) {
    state.SkipWithError(error->c_str());
    return;
  }
  // What a 20 ms polling loop costs, measured over the same windows.
  std::jthread ticker([](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "mx-tick-base");
    while (!stop.stop_requested()) std::this_thread::sleep_for(20ms);
  });
  std::this_thread::sleep_for(100ms);
  const auto ticker_tid = find_thread("mx-tick-base");
  std::vector<double> owner, keyboard, baseline;
  for (auto _ : state) {
    for (int window = 0; window < 6; ++window) {
      const uint64_t o0 = context_switches(running.owner_tid), k0 = context_switches(running.keyboard_tid),
                     b0 = ticker_tid ? context_switches(*ticker_tid) : 0;
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(2s);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      owner.push_back(static_cast<double>(context_switches(running.owner_tid) - o0) / s);
      keyboard.push_back(static_cast<double>(context_switches(running.keyboard_tid) - k0) / s);
      baseline.push_back(ticker_tid ? static_cast<double>(context_switches(*ticker_tid) - b0) / s : 0.0);
    }
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
  };
  const double o = mean(owner), k = mean(keyboard), b = mean(baseline);
  state.counters["owner_wakeups_per_s"] = o;
  state.counters["keyboard_wakeups_per_s"] = k;
  state.counters["tick_baseline_per_s"] = b;
  // Above 1: within the budget of 5 wake-ups a second.
  state.counters["budget_ratio"] = 5.0 / std::max({o, k, 0.01});
  std::printf("[ idle ] shortcut owner thread %.2f wake-ups/s, keyboard thread %.2f/s; a 20 ms poll %.1f/s "
              "(ratio %.0fx); budget 5/s\n",
              o, k, b, b / std::max(o, 0.01));
}
BENCHMARK(BM_ShortcutIdleWakeups)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A bare X client that notes when each press of a key reaches it.
class RawListener {
 public:
  explicit RawListener(int keycode) : keycode_(keycode) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  std::vector<Clock::time_point> presses() {
    std::lock_guard lock(mutex_);
    return presses_;
  }
  bool ready() const { return ready_.load(); }

 private:
  void run(std::stop_token stop) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    int opcode = 0, event = 0, error = 0;
    XQueryExtension(d, "XInputExtension", &opcode, &event, &error);
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XIEventMask em{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
    XISelectEvents(d, DefaultRootWindow(d), &em, 1);
    XSync(d, False);
    ready_ = true;
    while (!stop.stop_requested()) {
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == GenericEvent && e.xcookie.extension == opcode && XGetEventData(d, &e.xcookie)) {
          const auto at = Clock::now();
          if (static_cast<XIRawEvent*>(e.xcookie.data)->detail == keycode_) {
            std::lock_guard lock(mutex_);
            presses_.push_back(at);
          }
          XFreeEventData(d, &e.xcookie);
        }
      }
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      (void)poll(&fd, 1, 50);
    }
    XCloseDisplay(d);
  }

  int keycode_;
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> presses_;
  std::jthread thread_;
};

void BM_ShortcutPressToStart(benchmark::State& state) {
  RunningShortcuts running;
  if (auto error = running.start()) {
    state.SkipWithError(error->c_str());
    return;
  }
  RawListener raw(kSlashPosition);
  while (!raw.ready()) std::this_thread::sleep_for(5ms);
  Display* d = XOpenDisplay(nullptr);
  std::vector<double> ours, bare;
  for (auto _ : state) {
    constexpr int kPresses = 30;
    for (int i = 0; i < kPresses; ++i) {
      const size_t calls = running.recorder->snapshot_calls().size();
      XTestFakeKeyEvent(d, kSuperL, True, CurrentTime);
      XTestFakeKeyEvent(d, kSlashPosition, True, CurrentTime);
      const auto sent = Clock::now();
      XFlush(d);
      if (!running.recorder->wait_calls(calls + 1, std::chrono::milliseconds(5000))) {
        state.SkipWithError("no recording started");
        break;
      }
      XTestFakeKeyEvent(d, kSlashPosition, False, CurrentTime);
      XTestFakeKeyEvent(d, kSuperL, False, CurrentTime);
      XFlush(d);
      running.recorder->wait_calls(calls + 2, std::chrono::milliseconds(5000));
      std::this_thread::sleep_for(50ms);  // idle again, as between real presses
      ours.push_back(std::chrono::duration<double, std::milli>(running.recorder->start_times.back() - sent).count());
      const auto seen = raw.presses();
      if (!seen.empty()) bare.push_back(std::chrono::duration<double, std::milli>(seen.back() - sent).count());
    }
  }
  XCloseDisplay(d);
  const double m = median(ours), b = median(bare);
  state.counters["press_to_start_median_ms"] = m;
  state.counters["bare_client_median_ms"] = b;
  // Above 1: within the budget of 20 ms.
  state.counters["budget_ratio"] = 20.0 / std::max(m, 0.001);
  std::printf("[ latency ] key press to recording start: median %.2f ms; a bare X client sees it after %.2f ms "
              "(ratio %.1fx); budget 20 ms\n",
              m, b, m / std::max(b, 0.001));
}
BENCHMARK(BM_ShortcutPressToStart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
