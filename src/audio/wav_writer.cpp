/*
 * Saves a recording's raw 16-bit samples as a PCM WAV file through libsndfile, and builds the
 * UTC-stamped names for such files. save_raw_audio_to_file() writes to a temporary file, syncs and
 * closes it, and only then renames it to the final path; each failure after opening removes the
 * temporary file. Every failure is logged and returned as an empty optional, while success returns
 * the path as valid UTF-8 text.
 */
#include "audio/wav_writer.h"

#include <sndfile.h>

#include <ctime>

#include "logging/log.h"
#include "utils/paths.h"

namespace murmex::audio {

namespace {

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      // Only one byte is skipped per replacement, so decoding resumes at the next byte. A
      // three-byte character cut after two bytes therefore becomes two U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string recording_file_name(uint64_t task_id, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  // The task id keeps apart recordings that start within the same second.
  return std::string(buf) + "_" + std::to_string(task_id) + ".wav";
}

std::filesystem::path recording_file_path(uint64_t task_id, std::chrono::system_clock::time_point now) {
  return AppPaths::recordings_dir() / recording_file_name(task_id, now);
}

std::optional<std::string> save_raw_audio_to_file(const std::optional<std::filesystem::path>& path, SampleBuffer& raw,
                                                  uint32_t sample_rate, uint16_t channels) {
  if (!path) return std::nullopt;
  auto samples = raw.lock();
  if (samples->empty()) {
    log::warn("raw_audio_buffer_empty-no_file_saved");
    return std::nullopt;
  }
  // Zero channels would also make the frame division below divide by zero.
  if (sample_rate == 0 || channels == 0) {
    log::warn("audio_params_not_set-cannot_save_file", {{"sample_rate", sample_rate}, {"channels", channels}});
    return std::nullopt;
  }

  // Written under a temporary name and renamed, so no partial recording is ever left behind.
  std::filesystem::path tmp = *path;
  // The suffix is added to the full name, so the temporary file sits in the same directory and the
  // rename stays within one file system.
  tmp += ".tmp";
  std::error_code ec;
  SF_INFO info{};
  info.samplerate = static_cast<int>(sample_rate);
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(tmp.c_str(), SFM_WRITE, &info);
  // Access is narrowed before any sample is written.
  if (f) restrict_to_owner(tmp);
  if (!f) {
    log::warn("wav_create_failed", {{"error", sf_strerror(nullptr)}, {"path", *path}});
    std::filesystem::remove(tmp, ec);
    return std::nullopt;
  }
  // Rounds down: 7 samples in 2 channels make 3 frames, and the odd last sample is not written.
  const size_t frames = samples->size() / channels;
  constexpr size_t kBlockFrames = 16384;
  for (size_t done = 0; done < frames;) {
    size_t n = std::min(kBlockFrames, frames - done);
    // libsndfile counts frames here while the buffer is indexed in samples, hence done * channels.
    sf_count_t w = sf_writef_short(f, samples->data() + done * channels, static_cast<sf_count_t>(n));
    if (w != static_cast<sf_count_t>(n)) {
      // The text is copied before sf_close() ends the handle it is asked from. A short write may
      // carry no error, so a plain reason is put in its place.
      std::string err = sf_strerror(f);
      if (err.empty() || err == "No Error.") err = "short write";
      log::warn("wav_write_failed", {{"error", err}});
      sf_close(f);
      std::filesystem::remove(tmp, ec);
      return std::nullopt;
    }
    done += n;
  }
  sf_write_sync(f);
  // The handle is gone after closing, so the message comes from the returned code.
  if (int err = sf_close(f); err != 0) {
    log::warn("wav_finalize_failed", {{"error", sf_error_number(err)}});
    std::filesystem::remove(tmp, ec);
    return std::nullopt;
  }
  std::filesystem::rename(tmp, *path, ec);
  if (ec) {
    // The message is read first because remove() overwrites ec.
    log::warn("wav_finalize_failed", {{"error", ec.message()}});
    std::filesystem::remove(tmp, ec);
    return std::nullopt;
  }
  // Stored samples: whole frames only.
  log::info("raw_audio_saved", {{"path", *path},
                                {"samples", frames * channels},
                                {"sample_rate", sample_rate},
                                {"channels", channels}});
  // The replacement affects only the returned text; a file name with invalid bytes keeps them on
  // disk.
  return lossy_utf8(path->string());
}

}  // namespace murmex::audio
