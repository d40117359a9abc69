/*
 * Sets up a fake llama-server and its model files for tests. The script object writes a JSON file,
 * whose path child processes inherit through the environment, and reads back the launch and
 * request logs named in it. The server can be started directly on a reserved port, in which case
 * construction returns only once it answers. Further helpers create model files with completion
 * markers and check whether a process still runs.
 */
#include "support/llama_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "polish_engine/http.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "utils/download_marker.h"

namespace murmex::test {

namespace fs = std::filesystem;

std::string stand_in_path() { return MURMEX_BIN_DIR "/llama-stand-in"; }

uint16_t free_port() {
  uint16_t port = 0;
  // Kept bound (never listening) until the process ends, so that no other
  // test's server picks it meanwhile; the stand-in joins it through
  // SO_REUSEPORT. Connecting meanwhile is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Must be set before bind, on this socket and on the one that joins it, or the second bind
  // fails.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A return of 0 means that no port could be reserved.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return port;
}

namespace {
// A log that does not exist yet gives an empty list, because the first getline fails. A malformed
// line makes parse throw.
std::vector<nlohmann::json> json_lines(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}
}  // namespace

StandInScript::StandInScript(const fs::path& dir)
    : file_(dir / "stand-in-script.json"), launch_log_(dir / "stand-in-launches.jsonl"), record_(dir / "stand-in-requests.jsonl") {
  set(nlohmann::json::object());
  ::setenv("LLAMA_STAND_IN_SCRIPT", file_.c_str(), 1);
}

// The variable belongs to the whole process, so two of these objects must not overlap: the first
// to go would unset it for the other.
StandInScript::~StandInScript() { ::unsetenv("LLAMA_STAND_IN_SCRIPT"); }

void StandInScript::set(nlohmann::json script) {
  // Both log paths are set after the caller built the script, so they replace any values it gave
  // for these keys.
  script["launch_log"] = launch_log_.string();
  script["record"] = record_.string();
  // Written whole and renamed: the server may read it at any moment.
  write_file(file_.string() + ".tmp", script.dump());
  // Both names are in the same directory, so the rename swaps the file in one step and a reader
  // sees either the old script or the new one.
  fs::rename(file_.string() + ".tmp", file_);
}

std::vector<nlohmann::json> StandInScript::launches() const { return json_lines(launch_log_); }
std::vector<nlohmann::json> StandInScript::requests() const { return json_lines(record_); }

StandInServer::StandInServer(uint16_t port, const std::string& alias) : port_(port) {
  auto child = platform::ChildProcess::spawn(
      stand_in_path(), {"--alias", alias, "--host", "127.0.0.1", "--port", std::to_string(port)});
  if (!child) throw std::runtime_error("cannot start the stand-in: " + child.error());
  child_.emplace(std::move(*child));
  // A spawned child is not listening yet, so early refusals are expected. There are 200 tries with
  // 10 ms between them, which gives it at least 2 s.
  for (int i = 0; i < 200; ++i) {
    auto r = polish_http::get({base_url() + "/models", {}, std::chrono::milliseconds(500), nullptr});
    if (r && r->status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the stand-in did not answer");
}

void install_model_file(const fs::path& path, uint64_t bytes) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  // Growing the empty file sets its size without writing data, so large models cost almost no disk
  // space.
  fs::resize_file(path, bytes);
  // Comes last, since the marker states the size that the file must already have.
  auto r = downloader::write_completion_marker(path, bytes, bytes);
  if (!r) throw std::runtime_error(r.error());
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may itself contain one, so the last one is taken.
  // In "42 (sh) S 1" it is at index 6, and the state letter is two further on, at 8.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace murmex::test
