// Fills the data directory that AppPaths resolves to (point XDG_DATA_HOME at a
// scratch folder) with a varied, repeatable history through the history store,
// and marks the SenseVoice model as downloaded with sparse placeholder files.
// scripts/make-e2e-mocks.sh runs it before sampleforge to produce the web UI's
// end-to-end fixtures.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "history/store.h"
#include "stt_engine/models.h"
#include "utils/download_marker.h"
#include "utils/paths.h"

namespace fs = std::filesystem;
using namespace murmex;

namespace {

struct Engine {
  const char* engine;
  const char* model;
  bool cloud;
};

constexpr Engine kEngines[] = {
    {"sensevoice", "sense-voice-small", false},
    {"whisper", "whisper-base", false},
    {"cloud-elevenlabs", "scribe_v1", true},
};

int mark_downloaded(std::string_view name) {
  const auto* row = models::find_by_name(name);
  if (!row) return 1;
  fs::path dir = AppPaths::models_dir() / std::string(name);
  for (const auto& file : row->files) {
    fs::path path = dir / std::string(file.file);
    fs::create_directories(path.parent_path());
    uint64_t bytes = models::min_file_bytes(file.size_mb) + 1;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fclose(f);
    fs::resize_file(path, bytes);  // sparse: takes no disk space
    if (!downloader::write_completion_marker(path, bytes, std::nullopt)) return 1;
  }
  return 0;
}

}  // namespace

int main() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  constexpr int kEntries = 36;
  int64_t created_at = 0;
  auto store = HistoryStore::open_at(AppPaths::data_dir() / HistoryStore::kFileName, AppPaths::recordings_dir(),
                                     [&] { return created_at; });
  if (!store) {
    std::fprintf(stderr, "history store: %s\n", store.error().c_str());
    return 1;
  }
  for (int i = kEntries - 1; i >= 0; --i) {
    // Oldest first, about seven hours apart, the newest a few minutes ago.
    created_at = now - 300000 - int64_t{i} * 7 * 3600 * 1000;
    const Engine& e = kEngines[(i * 7) % 3];
    NewTranscriptionEntry entry;
    entry.raw_text = "dictated text number " + std::to_string(i);
    entry.final_text = "Dictated text number " + std::to_string(i) + ".";
    entry.stt_engine = e.engine;
    entry.stt_model = e.model;
    entry.language = i % 5 == 0 ? "de-DE" : "en-US";
    entry.audio_duration_ms = 2000 + (i * 1237) % 19000;
    entry.stt_duration_ms = 300 + (i * 97) % 900;
    entry.polish_applied = i % 3 == 1;
    if (entry.polish_applied) entry.polish_duration_ms = 400 + (i * 53) % 600;
    entry.total_duration_ms = *entry.stt_duration_ms + entry.polish_duration_ms.value_or(0);
    entry.is_cloud = e.cloud;
    if (i % 9 == 4) {
      entry.status = "error";
      entry.error = "Transcription failed: the recognizer returned no text";
      entry.audio_path = (AppPaths::recordings_dir() / ("recording-" + std::to_string(i) + ".wav")).string();
      entry.final_text.clear();
    }
    if (auto r = (*store)->insert(entry); !r) {
      std::fprintf(stderr, "insert: %s\n", r.error().c_str());
      return 1;
    }
  }
  return mark_downloaded("sense-voice-small");
}
