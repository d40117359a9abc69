// Holds the paste chord's Control down through murmex's keyboard, says
// "down" and waits: the test kills it there, as a crash mid-chord would.
// With "type TEXT" it types TEXT instead (characters the layout lacks go on
// spare keys), says "typed" and waits.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "text_injector/platform/platform.h"

int main(int argc, char** argv) {
  using namespace murmex::text_injector::platform;
  auto keyboard = create_x11_keyboard();
  if (!keyboard) return 1;
  if (argc == 3 && std::string_view(argv[1]) == "type") {
    if (!(*keyboard)->type_text(argv[2])) return 1;
    std::puts("typed");
  } else {
    if (!(*keyboard)->press_paste_modifier(PasteChord::CtrlV)) return 1;
    std::puts("down");
  }
  std::fflush(stdout);
  for (;;) pause();
}
