/*
 * Builds model directories for tests by running a Python generator and keeps the results in a
 * test-models folder next to the binary directory. Each directory name carries the variant and a
 * hash of the generator script, so an edited script leads to a new directory and an unchanged one
 * is reused by later test processes. The directory accessors hold their path for the life of the
 * process, and installing a model only links its files into the caller's folder.
 */
#include "support/sensevoice_model.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"

extern char** environ;

namespace murmex::test {

namespace fs = std::filesystem;

namespace {

fs::path script_path() { return fs::path(MURMEX_TEST_DATA_DIR).parent_path() / "support" / "gen_sensevoice_model.py"; }

std::string script_hash() {
  std::ifstream in(script_path(), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::to_string(std::hash<std::string>{}(s.str()));
}

// Takes the arguments by value: argv needs writable, null-terminated strings, and these copies
// stay alive until the child has ended.
void run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot run " + args[0]);
  if (exit_code_within(pid, std::chrono::minutes(5)) != 0) throw std::runtime_error("model generator failed");
}

// Generates into a private directory and renames it into place, so parallel
// test processes never see a half-written model.
fs::path generate(const std::string& variant, const std::vector<std::string>& extra) {
  fs::path root = fs::path(MURMEX_BIN_DIR).parent_path() / "test-models";
  fs::path final_dir = root / ("sensevoice-" + variant + "-" + script_hash());
  if (fs::exists(final_dir / "tokens.txt")) return final_dir;
  fs::create_directories(root);
  fs::path tmp = root / (".tmp-" + variant + "-" + std::to_string(getpid()));
  fs::remove_all(tmp);
  std::vector<std::string> args = {"/usr/bin/python3", script_path().string(), tmp.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  run(args);
  std::error_code ec;
  // A directory cannot be renamed onto one that has content, so the slower of two processes gets
  // an error in ec, not an exception. The check below then accepts the winner's model or reports a
  // real failure.
  fs::rename(tmp, final_dir, ec);
  if (ec) fs::remove_all(tmp);  // another process won the race
  if (!fs::exists(final_dir / "tokens.txt")) throw std::runtime_error("model generation left no model");
  return final_dir;
}

}  // namespace

const fs::path& tiny_sensevoice_dir() {
  // Generated on first use; if generate() throws, the static stays uninitialized and the next call
  // tries again.
  static const fs::path dir = generate("tiny", {});
  return dir;
}

const fs::path& full_size_sensevoice_dir() {
  static const fs::path dir = generate("full", {"--pad-to", "191260262"});
  return dir;
}

void install_sensevoice(const fs::path& models_dir, bool full_size) {
  // Engines load only after the out-of-process model check.
  if (!fs::exists(fs::path(MURMEX_BIN_DIR) / "murmex-model-probe"))
    throw std::runtime_error("murmex-model-probe is not built: build it (ninja murmex-model-probe) before the tests");
  const fs::path& src = full_size ? full_size_sensevoice_dir() : tiny_sensevoice_dir();
  fs::path dst = models_dir / "sense-voice-small";
  fs::create_directories(dst);
  for (const char* name : {"model.int8.onnx", "tokens.txt"}) {
    // create_symlink fails on a name that exists. Removing a link leaves its target alone, so the
    // shared model survives.
    fs::remove(dst / name);
    fs::create_symlink(src / name, dst / name);
  }
}

}  // namespace murmex::test
