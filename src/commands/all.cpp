#include "commands/all.h"

// Each module declares its registration function here and is called below.
namespace murmex::commands {

void register_all() {
}

}  // namespace murmex::commands
