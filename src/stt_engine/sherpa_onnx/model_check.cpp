/*
 * Tries a model in a child process before the main program loads it, so that a crash inside the
 * library kills only the child. A check builds a key from the settings and file fingerprints,
 * looks it up among remembered passes, and otherwise spawns the probe and waits. Passes are stored
 * in memory and in a small JSON file; failures are not, so they are tried again. The child side is
 * here too: it loads the model, feeds it a test tone and reports through its exit code.
 */
#include "stt_engine/sherpa_onnx/model_check.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fstream>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "stt_engine/sherpa_onnx/c_api.h"
#include "utils/paths.h"
#include "stt_engine/sherpa_onnx/library.h"
#include "utils/file_input.h"
#include "utils/json_input.h"

extern char** environ;

namespace murmex::sherpa {

namespace fs = std::filesystem;

namespace {

constexpr auto kProbeTimeout = std::chrono::minutes(5);
constexpr const char* kProbeName = "murmex-model-probe";

// Guards all the verdict state below. It is released while a probe runs, so a slow check does not
// block lookups of other models.
std::mutex g_verdict_mutex;
std::map<std::string, bool> g_passed;  // key -> passed

// Passing verdicts also live in the cache folder, so an unchanged model is
// not probed again at every start. Keys carry each file's path, size and
// modification time, so a changed file is probed again.
constexpr size_t kMaxRememberedVerdicts = 64;
// The file the in-memory state came from; empty means nothing has been loaded yet.
std::optional<fs::path> g_loaded_from;
// The keys of g_passed, oldest first. Both must change together, because eviction and saving go by
// this list.
std::vector<std::string> g_passed_order;

// The user's cache folder, not the data folder: the verdicts can always be
// rebuilt by probing again.
fs::path verdict_file() { return AppPaths::user_cache_root() / "murmex" / "model-checks.json"; }

// Reads the stored verdicts once per verdict file.
void load_verdicts_locked() {
  fs::path file = verdict_file();
  if (g_loaded_from == file) return;
  // Set before reading, so a missing or malformed file counts as loaded and empty instead of being
  // read again on every check.
  g_loaded_from = file;
  g_passed.clear();
  g_passed_order.clear();
  auto text = read_regular_file(file, 256 * 1024);
  if (!text) return;
  auto parsed = json_input::parse<nlohmann::json>(*text);
  if (!parsed) return;
  nlohmann::json& json = *parsed;
  // Indexing a non-const object with a missing key inserts null, so an absent "passed" fails the
  // array test without throwing.
  if (!json.is_object() || !json["passed"].is_array()) return;
  for (const auto& key : json["passed"]) {
    if (!key.is_string() || g_passed.size() >= kMaxRememberedVerdicts) continue;
    // The insert result filters out duplicate keys, which would otherwise appear twice in the
    // order list.
    if (g_passed.emplace(key.get<std::string>(), true).second) g_passed_order.push_back(key.get<std::string>());
  }
}

// Writes a temporary file and renames it over the old one, so readers see a complete old or new
// file. Failure only costs a repeated probe later.
void save_verdicts_locked() {
  std::error_code ec;
  fs::path file = verdict_file();
  if (std::string error; !make_private_dir(file.parent_path(), error)) {
    log::warn("model_check_verdicts_save_failed");
    return;
  }
  fs::path tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = nlohmann::json{{"passed", g_passed_order}}.dump();
  // A short write counts as failure. The fsync comes before the rename so that the new name does
  // not point to data that has not reached the disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (ok) fs::rename(tmp, file, ec);
  if (!ok || ec) {
    log::warn("model_check_verdicts_save_failed");
    fs::remove(tmp, ec);
  }
}

// A 1024-byte file modified at 100 s and 5 ns gives "path:1024:100.5". A missing file gets its own
// marker, so the key changes once it appears.
std::string file_fingerprint(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return p.string() + ":missing";
  return p.string() + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Joins the parts with bars, as in "vad|/m/v.onnx|/m/v.onnx:1024:100.5". Changing this format
// makes stored verdicts stop matching, so the models are probed again.
std::string verdict_key(std::string_view kind, std::string_view what, const std::vector<fs::path>& files) {
  std::string key(kind);
  key += '|';
  key += what;
  for (const auto& f : files) {
    key += '|';
    key += file_fingerprint(f);
  }
  return key;
}

// Trailing line breaks go first, so "loading\nbad model\n" gives "bad model" and not an empty
// string. The result is cut at 300 bytes.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto pos = text.rfind('\n');
  std::string line = pos == std::string::npos ? text : text.substr(pos + 1);
  if (line.size() > 300) line.resize(300);
  return line;
}

// Runs the probe with the given arguments; success or a failure description.
std::expected<void, std::string> run_probe(const std::vector<std::string>& args) {
  fs::path program = probe_program_path();
  if (::access(program.c_str(), X_OK) != 0) {
    log::error("model_probe_missing", {{"path", program}});
    return std::unexpected("model check program not found at " + program.string());
  }
  // A memory file has no reader to wait for, so a talkative child cannot block as it could on a
  // full pipe. Close-on-exec drops this descriptor in the child, while its duplicates at 1 and 2
  // stay open.
  int out_fd = ::memfd_create("murmex-model-probe-output", MFD_CLOEXEC);
  if (out_fd < 0) return std::unexpected("cannot capture model check output: " + std::string(std::strerror(errno)));

  std::vector<std::string> argv_store = {program.string()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only after argv_store is complete, since growing the vector would move the
  // strings.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not used here.
  if (rc != 0) {
    ::close(out_fd);
    return std::unexpected("cannot start model check: " + std::string(std::strerror(rc)));
  }

  auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  int status = 0;
  bool timed_out = false;
  for (;;) {
    // Returns 0 while the child is still running; that case and an interrupted call both fall
    // through to the deadline test and the 10 ms sleep.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    // After the kill, the blocking wait collects the child so that no zombie is left behind.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The child's descriptors share this file offset, which now stands at the end of its output;
  // without the seek the read would find nothing.
  std::string output;
  ::lseek(out_fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(out_fd, buf, sizeof buf)) > 0;) {
    output.append(buf, static_cast<size_t>(n));
    // Keeps only the last 64 KiB, which is enough because just the final line is reported.
    if (output.size() > 65536) output.erase(0, output.size() - 65536);
  }
  ::close(out_fd);

  if (!timed_out && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // The order matters: a timed-out child was also killed by a signal, but is reported as a
  // timeout.
  std::string why = timed_out                 ? std::string("timed out")
                    : status < 0              ? std::string("wait failed")
                    : WIFSIGNALED(status)     ? "killed by signal " + std::to_string(WTERMSIG(status))
                                              : "exit status " + std::to_string(WEXITSTATUS(status));
  std::string detail = last_line(output);
  if (!detail.empty()) why += ": " + detail;
  return std::unexpected(why);
}

// Two callers with the same new key may both probe, since the lock is dropped in between; the
// second insert then has no effect.
std::expected<void, std::string> check_cached(const std::string& key, const std::vector<std::string>& args,
                                              std::string_view what) {
  {
    std::lock_guard lock(g_verdict_mutex);
    load_verdicts_locked();
    if (g_passed.contains(key)) return {};
  }
  auto started = std::chrono::steady_clock::now();
  auto result = run_probe(args);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (result) {
    log::info("model_check_passed", {{"model", what}, {"elapsed_ms", static_cast<uint64_t>(ms.count())}});
    std::lock_guard lock(g_verdict_mutex);
    if (g_passed.emplace(key, true).second) {
      g_passed_order.push_back(key);
      // The 65th pass pushes out the oldest key from both containers, and that model is probed
      // again when next needed.
      while (g_passed_order.size() > kMaxRememberedVerdicts) {
        g_passed.erase(g_passed_order.front());
        g_passed_order.erase(g_passed_order.begin());
      }
      save_verdicts_locked();
    }
  } else {
    log::warn("model_check_failed", {{"model", what}, {"error", result.error()}});
  }
  return result;
}

// A short, non-silent test signal: 1 s of a quiet 440 Hz tone.
std::vector<float> probe_signal() {
  std::vector<float> s(16000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = 0.1f * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0);
  return s;
}

}  // namespace

// Looks beside the running executable: /opt/app/bin/murmex leads to
// /opt/app/bin/murmex-model-probe. If the link cannot be read, the bare name is returned.
fs::path probe_program_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path(kProbeName);
  return self.parent_path() / kProbeName;
}

std::expected<void, std::string> check_offline_model(const RecognizerSpec& spec) {
  // The same text serves as key part and as probe argument, so a change to any setting in it leads
  // to a new probe.
  std::string json = spec.to_json();
  return check_cached(verdict_key("offline", json, spec.model_files()), {"offline", json}, spec.model_name);
}

std::expected<void, std::string> check_vad_model(const fs::path& model) {
  return check_cached(verdict_key("vad", model.string(), {model}), {"vad", model.string()}, model.string());
}

void forget_model_checks() {
  std::lock_guard lock(g_verdict_mutex);
  g_passed.clear();
  g_passed_order.clear();
  // Makes the next check look at the file again, which by then has been removed.
  g_loaded_from.reset();
  std::error_code ec;
  fs::remove(verdict_file(), ec);
}

// Exit codes: 0 for a pass, 2 when the library refuses the model, 3 for a wrong library version,
// 64 for bad arguments. A crash reaches the parent as a signal.
int run_probe_main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s offline <spec json> | vad <model path>\n", argc > 0 ? argv[0] : kProbeName);
    return 64;
  }
  if (auto v = check_library_version(); !v) {
    std::fprintf(stderr, "%s\n", v.error().c_str());
    return 3;
  }
  std::string kind = argv[1];
  if (kind == "offline") {
    auto spec = RecognizerSpec::from_json(argv[2]);
    if (!spec) {
      std::fprintf(stderr, "%s\n", spec.error().c_str());
      return 64;
    }
    auto config = make_config(*spec);
    const SherpaOnnxOfflineRecognizer* recognizer = SherpaOnnxCreateOfflineRecognizer(&config);
    if (!recognizer) {
      std::fprintf(stderr, "recognizer creation failed\n");
      return 2;
    }
    // Loading alone does not run the network, so a short decode follows to bring out failures that
    // appear only then.
    auto signal = probe_signal();
    std::string text = decode_samples(recognizer, signal);
    SherpaOnnxDestroyOfflineRecognizer(recognizer);
    std::printf("ok %zu\n", text.size());
    return 0;
  }
  if (kind == "vad") {
    std::string path = argv[2];
    SherpaOnnxVadModelConfig config;
    // Clears the members not set below, including the whole ten_vad part.
    std::memset(&config, 0, sizeof config);
    config.silero_vad.model = path.c_str();
    config.silero_vad.threshold = 0.5f;
    config.silero_vad.min_silence_duration = 0.5f;
    config.silero_vad.min_speech_duration = 0.25f;
    config.silero_vad.window_size = 512;
    config.silero_vad.max_speech_duration = 20.0f;
    config.sample_rate = 16000;
    config.num_threads = 1;
    config.provider = "cpu";
    const SherpaOnnxVoiceActivityDetector* vad = SherpaOnnxCreateVoiceActivityDetector(&config, 30.0f);
    if (!vad) {
      std::fprintf(stderr, "voice activity detector creation failed\n");
      return 2;
    }
    auto signal = probe_signal();
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, signal.data(), static_cast<int32_t>(signal.size()));
    // Flushing before the drain loop queues any speech still open when the tone ends, so that path
    // is exercised too.
    SherpaOnnxVoiceActivityDetectorFlush(vad);
    while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) SherpaOnnxVoiceActivityDetectorPop(vad);
    SherpaOnnxDestroyVoiceActivityDetector(vad);
    std::printf("ok\n");
    return 0;
  }
  std::fprintf(stderr, "unknown check kind: %s\n", kind.c_str());
  return 64;
}

}  // namespace murmex::sherpa
