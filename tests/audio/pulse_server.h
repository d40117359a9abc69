#pragma once
// A private PulseAudio daemon with one null sink, whose monitor is the
// default source: what is played into the sink is what the microphone hears.
// PortAudio reaches it through ALSA's pulse plug-in.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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
    write_file(dir_.path() / "client.conf", "autospawn = no\n");
    pid_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disallow-exit", "--system=false",
                  "--use-pid-file=false", "--log-target=file:" + (dir_.path() / "pulse.log").string(),
                  "--load=module-null-sink sink_name=murmex_null rate=48000 channels=2",
                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
                  "--load=module-always-sink"});
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (run({"pactl", "info"}) == 0) {
        ready_ = run({"pactl", "set-default-source", "murmex_null.monitor"}) == 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~PulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  bool ready() const { return ready_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Plays a file into the null sink and waits until it has been played.
  bool play(const std::filesystem::path& wav) {
    return run({"paplay", "--device=murmex_null", wav.string()}) == 0;
  }

  static pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static int run(const std::vector<std::string>& args) {
    pid_t pid = spawn(args);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace murmex::test
