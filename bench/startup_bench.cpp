// Start-up time and idle memory of the real program against the smallest
// GTK + WebKitGTK window (minimal-webview), plain and with its web process
// sandboxed as murmex's is, launched in turns in one run. murmex runs as a
// user has it: the generated SenseVoice model installed at its catalogue
// size (murmex preloads it), and for the memory runs one dictation typed into
// a GTK text view that publishes its text over the accessibility bus.
//
// Start-up: from spawn to the page loaded (murmex's main page, the minimal
// window's "loaded") and to the first frame of the window that shows
// anything (the main page painted), murmex against the sandboxed window
// (its web process is sandboxed too); median of --runs. murmex's own
// "setup_completed" line is shown beside, with no counterpart.
// Idle memory: after one dictation (murmex) and --settle seconds, the PSS of
// the process and all its descendants (the WebKit web and network
// processes), from smaps_rollup. The model's own share is measured apart, in
// a process of this program that loads the same model through the same
// engine and decodes once (the anonymous memory that adds), and is shown
// beside the rest; the rest is held against the minimal window.
//
// Each program keeps one home folder across its runs (a normal start, not a
// first one); murmex's has the onboarding marked done, so it idles on its
// dashboard. Needs an X display and a D-Bus session (for the accessibility
// bus): xvfb-run -a dbus-run-session -- build/bin/startup_bench
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "desktop_dictation.h"
#include "stt_engine/unified_manager.h"
#include "utils/x11_threads.h"

namespace {

using namespace murmex::bench;

struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string ready;                       // the start-up line
  std::optional<std::string> page_loaded;  // murmex: its main page has loaded
};

// The anonymous memory of this process that loading the model at `models`
// and one decode add, as murmex's engine manager does it.
int print_model_share(const char* models) {
  using namespace murmex;
  const long before = rollup_kb(getpid(), "Anonymous");
  auto manager = std::make_shared<UnifiedEngineManager>(models);
  std::vector<float> audio(16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(2 * float(M_PI) * 220 * float(i) / 16000);
  boost::asio::io_context ctx;
  bool heard = false;
  boost::asio::co_spawn(
      ctx, manager->transcribe(EngineType::SenseVoice, TranscriptionRequest(audio).with_model("sense-voice-small")),
      [&](std::exception_ptr e, auto result) { heard = !e && result && !result->text.empty(); });
  ctx.run();
  if (!heard) return 1;
  std::printf("model_share_kb %ld\n", rollup_kb(getpid(), "Anonymous") - before);
  return 0;
}

std::optional<long> model_share_kb(const std::vector<std::string>& murmex_env) {
  std::string data;
  for (const auto& e : murmex_env)
    if (e.starts_with("XDG_DATA_HOME=")) data = e.substr(14);
  Child c({fs::read_symlink("/proc/self/exe").string(), "--model-share", data + "/murmex/models"}, {});
  if (!c.wait_for("model_share_kb", 120s)) {
    std::fprintf(stderr, "the model's share could not be measured:\n%s", c.output().c_str());
    return std::nullopt;
  }
  const std::string out = c.output();
  return std::atol(out.c_str() + out.find("model_share_kb") + 15);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--model-share") == 0) return print_model_share(argv[2]);
  murmex::init_xlib_threads();
  const int runs = std::max(1, arg_int(argc, argv, "--runs", 5));
  const int memory_runs = std::max(1, arg_int(argc, argv, "--memory-runs", 3));
  const int settle = std::max(0, arg_int(argc, argv, "--settle", 8));
  auto desktop = Desktop::open("startup_bench");
  if (!desktop) return 2;
  Display* display = desktop->display();
  const fs::path& scratch = desktop->scratch();

  const fs::path minimal_home = scratch / "minimal", murmex_home = scratch / "murmex";
  make_home(minimal_home);
  make_home(murmex_home);
  auto murmex_env = home_env(murmex_home);
  // The framework's debug records carry the page-loaded line.
  for (const char* e : {"MURMEX_BACKTRACE=0", "MURMEX_UI_DIR=", "MURMEX_LOG=info,murmex_lib::framework=debug"})
    murmex_env.emplace_back(e);
  Program minimal{"minimal window", {MINIMAL_WEBVIEW}, home_env(minimal_home), "loaded", std::nullopt};
  Program murmex{"murmex", {MURMEX_PROGRAM}, murmex_env, "setup_completed", "page_loaded window=main"};
  Program sandboxed{"minimal window, sandboxed", {MINIMAL_WEBVIEW, "--sandbox"}, home_env(minimal_home), "loaded",
                    std::nullopt};
  auto pulse = start_microphone();

  // Mark the onboarding done, then one unmeasured launch each (files created,
  // caches warm), checking that murmex idles on its dashboard.
  seed_onboarding(murmex.env);
  install_model(murmex.env);
  {
    auto env = murmex.env;
    env.emplace_back("MURMEX_DEVTOOLS=1");  // the page's console on stdout
    Child first(murmex.argv, env);
    if (!first.wait_for(*murmex.page_loaded)) {
      std::fprintf(stderr, "murmex did not start:\n%s", first.output().c_str());
      return 1;
    }
    std::this_thread::sleep_for(3s);
    if (first.saw("onboarding_shown")) std::fprintf(stderr, "warning: murmex shows its onboarding, not the dashboard\n");
    for (const auto* argv : {&minimal.argv, &sandboxed.argv}) {
      Child warm(*argv, minimal.env);
      warm.wait_for(minimal.ready);
    }
  }

  std::vector<const Program*> programs = {&minimal, &sandboxed, &murmex};

  std::printf("load average before: %s\n", load_average().c_str());
  // Start-up, the three taking turns in a rotating order.
  std::vector<std::vector<double>> ready(programs.size()), page(programs.size()), painted(programs.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < programs.size(); ++k) {
      const size_t which = (i + k) % programs.size();
      const Program& p = *programs[which];
      Child c(p.argv, p.env);
      // Lines are stamped as they arrive: watch the screen first.
      auto shown = wait_painted(display, c);
      auto t = c.wait_for(p.ready);
      std::optional<double> loaded;
      if (p.page_loaded) loaded = c.wait_for(*p.page_loaded);
      if (!t || !shown || (p.page_loaded && !loaded)) {
        std::fprintf(stderr, "%s: start-up line %s, page loaded %s, window painted %s\n%s", p.name.c_str(),
                     t ? "seen" : "missing", loaded || !p.page_loaded ? "yes" : "no", shown ? "yes" : "no",
                     c.output().c_str());
        return 1;
      }
      ready[which].push_back(*t);
      painted[which].push_back(*shown);
      if (loaded) page[which].push_back(*loaded);
    }
  }
  const double t_min = median(ready[0]), t_box = median(ready[1]), t_mx = median(ready[2]), t_page = median(page[2]);
  std::printf("start-up, median of %d\n", runs);
  std::printf("  minimal window, page loaded             %6.3f s\n", t_min);
  std::printf("  minimal window, sandboxed, page loaded  %6.3f s\n", t_box);
  // Like for like: the same event, the page loaded, against the window
  // whose web process is sandboxed as murmex's is.
  std::printf("  murmex, main page loaded                %6.3f s   ratio %.2f (plain window: %.2f)\n", t_page,
              t_page / t_box, t_page / t_min);
  std::printf("  murmex, \"setup_completed\"               %6.3f s   (its own set-up: no counterpart)\n", t_mx);
  const double p_min = median(painted[0]), p_box = median(painted[1]), p_mx = median(painted[2]);
  std::printf("first frame with content on screen, median of %d\n", runs);
  std::printf("  minimal window                          %6.3f s\n", p_min);
  std::printf("  minimal window, sandboxed               %6.3f s\n", p_box);
  std::printf("  murmex, main page painted               %6.3f s   ratio %.2f (plain window: %.2f)\n", p_mx,
              p_mx / p_box, p_mx / p_min);

  // Idle memory, the same rotation; murmex dictates once into the editor first.
  const fs::path editor_home = scratch / "editor";
  make_home(editor_home);
  Editor editor(display, home_env(editor_home));
  if (!editor.started()) {
    std::fprintf(stderr, "the GTK text view did not start (python3-gi)\n");
    return 1;
  }
  std::vector<std::vector<double>> pss(programs.size());
  std::vector<Memory> last(programs.size());
  for (int i = 0; i < memory_runs; ++i) {
    for (size_t k = 0; k < programs.size(); ++k) {
      const size_t which = (i + k) % programs.size();
      const Program& p = *programs[which];
      Child c(p.argv, p.env);
      if (!c.wait_for(p.page_loaded.value_or(p.ready))) {
        std::fprintf(stderr, "%s did not start:\n%s", p.name.c_str(), c.output().c_str());
        return 1;
      }
      if (p.page_loaded) {
        size_t done = 0;
        if (!c.wait_for("setup_completed") || !dictate_into(display, editor, c, pulse.get(), done)) return 1;
      }
      std::this_thread::sleep_for(std::chrono::seconds(settle));
      last[which] = tree_memory(c.pid());
      pss[which].push_back(static_cast<double>(last[which].pss_kb));
    }
  }
  std::printf("idle PSS of the process tree after %d s, median of %d (murmex after one dictation)\n", settle,
              memory_runs);
  for (size_t i = 0; i < programs.size(); ++i) {
    std::printf("  %-28s %6.1f MB  (", programs[i]->name.c_str(), median(pss[i]) / 1024);
    for (size_t j = 0; j < last[i].parts.size(); ++j)
      std::printf("%s%s %.1f", j ? ", " : "", last[i].parts[j].first.c_str(), last[i].parts[j].second / 1024.0);
    std::printf(")\n");
  }
  std::printf("  murmex/minimal window %.2f (sandboxed window: %.2f)\n", median(pss[2]) / median(pss[0]),
              median(pss[2]) / median(pss[1]));
  if (auto share = model_share_kb(murmex.env)) {
    const double rest = median(pss[2]) - double(*share);
    std::printf("  of murmex: the model %.1f MB (its anonymous memory once loaded and run), the rest %.1f MB\n",
                double(*share) / 1024, rest / 1024);
    std::printf("  the rest/minimal window %.2f (sandboxed window: %.2f; target <= 1.3)\n", rest / median(pss[0]),
                rest / median(pss[1]));
  }
  std::printf("load average after: %s\n", load_average().c_str());

  return 0;
}
