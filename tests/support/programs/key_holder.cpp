// Holds the paste chord's Control down through murmex's keyboard, says
// "down" and waits: the test kills it there, as a crash mid-chord would.
#include <unistd.h>

#include <cstdio>

#include "text_injector/platform/platform.h"

int main() {
  using namespace murmex::text_injector::platform;
  auto keyboard = create_x11_keyboard();
  if (!keyboard) return 1;
  if (!(*keyboard)->press_paste_modifier(PasteChord::CtrlV)) return 1;
  std::puts("down");
  std::fflush(stdout);
  for (;;) pause();
}
