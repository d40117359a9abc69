// Passing model checks are remembered across runs, keyed by the files.
#include <gtest/gtest.h>

#include "logging/log.h"
#include "stt/stt_test_util.h"
#include "stt_engine/sherpa_onnx/model_check.h"
#include "stt_engine/unified_manager.h"
#include "support/sensevoice_model.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;
using test::run_sync;
using test::tone;

// One "run": its own data folders, the same models directory.
bool probes_in_fresh_run(const fs::path& home, const fs::path& models, const fs::path* stored_verdicts) {
  test::ScopedHome scoped(home);
  AppPaths::reset_for_tests();
  // As in the program: the data folder is fixed, the verdicts stay in the cache folder.
  AppPaths::init_from_app_dir(home / "app-data");
  if (stored_verdicts) {
    fs::create_directories(AppPaths::user_cache_root() / "murmex");
    fs::copy_file(*stored_verdicts, AppPaths::user_cache_root() / "murmex" / "model-checks.json");
  }
  UnifiedEngineManager manager(models);
  log::ScopedCapture cap;
  auto r = run_sync(manager.transcribe(EngineType::SenseVoice, TranscriptionRequest(tone(16000))));
  EXPECT_TRUE(r) << r.error();
  AppPaths::reset_for_tests();
  return cap.contains("model_check_passed");
}

TEST(ModelCheckMemory, AnUnchangedModelIsNotProbedAgainInTheNextRun) {
  test::TempDir models, first, second, third, saved;
  test::install_sensevoice(models.path(), false);
  sherpa::forget_model_checks();
  EXPECT_TRUE(probes_in_fresh_run(first.path(), models.path(), nullptr));
  const fs::path stored = first.path() / ".cache/murmex/model-checks.json";
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_FALSE(fs::exists(first.path() / "app-data/model-checks.json"));
  EXPECT_EQ(fs::status(stored.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::copy_file(stored, saved / "verdicts.json");

  // A later run with the stored verdicts loads without a probe; one without them probes.
  fs::path copy = saved / "verdicts.json";
  EXPECT_FALSE(probes_in_fresh_run(second.path(), models.path(), &copy));
  EXPECT_TRUE(probes_in_fresh_run(third.path(), models.path(), nullptr));
}

}  // namespace
}  // namespace murmex
