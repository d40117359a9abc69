#include "app/run.h"

#include <cstdio>

#include "logging/log.h"
#include "utils/paths.h"

namespace murmex {

int run(int, char**) {
  AppPaths::init_from_app_dir(AppPaths::user_data_root() / "murmex");
  AppPaths::ensure_dirs();
  if (auto r = log::init_logging(); !r) {
    std::fprintf(stderr, "failed to initialize rolling log file: %s\n", r.error().c_str());
    return 1;
  }
  log::info("setup_completed");
  log::flush();
  return 0;
}

}  // namespace murmex
