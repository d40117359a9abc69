// Which chord pastes in which application, by its window class.
#include <algorithm>
#include <array>
#include <string>

#include "text_injector/platform/platform.h"

namespace murmex::text_injector::platform {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Terminal emulators read Ctrl+V as a control character. Their shared paste
// is Shift+Insert from the primary selection: xterm and rxvt, every VTE
// terminal, Konsole, Alacritty, kitty, st, foot and WezTerm all take it,
// while Ctrl+Shift+V is an accelerator of some of them only.
constexpr std::array kTerminals = {
    "xterm", "uxterm", "rxvt", "urxvt", "rxvt-unicode", "st", "st-256color", "eterm", "aterm", "mlterm",
    "gnome-terminal", "gnome-terminal-server", "xfce4-terminal", "mate-terminal", "tilix", "terminator",
    "lxterminal", "qterminal", "konsole", "yakuake", "alacritty", "kitty", "wezterm", "org.wezfurlong.wezterm",
    "terminology", "sakura", "guake", "tilda", "foot", "footclient", "kgx", "ptyxis", "deepin-terminal",
    "cool-retro-term", "terminix", "roxterm", "termite", "ghostty", "com.mitchellh.ghostty", "blackbox",
    "io.elementary.terminal", "pantheon-terminal", "contour", "rio"};

template <size_t N>
bool listed(const std::array<const char*, N>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

}  // namespace

std::string_view chord_name(PasteChord chord) {
  switch (chord) {
    case PasteChord::ShiftInsert: return "shift+insert";
    case PasteChord::ShiftInsertClipboard: return "shift+insert-clipboard";
    case PasteChord::CtrlV: break;
  }
  return "ctrl+v";
}

PasteChord paste_chord_for_class(std::string_view instance, std::string_view klass) {
  const std::string names[2] = {lower(instance), lower(klass)};
  for (const auto& n : names) {
    if (n.empty()) continue;
    if (n == "emacs" || n.starts_with("emacs-") || n == "xemacs") return PasteChord::ShiftInsertClipboard;
    // Unlisted terminals nearly always say so in their name.
    if (listed(kTerminals, n) || n.find("terminal") != std::string::npos || n.ends_with("term"))
      return PasteChord::ShiftInsert;
  }
  return PasteChord::CtrlV;
}

bool positional_shortcuts(std::string_view instance, std::string_view klass) {
  static constexpr std::array kNames = {"chrom", "brave", "vivaldi", "edge", "opera", "electron",
                                        "code",  "slack", "discord", "signal", "obsidian"};
  const std::string names[2] = {lower(instance), lower(klass)};
  return std::any_of(std::begin(names), std::end(names), [](const std::string& n) {
    return !n.empty() && std::any_of(kNames.begin(), kNames.end(), [&](const char* k) { return n.find(k) != n.npos; });
  });
}

bool java_focus_proxy(std::string_view instance, std::string_view klass) {
  return instance == "Focus-Proxy-Window" && klass == "FocusProxy";
}

bool java_class(std::string_view instance, std::string_view klass) {
  // Older AWTs name every window by its peer class; newer ones name frames
  // after the program and only the focus proxy tells.
  return instance.starts_with("sun-awt-X11") || klass.starts_with("sun-awt-X11") || java_focus_proxy(instance, klass);
}

bool beyond_16_bits(std::string_view text) {
  // UTF-8 lead bytes F0-F4 start the characters beyond U+FFFF.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xf0; });
}

}  // namespace murmex::text_injector::platform
