/*
 * Fetches one file over HTTP with libcurl and puts it in place only when its size checks out. The
 * download coroutine claims the output path, skips a file that is already complete and tries the
 * URLs in order. Each try runs run_attempt on a blocking thread, which calls run_exchange once per
 * redirect hop while libcurl's callbacks feed Transfer, the writer of the ".tmp" file. Size
 * checks, fsync, rename and marker follow in that order, so a marker never precedes its file.
 * Downloads share the mutex-guarded set of active paths.
 */
#include "utils/downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "logging/log.h"
#include "utils/download_config.h"
#include "utils/download_marker.h"
#include "utils/paths.h"
#include "utils/runtime.h"

namespace murmex::downloader {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

DownloadOptions DownloadOptions::create(std::string url, fs::path output_path) {
  DownloadOptions o;
  o.urls.push_back(std::move(url));
  o.output_path = std::move(output_path);
  return o;
}
std::optional<uint64_t> DownloadOptions::size_limit() const {
  // An explicit maximum wins. Otherwise the limit is one and a half times the minimum plus 64 MiB,
  // so a minimum of 100 MiB allows 214 MiB. With neither set there is no limit.
  if (max_size) return max_size;
  if (!min_size) return std::nullopt;
  constexpr uint64_t kMargin = 64ull << 20;
  return *min_size + *min_size / 2 + kMargin;
}

// Appends, so the URLs are tried in the order they were added. Like the other with_ methods it
// consumes the object and returns it, so calls are chained and the result must be kept.
DownloadOptions DownloadOptions::with_fallbacks(std::vector<std::string> more) && {
  for (auto& u : more) urls.push_back(std::move(u));
  return std::move(*this);
}
// Names pair with urls by position. A URL without a name is shown by its origin in the failure
// text.
DownloadOptions DownloadOptions::with_source_names(std::vector<std::string> names) && {
  source_names = std::move(names);
  return std::move(*this);
}
DownloadOptions DownloadOptions::with_cancel_flag(CancelFlag flag) && {
  cancel_flag = std::move(flag);
  return std::move(*this);
}
DownloadOptions DownloadOptions::with_progress_callback(ProgressCallback callback) && {
  progress_callback = std::move(callback);
  return std::move(*this);
}
DownloadOptions DownloadOptions::with_model_name(std::string name) && {
  model_name = std::move(name);
  return std::move(*this);
}

namespace {

// Returns empty text when there is no "://", which redirect_allowed then refuses. Schemes ignore
// case, hence the lower-casing.
std::string scheme_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string s(url.substr(0, sep));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// scheme://authority of a URL, the whole text when it has none.
std::string origin_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  auto end = url.find_first_of("/?#", sep + 3);
  return std::string(url.substr(0, end));
}

// HTTP/2 replies carry no reason phrase, so the text is looked up from the code instead of being
// read from the reply.
std::string reason_phrase(long code) {
  switch (code) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

std::string sys_error(int err) { return std::system_category().message(err); }
// No space left, quota reached or file size limit hit: a failure on this side that another source
// would meet again, so it makes the attempt final.
bool disk_full(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }
std::string mb(uint64_t bytes) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}
std::string speed(uint64_t bytes, double secs) {
  char buf[32];
  // Below one second the speed is given as 0.00, which avoids dividing by zero or by a very small
  // time.
  snprintf(buf, sizeof buf, "%.2f", secs < 1.0 ? 0.0 : static_cast<double>(bytes) / 1048576.0 / secs);
  return buf;
}
std::string too_large(uint64_t limit) {
  return "Download too large: more than " + std::to_string(limit) + " bytes, far above the expected size";
}
// A null flag means the download cannot be cancelled. Relaxed order is enough because the flag
// guards no other data.
bool cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

// ---- one writer per output path ----
std::mutex g_paths_mutex;
// Callers must hold g_paths_mutex. The set is never destroyed, so a slot released while the
// program shuts down still finds it.
std::set<fs::path>& active_paths() {
  static auto* paths = new std::set<fs::path>;
  return *paths;
}
// Gives back a path that the caller has already put into active_paths; the constructor does not
// insert it. Whichever way the coroutine ends, the destructor frees the path for the next waiter.
// A copy would erase the entry twice and could free a path that someone else had claimed by then.
class DownloadSlot {
 public:
  explicit DownloadSlot(fs::path p) : path_(std::move(p)) {}
  ~DownloadSlot() {
    std::lock_guard lock(g_paths_mutex);
    active_paths().erase(path_);
  }
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;

 private:
  fs::path path_;
};

// ---- one attempt (blocking, on the blocking pool) ----
struct AttemptResult {
  std::expected<DownloadResult, std::string> value;
  bool final = false;  // no other URL can help (disk full)
};

// State of one attempt, carried across its redirect hops and reached by the libcurl callbacks
// through their user pointer. fail holds a failure decided by this code, while libcurl errors and
// stalls come back from run_exchange. No destructor closes fd, so each way out after the temp file
// is opened must close it, on failure through delete_tmp.
struct Transfer {
  const DownloadOptions* opts;
  std::string url;
  std::string filename;
  fs::path tmp;
  CURL* easy = nullptr;
  int fd = -1;
  bool started = false;  // a 2xx response arrived and the temp file is open
  bool cut_short = false;  // the connection ended before the body did
  bool redirect = false;
  uint64_t redirect_body = 0;
  uint64_t downloaded = 0;
  // 0 stands for a length the server did not announce.
  uint64_t total = 0;
  uint32_t last_step = 0;
  Clock::time_point start;
  // Moved on by header lines as well as body data; the stall check measures from here.
  Clock::time_point last_byte;
  std::optional<std::string> fail;
  bool fail_final = false;

  // Also works after fd has been closed and set to -1, as when the final rename fails.
  void delete_tmp() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    std::error_code ec;
    fs::remove(tmp, ec);
    if (ec) log::debug("temp_file_cleanup_failed", {{"error", ec.message()}, {"path", tmp}});
  }

  // First sight of the final response: check the status, open the temp file.
  bool on_response() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    // A redirect is no failure at this point: no file is opened, the body is discarded and
    // run_exchange looks up the next address.
    if (code >= 300 && code < 400) {
      redirect = true;
      return true;
    }
    if (code < 200 || code > 299) {
      std::string status = std::to_string(code) + " " + reason_phrase(code);
      log::warn("download_failed_http_error", {{"url", url}, {"status", status}, {"status_code", code}});
      fail = "Download failed with status: " + status;
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl reports -1 when the length is unknown. That and a true length of 0 both become 0,
    // which turns off the exact length check.
    total = length > 0 ? static_cast<uint64_t>(length) : 0;
    log::info("download_response_received",
              {{"url", url}, {"filename", filename}, {"total_bytes", total}, {"total_mb", mb(total)}});
    // Refuses an oversized announcement before a temp file is created.
    if (auto limit = opts->size_limit(); limit && total > *limit) {
      log::warn("download_too_large", {{"filename", filename}, {"announced_bytes", total}, {"limit_bytes", *limit}});
      fail = too_large(*limit);
      return false;
    }
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      // errno is copied first because the logging call may change it.
      int err = errno;
      log::error("temp_file_creation_failed", {{"tmp_path", tmp}, {"error", sys_error(err)}});
      fail = "Failed to create temp file: " + sys_error(err);
      return false;
    }
    started = true;
    return true;
  }

  // Returning less than size tells libcurl to abort the transfer, so each return of 0 below ends
  // it, in most cases with fail giving the reason.
  size_t on_body(const char* data, size_t size) {
    last_byte = Clock::now();
    // The status is examined when the first body bytes arrive, once per response. A reply without
    // a body never gets here, so run_exchange makes the same call for it at the end.
    if (!started && !redirect && !on_response()) return 0;
    if (redirect) {
      redirect_body += size;
      // Up to 65536 bytes of a redirect's own page are thrown away. Beyond that libcurl stops with
      // an error, and the redirect is not followed.
      return redirect_body > 65536 ? 0 : size;
    }
    if (cancelled(opts->cancel_flag)) {
      log::info("download_cancelled_by_user", {{"filename", filename}, {"downloaded_mb", mb(downloaded)}});
      fail = std::string(kCancelled);
      return 0;
    }
    // Tested before the write, so the temp file never grows past the limit even when no length was
    // announced.
    if (auto limit = opts->size_limit(); limit && downloaded + size > *limit) {
      log::warn("download_too_large", {{"filename", filename}, {"downloaded_bytes", downloaded}, {"limit_bytes", *limit}});
      fail = too_large(*limit);
      return 0;
    }
    // write may take only part of the block, so the rest is offered again until all of it is
    // stored.
    for (size_t done = 0; done < size;) {
      auto n = ::write(fd, data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        log::error("download_write_error", {{"tmp_path", tmp}, {"error", sys_error(err)}});
        fail = "Write error: " + sys_error(err);
        fail_final = disk_full(err);
        return 0;
      }
      done += static_cast<size_t>(n);
    }
    downloaded += size;
    if (opts->progress_callback && *opts->progress_callback) (*opts->progress_callback)(downloaded, total);
    if (total != 0) {
      auto percent = static_cast<uint32_t>(static_cast<double>(downloaded) * 100.0 / static_cast<double>(total));
      // Logs about once per ten percent. With last_step at 10, a jump to 37 is logged and sets
      // last_step to 30, so the next line comes at 40 or more.
      if (percent >= last_step + 10) {
        last_step = percent / 10 * 10;
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        log::info("download_progress", {{"filename", filename},
                                        {"progress_percent", percent},
                                        {"downloaded_mb", mb(downloaded)},
                                        {"total_mb", mb(total)},
                                        {"elapsed_secs", static_cast<uint64_t>(secs)},
                                        {"speed_mbps", speed(downloaded, secs)}});
      }
    }
    return size;
  }
};

size_t write_cb(char* data, size_t size, size_t nmemb, void* user) {
  return static_cast<Transfer*>(user)->on_body(data, size * nmemb);
}
// Headers count as a sign of life for the stall check. The full size must be returned or libcurl
// would abort.
size_t header_cb(char*, size_t size, size_t nmemb, void* user) {
  static_cast<Transfer*>(user)->last_byte = Clock::now();
  return size * nmemb;
}

void curl_init_once() {
  static std::once_flag once;
  // Attempts can run on several threads at once, and the global set-up must happen a single time
  // before the first handle is made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs one HTTP exchange into t; returns the libcurl error text when the
// transfer itself failed (t.fail covers everything decided by us).
std::optional<std::string> run_exchange(Transfer& t, const std::string& url) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = curl_easy_init();
  // The multi interface returns control between waits, so cancellation and stalls are noticed even
  // while no data arrives; a plain curl_easy_perform would block until the transfer ended.
  CURLM* m = curl_multi_init();
  t.easy = e;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl must not follow redirects itself, because run_attempt has to pass each hop through
  // redirect_allowed first.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which is unsuitable in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "murmex");
  curl_multi_add_handle(m, e);

  std::optional<std::string> error;
  int running = 1;
  t.last_byte = Clock::now();
  while (true) {
    curl_multi_perform(m, &running);
    // The callbacks run inside curl_multi_perform, so a failure they recorded is visible here at
    // once. running reaches 0 whether the transfer went well or badly; the message loop below
    // tells which.
    if (!running || t.fail) break;
    if (cancelled(t.opts->cancel_flag)) {
      if (t.started)
        log::info("download_cancelled_by_user", {{"filename", t.filename}, {"downloaded_mb", mb(t.downloaded)}});
      t.fail = std::string(kCancelled);
      break;
    }
    // Also covers the time spent connecting, since last_byte starts at the beginning of the
    // exchange. A limit of 30000 ms reads "30 s", one of 1500 reads "1500 ms".
    if (Clock::now() - t.last_byte > t.opts->stall_limit) {
      auto ms = t.opts->stall_limit.count();
      error = "no data received for " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
      break;
    }
    // Sleeps until there is network activity, for 100 ms at the longest, which bounds how late a
    // cancellation is seen.
    curl_multi_poll(m, nullptr, 0, 100, nullptr);
  }
  if (!error && !t.fail) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg != CURLMSG_DONE || msg->data.result == CURLE_OK) continue;
      // An early end (short of the announced length, or a chunked body
      // without its last chunk) fails below with the byte counts.
      if (msg->data.result == CURLE_PARTIAL_FILE && t.started)
        t.cut_short = true;
      else
        error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(msg->data.result));
    }
    // For a reply without a body this checks the status and, on success, creates the empty temp
    // file.
    if (!error && !t.started && !t.redirect) t.on_response();
  }
  if (t.redirect && !t.fail && !error) {
    const char* next = nullptr;
    // The address is already absolute. Its text belongs to the handle, so it is copied into t.url
    // before the clean-up. A 3xx without a target, such as 304, gives null and becomes an ordinary
    // status failure.
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
    if (next) t.url = next;
    else {
      long code = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      t.redirect = false;
      t.fail = "Download failed with status: " + std::to_string(code) + " " + reason_phrase(code);
    }
  }
  // The easy handle has to leave the multi handle before either is freed.
  curl_multi_remove_handle(m, e);
  curl_multi_cleanup(m);
  curl_easy_cleanup(e);
  t.easy = nullptr;
  return error;
}

AttemptResult run_attempt(const DownloadOptions& opts, const std::string& url) {
  Transfer t;
  t.opts = &opts;
  t.start = Clock::now();
  const fs::path& out = opts.output_path;
  t.filename = out.has_filename() ? out.filename().string() : "unknown";
  auto fail = [](std::string text, bool final = false) {
    return AttemptResult{std::unexpected(std::move(text)), final};
  };

  fs::path parent = out.parent_path();
  if (!parent.empty()) {
    if (std::string error; !make_private_dir(parent, error)) {
      log::error("download_directory_creation_failed", {{"path", parent}, {"error", error}});
      return fail("Failed to create directory: " + error);
    }
  } else {
    return fail("Invalid output path: no parent directory");
  }
  t.tmp = parent / (t.filename + ".tmp");
  // symlink_status also sees a dangling link, which a plain exists would miss. Removing it as a
  // link keeps the later open from writing through it.
  if (std::error_code ec; fs::exists(fs::symlink_status(t.tmp, ec))) {
    log::info("temp_file_removing", {{"tmp_path", t.tmp}});
    fs::remove(t.tmp, ec);
    if (ec) log::debug("temp_file_removal_failed", {{"error", ec.message()}, {"path", t.tmp}});
  }
  // The old marker goes before any data arrives. If it stayed and the process stopped just after
  // the rename, it would describe the previous file.
  if (auto marker = completion_marker_path(out)) remove_file_if_exists(*marker, "completion_marker_removal_failed");

  curl_init_once();
  t.url = url;
  std::optional<std::string> error;
  for (int hop = 0;; ++hop) {
    std::string current = t.url;
    t.redirect = false;
    t.redirect_body = 0;
    error = run_exchange(t, current);
    if (error || t.fail || !t.redirect) break;
    // hop 0 is the first request, so kMaxRedirects redirects are followed and the next one ends
    // the attempt.
    if (hop >= kMaxRedirects) {
      error = "too many redirects";
      break;
    }
    if (!redirect_allowed(current, t.url)) {
      log::warn("download_redirect_refused", {{"from_scheme", scheme_of(current)}, {"to_scheme", scheme_of(t.url)}});
      error = scheme_of(t.url) == "http" && scheme_of(current) == "http"
                  ? std::string("redirect to plain http off this machine refused")
                  : "redirect from " + scheme_of(current) + " to " + scheme_of(t.url) + " refused";
      break;
    }
  }
  // error and fail are not both set here, so this overwrites no earlier reason. The wording shows
  // whether the temp file had been opened yet.
  if (error) {
    if (t.started) {
      log::warn("download_stream_error", {{"url", url}, {"downloaded_bytes", t.downloaded}, {"error", *error}});
      t.fail = "Download error: " + *error;
    } else {
      log::warn("download_request_failed", {{"url", url}, {"error", *error}});
      t.fail = "Download request failed: " + *error;
    }
  }
  if (t.fail) {
    if (t.started || t.fd >= 0) t.delete_tmp();
    return fail(*t.fail, t.fail_final);
  }

  // Without an announced length, the early close is the only sign that the body is incomplete.
  // With one, the comparison below reports both counts.
  if (t.cut_short && t.total == 0) {
    log::warn("download_incomplete_connection_closed", {{"filename", t.filename}, {"downloaded_bytes", t.downloaded}});
    t.delete_tmp();
    return fail("Download incomplete: the connection closed after " + std::to_string(t.downloaded) +
                " bytes, before the end of the body");
  }
  if ((t.total != 0 || t.cut_short) && t.downloaded != t.total) {
    log::warn("download_incomplete_content_length",
              {{"filename", t.filename}, {"downloaded_bytes", t.downloaded}, {"expected_bytes", t.total}});
    t.delete_tmp();
    return fail("Download incomplete: expected " + std::to_string(t.total) + " bytes, got " +
                std::to_string(t.downloaded) + " bytes");
  }
  if (t.total == 0 && opts.nominal_size) {
    // Whole MiB in the catalogue: allow that rounding and a little more.
    const uint64_t nominal = *opts.nominal_size, margin = nominal / 100 + (1ull << 20);
    // For 500 MiB the margin is 5 MiB plus 1 MiB, so 494 to 506 MiB pass. The margin is added on
    // the left rather than subtracted on the right, where a small nominal size would wrap below
    // zero.
    if (t.downloaded + margin < nominal || t.downloaded > nominal + margin) {
      log::warn("download_size_differs_from_catalogue",
                {{"filename", t.filename}, {"downloaded_bytes", t.downloaded}, {"nominal_bytes", nominal}});
      t.delete_tmp();
      return fail("Download incomplete: the server announced no length and sent " + std::to_string(t.downloaded) +
                  " bytes, but the file has about " + std::to_string(nominal) + " bytes");
    }
  }
  // Applies even when the announced length was met, which catches a short page sent with status
  // 200 in place of the file.
  if (opts.min_size && t.downloaded < *opts.min_size) {
    log::warn("download_incomplete_minimum_size",
              {{"filename", t.filename}, {"downloaded_bytes", t.downloaded}, {"minimum_bytes", *opts.min_size}});
    t.delete_tmp();
    return fail("Download incomplete: expected at least " + std::to_string(*opts.min_size) + " bytes, got " +
                std::to_string(t.downloaded) + " bytes");
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file with missing contents.
  if (::fsync(t.fd) != 0) {
    int err = errno;
    log::error("download_sync_failed", {{"tmp_path", t.tmp}, {"error", sys_error(err)}});
    t.delete_tmp();
    return fail("Failed to sync temp file: " + sys_error(err), disk_full(err));
  }
  ::close(t.fd);
  t.fd = -1;
  // The temp file lies in the same folder, so the rename replaces the target in one step and
  // readers see either the old file or the new one.
  if (std::error_code ec; fs::rename(t.tmp, out, ec), ec) {
    log::error("download_finalize_failed", {{"tmp_path", t.tmp}, {"output_path", out}, {"error", ec.message()}});
    t.delete_tmp();
    return fail("Failed to finalize file: " + ec.message(), disk_full(ec.value()));
  }
  // A marker that cannot be written is only logged; the file is already in place and the attempt
  // still succeeds.
  auto marker = write_completion_marker(out, t.downloaded, t.total ? std::optional<uint64_t>(t.total) : std::nullopt);
  if (!marker) {
    log::warn("download_completion_marker_write_failed",
              {{"filename", t.filename}, {"output_path", out}, {"error", marker.error()}});
  }
  auto elapsed = Clock::now() - t.start;
  double secs = std::chrono::duration<double>(elapsed).count();
  log::info("download_completed_successfully",
            {{"filename", t.filename},
             {"total_bytes", t.downloaded},
             {"total_mb", mb(t.downloaded)},
             {"elapsed_secs", static_cast<uint64_t>(secs)},
             {"elapsed_ms", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
             {"avg_speed_mbps", speed(t.downloaded, secs)},
             {"output_path", out}});
  return AttemptResult{DownloadResult{out, t.downloaded}, false};
}

}  // namespace

bool redirect_allowed(std::string_view from, std::string_view to) {
  std::string a = scheme_of(from), b = scheme_of(to);
  if (b == "https") return true;
  // Plain http may be read or altered on the way: loopback only.
  return b == "http" && a == "http" && download_config::acceptable_base_url(origin_of(to));
}

// The options are taken by value so they live in the coroutine frame, where the references used by
// the worker job stay valid across each suspension.
asio::awaitable<std::expected<DownloadResult, std::string>> download(DownloadOptions options) {
  using R = std::expected<DownloadResult, std::string>;
  if (options.urls.empty()) co_return R(std::unexpected("No download URLs provided"));
  if (cancelled(options.cancel_flag)) co_return R(std::unexpected(std::string(kCancelled)));
  const fs::path& out = options.output_path;
  std::string model = options.model_name.value_or("unknown");
  std::string filename = out.has_filename() ? out.filename().string() : "unknown";
  log::info("download_started",
            {{"model", model}, {"filename", filename}, {"output_path", out}, {"source_count", options.urls.size()}});

  auto executor = co_await asio::this_coro::executor;
  bool logged_wait = false;
  while (true) {
    if (cancelled(options.cancel_flag)) co_return R(std::unexpected(std::string(kCancelled)));
    {
      // The lock ends with this block. Held across the co_await below, it would stall other
      // downloads and might be released on a different thread.
      std::lock_guard lock(g_paths_mutex);
      // insert reports true only for the caller that added the path; the others look again every
      // 250 ms until the slot is released.
      if (active_paths().insert(out).second) break;
    }
    if (!logged_wait) {
      log::info("download_waiting_for_active_path", {{"model", model}, {"output_path", out}});
      logged_wait = true;
    }
    asio::steady_timer timer(executor, std::chrono::milliseconds(250));
    co_await timer.async_wait(asio::use_awaitable);
  }
  DownloadSlot slot(out);

  std::error_code ec;
  // Looked at only after the path is claimed, because the download waited for may have just
  // finished this very file. In that case progress is reported once as complete and nothing is
  // fetched.
  if (fs::exists(fs::symlink_status(out, ec))) {
    auto size = fs::file_size(out, ec);
    if (ec) size = 0;
    if (downloaded_file_is_complete(out, options.min_size.has_value(), options.min_size.value_or(0))) {
      if (options.progress_callback && *options.progress_callback) (*options.progress_callback)(size, size);
      log::info("download_skipped-existing_file_after_wait",
                {{"model", model}, {"filename", filename}, {"output_path", out}, {"bytes", size}});
      co_return R(DownloadResult{out, size});
    }
    log::warn("download_existing_file_incomplete-redownloading", {{"model", model},
                                                                 {"filename", filename},
                                                                 {"output_path", out},
                                                                 {"bytes", size},
                                                                 {"minimum_bytes", options.min_size.value_or(0)}});
    remove_download_artifacts(out);
  }

  std::string failures;
  const size_t count = options.urls.size();
  for (size_t i = 0; i < count; ++i) {
    const std::string& url = options.urls[i];
    if (cancelled(options.cancel_flag)) {
      log::info("download_cancelled_before_source", {{"model", model}});
      co_return R(std::unexpected(std::string(kCancelled)));
    }
    log::info("download_source_attempt", {{"model", model}, {"attempt", i + 1}, {"total_sources", count}, {"url", url}});
    // Borrowing options is sound because the coroutine stays suspended, with its frame alive,
    // until the job is done.
    auto job = [&options, url] { return run_attempt(options, url); };
    AttemptResult result = co_await rt::spawn_blocking(std::move(job));
    if (result.value) {
      log::info("download_completed",
                {{"model", model}, {"attempt", i + 1}, {"output_path", out}, {"bytes", result.value->bytes}});
      co_return std::move(result.value);
    }
    // A cancellation is returned as it is, without trying the remaining sources or adding it to
    // the failure text.
    if (result.value.error() == kCancelled) co_return std::move(result.value);
    log::warn("download_source_failed", {{"model", model}, {"attempt", i + 1}, {"url", url}, {"error", result.value.error()}});
    // There is no resuming, so the next source starts with no file, temp file or marker left
    // behind.
    remove_download_artifacts(out);
    const std::string name = i < options.source_names.size() ? options.source_names[i] : origin_of(url);
    failures += (failures.empty() ? "" : "; ") + name + ": " + result.value.error();
    // Another source cannot help with a full disk.
    if (result.final) break;
  }
  log::error("download_all_sources_failed", {{"model", model}, {"attempts", count}, {"errors", failures}});
  co_return R(std::unexpected("All download sources failed. " + failures));
}

}  // namespace murmex::downloader
