#include "commands/system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/recorder.h"
#include "commands/registry.h"
#include "framework/plugins.h"
#include "state/app_state.h"
#include "logging/log.h"
#include "utils/paths.h"
#include "utils/runtime.h"
#include "utils/startup_notices.h"

namespace murmex::commands::system {

namespace fs = std::filesystem;

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Log text is nearly all ASCII: 32 bytes at a time while it is.
    if (i + 32 <= s.size()) {
      uint64_t w[4];
      std::memcpy(w, s.data() + i, sizeof w);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) == 0) {
        i += 32;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// The last lines of a file as one text: lines joined by '\n', no final
// '\n', and how many lines that is.
struct Tail {
  std::string text;
  uint64_t lines = 0;
};

// What the tail reads in all, over every file: a log whose lines never end
// (or a file of NULs at a log's name) costs no more than this.
constexpr uint64_t kMaxTailBytes = 4 << 20;
// And the lines one answer holds: a log of empty lines would otherwise make
// an answer of millions of line breaks (twice that once sent as JSON).
constexpr uint64_t kMaxTailLines = 100'000;

// The last `want` lines of the file `name` in the folder `dir_fd`, read
// backwards from its end in blocks so that the cost follows the lines asked
// for, not the file's size, and never more than `budget` bytes (taken from
// it). Lines end at '\n' (a '\r' before it is dropped); a final '\n' starts
// no empty line; a line cut by the budget is left out. Nothing when the file
// is not a log of ours, cannot be read or the lines are not UTF-8.
std::optional<Tail> tail_lines(int dir_fd, const std::string& name, uint64_t want, uint64_t& budget) {
  Tail tail;
  if (want == 0) return tail;
  // Never through a link: its target is not one of our logs.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Only a log of ours (a FIFO would block; a hard link is another file).
  if (::fstat(fd, &st) != 0 || !log::is_own_log_file(st)) {
    ::close(fd);
    return std::nullopt;
  }
  constexpr off_t kBlock = 64 * 1024;
  std::vector<std::string> blocks;  // newest first
  off_t pos = st.st_size;
  uint64_t newlines = 0;
  bool failed = false;
  while (pos > 0 && newlines < want && budget > 0) {
    off_t start = pos - std::min<off_t>({pos, kBlock, static_cast<off_t>(budget)});
    budget -= static_cast<uint64_t>(pos - start);
    std::string block(static_cast<size_t>(pos - start), '\0');
    size_t got = 0;
    while (got < block.size()) {
      ssize_t n = ::pread(fd, block.data() + got, block.size() - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != block.size()) {
      failed = true;
      break;
    }
    // The file's final '\n' ends its last line and is not counted.
    size_t end = block.size();
    if (pos == st.st_size && end > 0 && block[end - 1] == '\n') --end;
    while (end > 0) {
      const void* nl = ::memrchr(block.data(), '\n', end);
      if (!nl) break;
      end = static_cast<size_t>(static_cast<const char*>(nl) - block.data());
      if (++newlines == want) {
        block.erase(0, end + 1);
        break;
      }
    }
    blocks.push_back(std::move(block));
    pos = start;
  }
  ::close(fd);
  if (failed) return std::nullopt;
  std::string& text = tail.text;
  if (blocks.size() == 1) {
    text = std::move(blocks.front());
  } else {
    size_t total = 0;
    for (const auto& b : blocks) total += b.size();
    text.reserve(total);
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) text += *b;
  }
  if (newlines < want && pos > 0) {
    // The budget ran out inside a line: only the whole lines after it count.
    if (newlines == 0) return Tail{};
    text.erase(0, text.find('\n') + 1);
    --newlines;
  }
  if (!valid_utf8(text)) return std::nullopt;
  if (text.empty()) return tail;
  if (text.find('\r') != std::string::npos) {
    size_t out = 0;
    for (size_t i = 0; i < text.size(); ++i)
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) text[out++] = text[i];
    text.resize(out);
  }
  // The line ends counted above (not the file's final one) separate the lines.
  tail.lines = newlines == want ? want : newlines + 1;
  if (text.back() == '\n') text.pop_back();
  return tail;
}

}  // namespace

std::vector<std::string> get_audio_devices(AppState& state) {
  std::vector<std::string> devices{"default"};
  std::shared_ptr<AudioRecorder> recorder;
  {
    std::lock_guard lock(state.recorder_mutex);
    recorder = state.recorder;
  }
  if (recorder)
    for (auto& name : recorder->get_devices()) devices.push_back(std::move(name));
  return devices;
}

std::string get_log_content(uint64_t lines) {
  lines = std::min(lines, kMaxTailLines);
  const fs::path dir = AppPaths::log_dir();
  // Only a folder of ours: a link at its name leads to someone else's files.
  int dir_fd = log::open_own_log_dir(dir);
  if (dir_fd < 0) return "";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<std::string> files;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (log::is_log_file(it->path())) files.push_back(it->path().filename().string());
  std::stable_sort(files.begin(), files.end());

  // Newest file first, each read from its end, until enough lines are in.
  std::vector<std::string> parts;  // newest first
  uint64_t have = 0;
  uint64_t budget = kMaxTailBytes;
  for (auto f = files.rbegin(); f != files.rend() && have < lines && budget > 0; ++f) {
    if (auto tail = tail_lines(dir_fd, *f, lines - have, budget); tail && tail->lines > 0) {
      have += tail->lines;
      parts.push_back(std::move(tail->text));
    }
  }
  ::close(dir_fd);
  std::string out;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (part != parts.rbegin()) out += '\n';
    out += *part;
  }
  return out;
}

std::expected<void, std::string> open_log_folder() {
  const fs::path dir = AppPaths::log_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto r = fw::ShellPlugin::open(dir.string());
  if (!r) log::warn("open_log_folder_failed", {{"error", r.error()}});
  return r;
}

std::string get_platform() { return "linux"; }

}  // namespace murmex::commands::system

namespace murmex::commands {

void register_system_commands() {
  register_inline("get_audio_devices", {}, [](AppState& state, const Args&) -> Result {
    return Json(system::get_audio_devices(state));
  });
  register_stateless("get_log_content", {{"lines", ArgType::U64}}, [](const Args& a) -> Result {
    return Json(system::get_log_content(a.u64("lines")));
  });
  // Waiting for the file browser to start must not hold the caller.
  register_command(Command{
      .name = "open_log_folder",
      .args = {},
      .mode = Mode::Async,
      .inline_handler = {},
      .async_handler = [](std::shared_ptr<AppState>, Args) -> boost::asio::awaitable<Result> {
        auto work = [] { return system::open_log_folder(); };
        auto r = co_await rt::spawn_blocking(std::move(work));
        if (!r) co_return std::unexpected(r.error());
        co_return Json(nullptr);
      },
      .uses_state = false});
  register_stateless("get_platform", {}, [](const Args&) -> Result { return Json(system::get_platform()); });
  register_stateless("get_startup_notices", {}, [](const Args&) -> Result {
    Json out = Json::array();
    for (const auto& n : startup_notices::all())
      out.push_back(Json{{"kind", n.kind}, {"path", n.path}, {"detail", n.detail}, {"stand_in", n.stand_in}});
    return out;
  });
}

}  // namespace murmex::commands
