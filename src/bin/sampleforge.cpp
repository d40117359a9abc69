// Writes the web UI's end-to-end fixtures from the current user's data: the
// speech-model list, the newest history entries with their texts replaced, and
// the dashboard statistics, each exactly as the IPC commands answer them.
//
//   sampleforge [OUTPUT_DIR]        (default: tests/e2e/mocks)
//
// It only reads: no window, keyboard, audio or logging, no settings rewrite, and
// the history database is read through an in-memory copy so neither the file nor
// its write-ahead log changes.
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/store.h"
#include "stt_engine/ane/engine.h"
#include "stt_engine/unified_manager.h"
#include "utils/paths.h"

namespace sampleforge {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using murmex::TranscriptionEntry;

constexpr size_t kHistoryEntries = 20;

TranscriptionEntry sanitize_history_entry(TranscriptionEntry entry) {
  entry.raw_text = "hello";
  entry.final_text = "hello";
  entry.audio_path.reset();
  entry.error.reset();
  return entry;
}

namespace {

int fail(const char* what, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.c_str());
  return 1;
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::expected<std::string, std::string> serialize(const Json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("cannot open " + path.string());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path out_dir = argc > 1 ? fs::path(argv[1]) : fs::path("tests/e2e/mocks");
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return fail("Failed to create mock directory", ec.message());

  murmex::UnifiedEngineManager engines(murmex::AppPaths::models_dir());
  Json models = Json::array();
  // The model list as the get_models command answers it: no on-device Apple rows where they cannot run.
  const bool drop_ane = !murmex::is_ane_supported();
  for (const auto& model : engines.get_all_models())
    if (!(drop_ane && model.engine == "ane")) models.push_back(murmex::to_json(model));
  auto models_text = serialize(models);
  if (!models_text) return fail("Failed to serialize models", models_text.error());
  if (auto r = write_text(out_dir / "models.json", *models_text); !r) return fail("Failed to write models", r.error());
  say("Exported: models.json\n");

  auto store = murmex::HistoryStore::open_snapshot(murmex::AppPaths::data_dir() / murmex::HistoryStore::kFileName,
                                                   murmex::AppPaths::recordings_dir());
  if (!store) return fail("Failed to get history", store.error());
  auto entries = (*store)->get_history(murmex::HistoryFilter{});
  if (!entries) return fail("Failed to get history", entries.error());
  Json history = Json::array();
  for (size_t i = 0; i < entries->size() && i < kHistoryEntries; ++i)
    history.push_back(murmex::to_json(sanitize_history_entry((*entries)[i])));
  auto history_text = serialize(history);
  if (!history_text) return fail("Failed to serialize history", history_text.error());
  if (auto r = write_text(out_dir / "history.json", *history_text); !r)
    return fail("Failed to write history", r.error());
  say("Exported: history.json (" + std::to_string(history.size()) + " entries, sanitized)\n");

  auto stats = (*store)->get_dashboard_stats();
  if (!stats) return fail("Failed to get stats", stats.error());
  auto stats_text = serialize(murmex::to_json(*stats));
  if (!stats_text) return fail("Failed to serialize stats", stats_text.error());
  if (auto r = write_text(out_dir / "dashboard-stats.json", *stats_text); !r)
    return fail("Failed to write stats", r.error());
  say("Exported: dashboard-stats.json\n");

  say("\nMock data exported to: " + out_dir.string() + "\n");
  return 0;
}

}  // namespace sampleforge

int main(int argc, char** argv) { return sampleforge::main(argc, argv); }
