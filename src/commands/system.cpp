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

// The last `want` lines of a file, read backwards from its end in blocks so
// that the cost follows the lines asked for, not the file's size. Lines end
// at '\n' (a '\r' before it is dropped); a final '\n' starts no empty line.
// Nothing when the file cannot be read or the lines are not UTF-8.
std::optional<Tail> tail_lines(const fs::path& p, uint64_t want) {
  Tail tail;
  if (want == 0) return tail;
  // Never through a link: its target is not one of our logs.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Only a regular file: a FIFO in the log folder would block.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  constexpr off_t kBlock = 64 * 1024;
  std::vector<std::string> blocks;  // newest first
  off_t pos = st.st_size;
  uint64_t newlines = 0;
  bool failed = false;
  while (pos > 0 && newlines < want) {
    off_t start = pos > kBlock ? pos - kBlock : 0;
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
  const fs::path dir = AppPaths::log_dir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return "";
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (log::is_log_file(it->path())) files.push_back(it->path());
  }
  std::stable_sort(files.begin(), files.end());

  // Newest file first, each read from its end, until enough lines are in.
  std::vector<std::string> parts;  // newest first
  uint64_t have = 0;
  for (auto f = files.rbegin(); f != files.rend() && have < lines; ++f) {
    if (auto tail = tail_lines(*f, lines - have); tail && tail->lines > 0) {
      have += tail->lines;
      parts.push_back(std::move(tail->text));
    }
  }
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
      out.push_back(Json{{"kind", n.kind}, {"path", n.path}, {"detail", n.detail}});
    return out;
  });
}

}  // namespace murmex::commands
