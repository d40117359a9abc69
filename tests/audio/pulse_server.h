#pragma once
// A private PulseAudio daemon with one null sink, whose monitor is the
// default source: what is played into the sink is what the microphone hears.
// PortAudio reaches it through ALSA's pulse plug-in.
//
// A null sink left idle renders in 2-second blocks, so a stream that connects
// to its monitor gets its first buffer up to 2 s late, something no sound
// card does. Tests about timing use start_microphone() instead: a source fed
// by a thread that writes in real time, like a device clocked by its own
// hardware, into which say() mixes a sound at a known moment.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <cmath>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/session.h"
#include "support/temp_dir.h"

extern char** environ;

namespace murmex::test {

class PulseServer {
 public:
  PulseServer() {
    auto runtime = dir_.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(dir_.path() / "home");
    socket_ = (runtime / "native").string();
    setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_.path() / "client.conf").c_str(), 1);
    // Daemons starting side by side would share one cookie file in the user's
    // configuration and read it half-written: each server keeps its own.
    setenv("PULSE_COOKIE", (dir_.path() / "cookie").c_str(), 1);
    write_file(dir_.path() / "client.conf", "autospawn = no\n");
    // A loaded test session starts the daemon slowly, and now and then one
    // dies or never answers: such a daemon is replaced, up to three times.
    // Inside the session a daemon that never answers fails the test instead
    // of skipping it.
    const auto limit = std::chrono::seconds(in_test_session() ? 20 : 10);
    for (int attempt = 0; attempt < (in_test_session() ? 3 : 1) && !ready_; ++attempt) {
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disallow-exit", "--system=false",
                    "--use-pid-file=false", "--log-target=file:" + (dir_.path() / "pulse.log").string(),
                    "--load=module-null-sink sink_name=murmex_null rate=48000 channels=2",
                    "--load=module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=" + socket_,
                    "--load=module-always-sink"});
      const auto deadline = std::chrono::steady_clock::now() + limit;
      bool answered = false;
      while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        const int info = run({"pactl", "info"});
        if (info == 0) ready_ = run({"pactl", "set-default-source", "murmex_null.monitor"}) == 0;
        // Ready, or pactl cannot run at all; a daemon that answers before its
        // sink is there is asked again.
        if (ready_ || info == -1) {
          answered = true;
          break;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {  // the daemon ended: start another
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (answered) break;
    }
  }

  ~PulseServer() {
    stop_microphone();
    (void)stop_child(pid_);
  }

  bool ready() const { return ready_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Plays a file into the null sink and waits until it has been played.
  bool play(const std::filesystem::path& wav) {
    return run({"paplay", "--device=murmex_null", wav.string()}) == 0;
  }

  // Makes a real-time microphone (48 kHz stereo, 16-bit) the default source.
  // With `timecode` it hears, instead of silence, a code that names each
  // frame (see frame_of) so a recording tells when each sample was heard.
  bool start_microphone(bool timecode = false) {
    mic_timecode_ = timecode;
    if (!ready_ || mic_fd_ >= 0) return mic_fd_ >= 0;
    auto fifo = (dir_.path() / "mic.fifo").string();
    if (run({"pactl", "load-module", "module-pipe-source", "source_name=murmex_mic", "file=" + fifo,
             "format=s16le", "rate=48000", "channels=2"}) != 0)
      return false;
    mic_fd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (mic_fd_ < 0) return false;
    fcntl(mic_fd_, F_SETPIPE_SZ, 4096);  // a few milliseconds, like a device period
    mic_stop_ = false;
    mic_start_ = std::chrono::steady_clock::now();
    mic_thread_ = std::thread([this] { run_microphone(); });
    return run({"pactl", "set-default-source", "murmex_mic"}) == 0;
  }

  // A stalled microphone sends nothing at all, as a device that stopped
  // clocking: the source is suspended (a pipe left empty would be read as
  // silence) and the feed skips ahead; resumed, it goes on from the present.
  bool stall_microphone(bool stalled) {
    mic_stalled_ = stalled;
    return run({"pactl", "suspend-source", "murmex_mic", stalled ? "1" : "0"}) == 0;
  }

  // Mixes interleaved stereo samples into what the microphone hears, from
  // the next few milliseconds on.
  void say(const std::vector<int16_t>& samples) {
    std::lock_guard lock(mic_mutex_);
    mic_pending_.insert(mic_pending_.end(), samples.begin(), samples.end());
  }

  // How many frames the microphone has handed to the sound server so far.
  // The pipe holds only a few milliseconds, so on a busy machine where the
  // server reads late this falls behind the clock as the server does.
  uint64_t frames_fed() const { return mic_fed_.load(); }

  // The microphone frame a time-coded sample pair names, and when it was heard.
  static std::optional<uint64_t> frame_of(int16_t left, int16_t right) {
    long lo = std::lround((left + 16384) / 16.0), hi = std::lround((right + 16384) / 16.0);
    if (lo < 0 || lo >= 2048 || hi < 0 || hi >= 2048) return std::nullopt;
    return static_cast<uint64_t>(hi) * 2048 + static_cast<uint64_t>(lo);
  }
  uint64_t frame_at(std::chrono::steady_clock::time_point t) const {
    return static_cast<uint64_t>(std::max(0.0, std::chrono::duration<double>(t - mic_start_).count() * 48000));
  }
  std::chrono::steady_clock::time_point heard_at(uint64_t frame) const {
    return mic_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(double(frame) / 48000));
  }

  static pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The daemon and pactl get a home of this server's own, and no session
    // bus: a second daemon on one bus finds its bus name taken and exits.
    std::vector<std::string> env_strings;
    const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
    const std::string home = runtime ? std::filesystem::path(runtime).parent_path().append("home").string() : "";
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
      if (!home.empty() && (v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME="))) continue;
      env_strings.emplace_back(v);
    }
    // Unreachable on purpose; without any address the daemon would start a bus through X11.
    env_strings.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/murmex-test-bus");
    if (!home.empty()) {
      env_strings.push_back("HOME=" + home);
      env_strings.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    }
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static int run(const std::vector<std::string>& args) {
    pid_t pid = spawn(args);
    if (pid < 0) return -1;
    return exit_code_within(pid, std::chrono::seconds(30));
  }

 private:
  void run_microphone() {
    using namespace std::chrono;
    const auto start = mic_start_;
    uint64_t written = 0;  // frames
    std::vector<int16_t> block;
    while (!mic_stop_) {
      // Keep 2 ms ahead of the clock: the source reads what has arrived.
      auto due = static_cast<uint64_t>(duration<double>(steady_clock::now() - start).count() * 48000) + 96;
      if (mic_stalled_) written = due;
      // At most one pipe buffer per write: such writes are all or nothing.
      while (due > written) {
        block.assign(std::min<uint64_t>(due - written, 1024) * 2, 0);
        if (mic_timecode_)
          for (size_t f = 0; f < block.size() / 2; ++f) {
            uint64_t n = written + f;
            block[2 * f] = static_cast<int16_t>(16 * (n % 2048) - 16384);
            block[2 * f + 1] = static_cast<int16_t>(16 * ((n / 2048) % 2048) - 16384);
          }
        std::lock_guard lock(mic_mutex_);
        size_t n = std::min(block.size(), mic_pending_.size());
        std::copy_n(mic_pending_.begin(), n, block.begin());
        if (write(mic_fd_, block.data(), block.size() * sizeof(int16_t)) < 0) break;  // full: the source lags
        mic_pending_.erase(mic_pending_.begin(), mic_pending_.begin() + static_cast<long>(n));
        written += block.size() / 2;
        mic_fed_.store(written);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  void stop_microphone() {
    if (mic_thread_.joinable()) {
      mic_stop_ = true;
      mic_thread_.join();
    }
    if (mic_fd_ >= 0) close(mic_fd_);
    mic_fd_ = -1;
  }

  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
  int mic_fd_ = -1;
  std::thread mic_thread_;
  std::atomic<bool> mic_stop_ = false;
  std::atomic<bool> mic_stalled_ = false;
  std::atomic<uint64_t> mic_fed_ = 0;
  std::mutex mic_mutex_;
  std::vector<int16_t> mic_pending_;
  bool mic_timecode_ = false;
  std::chrono::steady_clock::time_point mic_start_;
};

}  // namespace murmex::test
