// Lets go of the keys murmex holds down on the X server once murmex is gone.
// murmex names itself as our argument and reports each key it presses and
// releases on our standard input ("d" or "u" and the keycode; the keys down
// already are there before we start); when that input ends, murmex has
// ended, and every key it still held is released through XTest. Keys murmex never
// pressed are left alone, so a key the user holds stays held. The spare keys
// murmex's typing left bound (its record, spare_keys.h) are given back too.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "text_injector/platform/spare_keys.h"

namespace spare_keys = murmex::text_injector::platform::spare_keys;

int main(int argc, char** argv) {
  // The process that started us, whose spare keys we give back: named by
  // murmex, as it may be gone (and we another's child) before we run.
  pid_t murmex = getppid();
  if (argc == 2) {
    char* end = nullptr;
    const long pid = std::strtol(argv[1], &end, 10);
    if (end != argv[1] && *end == '\0' && pid > 0 && pid <= std::numeric_limits<pid_t>::max())
      murmex = static_cast<pid_t>(pid);
  }
  std::array<bool, 256> down{};
  unsigned char buf[512];
  size_t have = 0;
  for (;;) {
    const ssize_t n = read(0, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t i = 0;
    for (; i + 1 < have; i += 2) {
      if (buf[i] == 'd') down[buf[i + 1]] = true;
      if (buf[i] == 'u') down[buf[i + 1]] = false;
    }
    have -= i;
    if (have) buf[0] = buf[i];
  }
  bool any = false;
  for (bool d : down) any |= d;
  const auto record = spare_keys::record_path(murmex);
  std::error_code ec;
  const bool bound = !record.empty() && std::filesystem::exists(record, ec);
  if (!any && !bound) return 0;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  for (int code = 8; code < 256; ++code)
    if (down[static_cast<size_t>(code)]) XTestFakeKeyEvent(dpy, static_cast<unsigned>(code), False, CurrentTime);
  XSync(dpy, False);
  if (bound) (void)spare_keys::give_back_record(dpy, record);
  XCloseDisplay(dpy);
  return 0;
}
