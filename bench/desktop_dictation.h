#pragma once
// murmex as a user has it, for the benchmarks that launch it: the generated
// SenseVoice model installed at its catalogue size, a private PulseAudio
// daemon with a real-time microphone, and an editor that publishes its text
// over the accessibility bus (a GTK text view) to dictate into.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cmath>

#include "audio/pulse_server.h"
#include "desktop_programs.h"
#include "support/sensevoice_model.h"

namespace murmex::bench {

// The model in murmex's data folder and a settings file that selects it.
inline void install_model(const std::vector<std::string>& murmex_env) {
  fs::path data;
  for (const auto& e : murmex_env)
    if (e.starts_with("XDG_DATA_HOME=")) data = fs::path(e.substr(14)) / "murmex";
  murmex::test::install_sensevoice(data / "models", true);
  std::ofstream(data / "settings.json") << R"({"model": "sense-voice-small"})";
}

// The GTK text view of bench/text_view.py.
class Editor {
 public:
  Editor(Display* d, const std::vector<std::string>& env)
      : display_(d), child_({"/usr/bin/python3", std::string(MURMEX_SOURCE_DIR) + "/bench/text_view.py"}, env) {}

  bool started() { return child_.wait_for("started", 30s).has_value(); }

  // Raises the editor and gives it the keyboard focus; true once it says so
  // (or while it is still the active window: then it says nothing new).
  bool focus() {
    if (active()) return true;
    const size_t seen = count("focused");
    for (int attempt = 0; attempt < 50; ++attempt) {
      XSync(display_, False);
      if (auto w = largest_window_of(display_, child_.pid())) {
        XRaiseWindow(display_, *w);
        XSetInputFocus(display_, *w, RevertToParent, CurrentTime);
        XSync(display_, False);
        if (child_.wait_for_count("focused", seen + 1, 1s)) return true;
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    return false;
  }

  // Waits until the text changed `n` times in all.
  bool changed(size_t n, std::chrono::seconds timeout = 30s) { return child_.wait_for_count("chars", n, timeout); }
  size_t changes() { return count("chars"); }
  pid_t pid() const { return child_.pid(); }

 private:
  bool active() {
    const Atom net_active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    Window active = 0;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), net_active, 0, 1, False, XA_WINDOW, &type, &format,
                           &n, &after, &data) == Success &&
        data && n == 1)
      active = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    const auto mine = largest_window_of(display_, child_.pid());
    return active && mine && *mine == active && count("focused") > 0;
  }
  size_t count(const std::string& text) {
    size_t n = 0;
    std::istringstream lines(child_.output());
    for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos;
    return n;
  }
  Display* display_;
  Child child_;
};

// A private sound server with a real-time microphone; its address reaches
// murmex through the environment it sets. Null with a warning when none runs.
inline std::unique_ptr<murmex::test::PulseServer> start_microphone() {
  auto pulse = std::make_unique<murmex::test::PulseServer>();
  if (!pulse->ready() || !pulse->start_microphone()) {
    std::fprintf(stderr, "warning: no PulseAudio daemon: the dictation will find no microphone\n");
    return nullptr;
  }
  return pulse;
}

// Holds the dictation shortcut (Shift+Space, the hold-to-talk default of a
// settings file that names none) for `hold` while the microphone hears a
// tone, then lets go.
inline void press_dictation(Display* d, murmex::test::PulseServer* pulse, std::chrono::milliseconds hold) {
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L), space = XKeysymToKeycode(d, XK_space);
  XTestFakeKeyEvent(d, shift, True, CurrentTime);
  XTestFakeKeyEvent(d, space, True, CurrentTime);
  XFlush(d);
  if (pulse) {
    std::vector<int16_t> tone(static_cast<size_t>(48 * hold.count()) * 2);
    for (size_t i = 0; i < tone.size() / 2; ++i)
      tone[2 * i] = tone[2 * i + 1] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 220 * double(i) / 48000));
    pulse->say(tone);
  }
  std::this_thread::sleep_for(hold);
  XTestFakeKeyEvent(d, space, False, CurrentTime);
  XTestFakeKeyEvent(d, shift, False, CurrentTime);
  XFlush(d);
}

// One dictation into the editor, held for `hold`: focus, shortcut, the program's final
// transcription (its `done`-th) and the text arriving in the editor.
inline bool dictate_into(Display* d, Editor& editor, Child& murmex, murmex::test::PulseServer* pulse, size_t& done,
                         std::chrono::milliseconds hold = 1500ms) {
  if (!editor.focus()) {
    std::fprintf(stderr, "warning: the editor did not get the focus\n");
    return false;
  }
  const size_t changes = editor.changes();
  press_dictation(d, pulse, hold);
  if (!murmex.wait_for_count("transcription_final_received", ++done, 60s)) {
    std::fprintf(stderr, "warning: dictation %zu did not complete:\n%s", done, murmex.output().c_str());
    return false;
  }
  if (!editor.changed(changes + 1)) {
    std::fprintf(stderr, "warning: dictation %zu typed nothing into the editor\n", done);
    return false;
  }
  return true;
}

}  // namespace murmex::bench
