#pragma once
// Fetches one file over HTTP(S) into a path: tries each URL in order,
// streams the body into "<name>.tmp" beside the target (memory does not grow
// with the file), checks the size, fsyncs, renames into place and writes the
// completion marker (download_marker.h). Only one download per output path
// runs in the process at a time; a second request for the same path waits
// and then reuses the finished file.
//
// Usage:
//   auto urls = download_config::HuggingFaceSource::create(repo, file).into_source().urls();
//   auto opts = DownloadOptions::create(urls[0], path)
//                   .with_fallbacks({urls.begin() + 1, urls.end()})
//                   .with_cancel_flag(flag)
//                   .with_progress_callback(cb)
//                   .with_model_name("my-model");
//   opts.min_size = 1;
//   auto result = co_await download(std::move(opts));   // error "cancelled" when flag was set
//
// Limits: no byte for `stall_limit` (30 s) fails the attempt and the next URL
// is tried; the cancel flag is noticed within 100 ms even while the server
// sends nothing; at most 10 redirects, never from https to http, plain http
// only to loopback hosts. A body that ends early fails, whether the server announced its
// length or sent it chunked; an announced length must match exactly, and a
// body larger than the limit is stopped. When every source fails, the error
// names each with its own cause. Folders it creates are 0700, files 0600.
// A full disk ends the download at once ("Write error: ...") and
// leaves no file behind.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace murmex::downloader {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// (downloaded bytes, announced total or 0); called on the downloading thread.
using ProgressCallback = std::shared_ptr<std::function<void(uint64_t, uint64_t)>>;

inline constexpr std::chrono::seconds kDefaultStallLimit{30};
inline constexpr int kMaxRedirects = 10;

struct DownloadOptions {
  std::optional<uint64_t> min_size;
  // A body that grows past this fails the attempt. Unset: derived from
  // min_size (the catalogue's size less a fifth) with a wide margin.
  std::optional<uint64_t> max_size;
  std::optional<uint64_t> size_limit() const;
  // The catalogue's size of the file (whole MiB). A body whose length the
  // server did not announce must come within a margin of it: only the
  // catalogue can tell a closed connection from the end of the file.
  std::optional<uint64_t> nominal_size;
  std::vector<std::string> urls;
  // How a failure names each URL (same order); unset: the URL's origin.
  std::vector<std::string> source_names;
  std::filesystem::path output_path;
  std::optional<std::string> model_name;
  CancelFlag cancel_flag;
  ProgressCallback progress_callback;
  std::chrono::milliseconds stall_limit = kDefaultStallLimit;

  static DownloadOptions create(std::string url, std::filesystem::path output_path);
  DownloadOptions with_fallbacks(std::vector<std::string> more) &&;
  DownloadOptions with_source_names(std::vector<std::string> names) &&;
  DownloadOptions with_cancel_flag(CancelFlag flag) &&;
  DownloadOptions with_progress_callback(ProgressCallback callback) &&;
  DownloadOptions with_model_name(std::string name) &&;
};

struct DownloadResult {
  std::filesystem::path path;
  uint64_t bytes = 0;
};

inline constexpr std::string_view kCancelled = "cancelled";

boost::asio::awaitable<std::expected<DownloadResult, std::string>> download(DownloadOptions options);

// Whether a redirect from one URL to another may be followed: to https, or
// from http to http on a loopback host.
bool redirect_allowed(std::string_view from, std::string_view to);

}  // namespace murmex::downloader
