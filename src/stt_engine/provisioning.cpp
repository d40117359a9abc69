// Model provisioning, the start-up model check, the voice-activity model and
// model deletion of the engine manager.
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>

#include "logging/log.h"
#include "stt_engine/unified_manager.h"
#include "utils/confined_files.h"
#include "utils/download_config.h"
#include "utils/download_marker.h"
#include "utils/paths.h"
#include "utils/runtime.h"

// g++ 12 pairs the coroutine frame's aligned allocation with the wrong
// deallocation when it inlines these frames: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmex {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using downloader::CancelFlag;
using downloader::DownloadOptions;
using downloader::ProgressCallback;
using PathResult = std::expected<fs::path, std::string>;

namespace {

// Serves as the progress total for the Neural Engine model, 461 MiB. The real folder may differ in
// size, which is why measured values are capped against it.
constexpr uint64_t kAneNominalBytes = 483'393'536;
constexpr uint64_t kMiB = 1'048'576;

// Both a null pointer and an empty function mean that nobody listens, so callers such as
// ensure_default_model can pass nullptr.
void report(const ProgressCallback& progress, uint64_t downloaded, uint64_t total) {
  if (progress && *progress) (*progress)(downloaded, total);
}

// A null flag counts as not cancelled. Relaxed order is enough because the flag publishes no other
// data.
bool is_set(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

// Whatever is neither SenseVoice nor whisper-small falls through to the whisper-base repository,
// so the caller must have sent the Ane and Qwen3 engines elsewhere and checked the model name
// first.
std::string sherpa_repo(EngineType engine, std::string_view model) {
  std::string name = engine == EngineType::SenseVoice ? "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17"
                     : model == "whisper-small"       ? "sherpa-onnx-whisper-small"
                                                      : "sherpa-onnx-whisper-base";
  return std::string(kSherpaModelAccount) + "/" + name;
}

// A failure names each source by the base the user can set.
DownloadOptions hosted_file(const std::string& repo, const std::string& file, const fs::path& local) {
  // The first URL is the primary source and the rest become fallbacks in the same order. The list
  // must hold at least one entry, as front() and begin() + 1 are used without a check.
  auto urls = download_config::HuggingFaceSource::create(repo, file).into_source().urls();
  return DownloadOptions::create(urls.front(), local)
      .with_fallbacks({urls.begin() + 1, urls.end()})
      .with_source_names({download_config::model_host_base(), download_config::model_mirror_base()});
}

// A model folder that a failed or cancelled download leaves empty goes; one
// that holds files already fetched stays for the next attempt.
void remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a link standing where the folder should be is left
  // alone. The emptiness test also has to succeed without an error before anything is removed.
  if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
}

// Used on clean-up paths where another result is already decided, so the outcome of the removal is
// dropped and cannot replace the error being returned.
void remove_tree_quietly(const fs::path& dir, const fs::path& models_dir) {
  confined::remove_inside(dir, models_dir, confined::Allow::Tree);
}

// A path one level below root, named by a single component.
bool single_component(const std::string& name) {
  // Keeps a name joined to a root from leaving it or reaching deeper: "whisper-base" passes, while
  // "", "..", and "a/b" are refused.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// Adds up file sizes with an explicit stack instead of recursion. It is a best-effort figure:
// folders that can't be opened and entries whose type or size can't be read are left out, so a
// missing directory gives 0. That suits progress display, where the tree may change during the
// walk.
uint64_t dir_size_bytes(const fs::path& dir) {
  uint64_t total = 0;
  std::vector<fs::path> stack{dir};
  while (!stack.empty()) {
    fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec), end;
    // A folder can vanish between being listed and being opened; it is skipped and the rest of the
    // stack is still counted.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      auto status = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(status)) {
        stack.push_back(it->path());
      } else if (fs::is_symlink(status)) {
        // A link counts with its own length, not its target's. Since links are never entered, a
        // link to a parent folder can't cause an endless walk or count files twice.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
      } else {
        std::error_code size_ec;
        auto size = it->file_size(size_ec);
        if (!size_ec) total += size;
      }
    }
  }
  return total;
}

namespace {

// Runs prepare_ane_model as a separate coroutine and, as that call takes no progress callback,
// estimates progress from the size of the cache folder while it waits. Failures come back in two
// forms, a thrown exception or an error result, and both end as an unexpected value here.
asio::awaitable<PathResult> prepare_ane(const fs::path& models_dir, std::string model_name, ProgressCallback progress) {
  auto cache = ane_models_cache_dir();
  // Each call walks the cache tree again. With no cache directory it reports 0, and the cap keeps
  // a folder larger than the nominal size from showing more than 100 %.
  auto measured = [&](uint64_t cap) { return cache ? std::min(dir_size_bytes(*cache), cap) : 0; };
  report(progress, measured(kAneNominalBytes), kAneNominalBytes);
  struct Shared {
    std::atomic<bool> done{false};
    std::optional<std::expected<void, std::string>> result;
    std::optional<std::string> fault;
  };
  // Owned jointly with the completion handler, which can then still write its outcome if this
  // coroutine's frame is destroyed first.
  auto shared = std::make_shared<Shared>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, prepare_ane_model(), [shared](std::exception_ptr ep, std::expected<void, std::string> r) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        shared->fault = e.what();
      } catch (...) {
        shared->fault = "unknown failure";
      }
    } else {
      shared->result = std::move(r);
    }
    // Set last, after fault or result is written. The waiting loop reads those two only once it
    // has seen this flag.
    shared->done.store(true);
  });
  asio::steady_timer tick(executor);
  while (!shared->done.load()) {
    // Capped one byte below the total so that a full cache folder does not look finished while
    // preparation is still running. The full value is reported only after success.
    report(progress, measured(kAneNominalBytes - 1), kAneNominalBytes);
    // Waiting on a timer frees the executor between polls. Completion is noticed at the next tick,
    // so up to about 400 ms late.
    tick.expires_after(std::chrono::milliseconds(400));
    co_await tick.async_wait(asio::use_awaitable);
  }
  // The handler fills exactly one of the two: fault after an exception, otherwise result. Checking
  // fault first makes the dereference of result on the next line valid.
  if (shared->fault) co_return std::unexpected("Ane init task failed: " + *shared->fault);
  if (!*shared->result) co_return std::unexpected(shared->result->error());
  report(progress, kAneNominalBytes, kAneNominalBytes);
  log::info("ane_asr_initialized", {{"engine", "ane"}, {"model", model_name}});
  co_return models_dir / "ane";
}

}  // namespace

// Fetches a model's files one after another into its own folder and returns the path of the last
// one, not the folder; the Ane and Qwen3 branches return a directory instead. Files that already
// pass the completeness check are skipped, so a repeated call after a failure continues with what
// is still lacking.
asio::awaitable<PathResult> UnifiedEngineManager::download_model(EngineType engine_type, std::string model_name,
                                                                 ProgressCallback progress, CancelFlag cancel) {
  const auto* row = models::find_by_name(model_name);
  if (!row) co_return std::unexpected("Unknown model: " + model_name);
  // The engine picks the branch and the repository below, so a mismatched pair would otherwise
  // fetch one model's files from another model's source.
  if (row->engine != engine_type) {
    co_return std::unexpected("Model '" + model_name + "' is for " + std::string(debug_name(row->engine)) + ", not " +
                              std::string(debug_name(engine_type)));
  }
  if (engine_type == EngineType::Ane) co_return co_await prepare_ane(models_dir_, model_name, progress);
  if (engine_type == EngineType::Qwen3Asr) co_return co_await download_qwen3_asr_model(model_name, progress, cancel);

  const std::string repo = sherpa_repo(engine_type, model_name);
  const fs::path model_dir = models_dir_ / model_name;
  if (std::string error; !make_private_dir(model_dir, error))
    co_return std::unexpected("Failed to create model directory: " + error);

  uint64_t model_total = 0;
  // The total comes from nominal sizes, 279 MiB or 292552704 bytes for whisper-base, while the
  // counter below adds real byte counts. The last report can therefore differ a little from the
  // total.
  for (const auto& file : row->files) model_total += uint64_t{file.size_mb} * kMiB;
  auto completed = std::make_shared<std::atomic<uint64_t>>(0);
  fs::path last = model_dir;
  for (const auto& file : row->files) {
    const std::string entry(file.file);
    const fs::path local = model_dir / entry;
    const uint64_t min_size = models::min_file_bytes(file.size_mb);
    last = local;
    // The floor is 80 % of nominal: for the 91 MB encoder that is 76336332 bytes. A shorter file
    // is fetched again.
    if (downloader::downloaded_file_is_complete(local, true, min_size)) {
      std::error_code size_ec;
      auto size = fs::file_size(local, size_ec);
      // Skipped files still count towards progress, so the bar starts where the earlier attempt
      // ended. If the size can't be read, the nominal one stands in.
      completed->fetch_add(size_ec ? uint64_t{file.size_mb} * kMiB : size);
      report(progress, completed->load(), model_total);
      log::info("file_already_exists_skipping", {{"file", entry}});
      continue;
    }
    // Reached only for a file that failed the completeness check. The link status is used so that
    // a dangling link is found and cleared as well.
    if (std::error_code exists_ec; fs::exists(fs::symlink_status(local, exists_ec))) {
      log::info("incomplete_model_file_redownloading", {{"file", entry}});
      downloader::remove_download_artifacts(local);
    }
    log::info("downloading_model_file", {{"repo", repo}, {"file", entry}});
    const uint64_t nominal = uint64_t{file.size_mb} * kMiB;
    // Shifts one file's progress into the whole model's by adding the bytes of the files before
    // it. Everything is captured by value or shared pointer, so the callback does not depend on
    // this loop iteration's variables.
    auto relay = std::make_shared<std::function<void(uint64_t, uint64_t)>>(
        [progress, completed, nominal, model_total](uint64_t downloaded, uint64_t file_total) {
          uint64_t effective = file_total != 0 ? file_total : nominal;
          report(progress, completed->load() + (effective != 0 ? downloaded : 0), model_total);
        });
    auto options = hosted_file(repo, entry, local)
                       .with_cancel_flag(cancel)
                       .with_progress_callback(std::move(relay))
                       .with_model_name(model_name);
    options.min_size = min_size;
    // Sizes below 2 MB are too coarse to check a body against.
    if (file.size_mb >= 2) options.nominal_size = nominal;
    auto result = co_await downloader::download(std::move(options));
    if (!result) {
      // Files finished earlier in the loop stay in the folder, and the next call skips them. Only
      // a folder with nothing in it is removed.
      remove_if_empty(model_dir);
      co_return std::unexpected(result.error());
    }
    // Added only after the download has ended. Adding it earlier would count the file twice, since
    // the relay already adds its running bytes to this counter.
    completed->fetch_add(result->bytes);
  }
  log::info("model_download_completed", {{"engine", debug_name(engine_type)}, {"model", model_name}, {"path", last}});
  co_return last;
}

// Installs from a single archive: download, unpack into a staging folder next to the target, then
// rename the inner folder into place. The model's folder thus appears in one step, and an
// interrupted unpacking leaves only the ".extracting" folder, which the next call clears.
asio::awaitable<PathResult> UnifiedEngineManager::download_qwen3_asr_model(std::string model_name,
                                                                           ProgressCallback progress,
                                                                           CancelFlag cancel) {
  constexpr uint64_t E = kQwen3AsrArchiveBytes;
  if (model_name != "qwen3-asr-0.6b-int8") co_return std::unexpected("Unknown Qwen3-ASR model: " + model_name);
  const fs::path model_dir = models_dir_ / model_name;
  // Checked before any removal, because everything below assumes that an existing model folder is
  // incomplete and may be deleted.
  if (is_model_downloaded(EngineType::Qwen3Asr, model_name)) {
    report(progress, E, E);
    log::info("qwen3_asr_model_already_downloaded", {{"model", model_name}});
    co_return model_dir;
  }
  std::error_code ec;
  if (std::string error; !make_private_dir(models_dir_, error))
    co_return std::unexpected("Failed to create models directory: " + error);
  // The later rename can't replace a folder that still holds files, so an incomplete one has to go
  // now. Failing here also avoids a large download that could not be installed.
  if (fs::exists(fs::symlink_status(model_dir, ec))) {
    log::info("incomplete_qwen3_asr_model_redownloading", {{"model", model_name}, {"path", model_dir}});
    auto removed = confined::remove_inside(model_dir, models_dir_, confined::Allow::Tree);
    if (!removed.removed()) co_return std::unexpected("Failed to remove incomplete Qwen3-ASR model: " + removed.error);
  }
  const fs::path staging = models_dir_ / (model_name + ".extracting");
  if (fs::exists(fs::symlink_status(staging, ec))) {
    auto removed = confined::remove_inside(staging, models_dir_, confined::Allow::Tree);
    if (!removed.removed()) co_return std::unexpected("Failed to remove stale Qwen3-ASR staging dir: " + removed.error);
  }
  // mkdir fails if the path exists, which is why the stale folder is removed first; success means
  // that the staging folder is new and empty. Mode 0700 keeps it private to the user.
  if (::mkdir(staging.c_str(), 0700) != 0)
    co_return std::unexpected("Failed to create Qwen3-ASR staging dir: " + std::system_category().message(errno));

  const fs::path archive = models_dir_ / std::string(kQwen3AsrArchiveName);
  auto relay = std::make_shared<std::function<void(uint64_t, uint64_t)>>(
      [progress](uint64_t downloaded, uint64_t total) { report(progress, downloaded, total != 0 ? total : E); });
  auto options =
      DownloadOptions::create(download_config::release_host_base() + std::string(kQwen3AsrArchivePath), archive)
          .with_source_names({download_config::release_host_base()})
          .with_cancel_flag(cancel)
          .with_progress_callback(std::move(relay))
          .with_model_name(model_name);
  // The floor is the full archive size here, not 80 % as for single files, so a shorter archive is
  // not accepted.
  options.min_size = E;
  auto downloaded = co_await downloader::download(std::move(options));
  if (!downloaded) {
    remove_tree_quietly(staging, models_dir_);
    co_return std::unexpected(downloaded.error());
  }
  log::info("qwen3_asr_archive_downloaded",
            {{"model", model_name}, {"archive", downloaded->path}, {"bytes", downloaded->bytes}});
  // Catches a cancel that arrives once the download has finished, before the long unpacking
  // starts. The completed archive is dropped too.
  if (is_set(cancel)) {
    downloader::remove_download_artifacts(archive);
    remove_tree_quietly(staging, models_dir_);
    co_return std::unexpected(std::string(downloader::kCancelled));
  }
  // Unpacking blocks for a long time, so it runs off the coroutine's executor. The paths are
  // captured by copy because the job runs elsewhere.
  auto job = [archive, staging] { return extract_tar_bz2_archive(archive, staging); };
  std::expected<void, std::string> extracted;
  // An exception from the blocking task is turned into the same error form as a failed extraction,
  // so that one branch below cleans up for both.
  try {
    extracted = co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    extracted = std::unexpected(std::string("Qwen3-ASR extraction task failed: ") + e.what());
  }
  if (!extracted) {
    // An archive that does not unpack cleanly is no use to the next attempt.
    log::warn("qwen3_asr_extraction_failed", {{"model", model_name}, {"error_len", extracted.error().size()}});
    remove_tree_quietly(staging, models_dir_);
    downloader::remove_download_artifacts(archive);
    co_return std::unexpected(extracted.error());
  }
  // The flag is not handed to the extraction, so a cancel during unpacking takes effect only here,
  // before anything is installed.
  if (is_set(cancel)) {
    remove_tree_quietly(staging, models_dir_);
    downloader::remove_download_artifacts(archive);
    co_return std::unexpected(std::string(downloader::kCancelled));
  }
  const fs::path inner = staging / std::string(kQwen3AsrTopDir);
  // Checked without following links: a link named like the expected folder is rejected instead of
  // being installed as the model.
  if (!fs::is_directory(fs::symlink_status(inner, ec))) {
    remove_tree_quietly(staging, models_dir_);
    co_return std::unexpected("Qwen3-ASR archive did not contain expected directory: " + std::string(kQwen3AsrTopDir));
  }
  // Source and target both lie under models_dir_, so this is normally a rename within one file
  // system and copies no data.
  fs::rename(inner, model_dir, ec);
  if (ec) {
    remove_tree_quietly(staging, models_dir_);
    co_return std::unexpected("Failed to install Qwen3-ASR model: " + ec.message());
  }
  remove_tree_quietly(model_dir / "test_wavs", models_dir_);
  remove_tree_quietly(staging, models_dir_);
  downloader::remove_download_artifacts(archive);
  // Success depends on the same check that other callers use to decide whether the model is
  // present. If it fails, the folder stays, and the next call treats it as incomplete and removes
  // it.
  if (is_model_downloaded(EngineType::Qwen3Asr, model_name)) {
    report(progress, E, E);
    log::info("qwen3_asr_model_installed", {{"model", model_name}, {"path", model_dir}});
    co_return model_dir;
  }
  co_return std::unexpected(std::string("Qwen3-ASR archive extracted but required files are incomplete"));
}

// Returns the row to download, or nullptr when any catalogue model is already there. An installed
// model other than the configured one is enough, so a user who removed the configured model gets
// no surprise download. The pointer refers to the static catalogue and needs no release.
const models::SttModelDef* UnifiedEngineManager::missing_default_model(const std::string& configured,
                                                                       const std::string& language) const {
  if (const auto* row = models::find_by_name(configured); row && is_model_downloaded(row->engine, row->name)) {
    log::info("default_model_ensure_skipped-existing_model_present", {{"model", configured}});
    return nullptr;
  }
  for (const auto& row : models::all()) {
    if (is_model_downloaded(row.engine, row.name)) {
      log::info("default_model_ensure_skipped-existing_model_present");
      return nullptr;
    }
  }
  const auto& row = models::first_start_model(language);
  log::info("default_model_missing_auto_downloading",
            {{"engine", debug_name(row.engine)}, {"model", row.name}, {"language", language}});
  return &row;
}

// A failed model download ends the call before the voice-activity model is tried. A failure of the
// latter is only logged and the call still succeeds.
asio::awaitable<std::expected<void, std::string>> UnifiedEngineManager::ensure_default_model(std::string configured,
                                                                                            std::string language) {
  if (const auto* row = missing_default_model(configured, language)) {
    // No progress is reported, and the fresh flag is held by nobody else, so this download can't
    // be cancelled from outside.
    auto result = co_await download_model(row->engine, std::string(row->name), nullptr,
                                          std::make_shared<std::atomic<bool>>(false));
    if (!result) co_return std::unexpected(result.error());
  }
  if (auto vad = co_await ensure_vad_model(); !vad) log::warn("vad_model_ensure_failed", {{"error", vad.error()}});
  co_return std::expected<void, std::string>{};
}

asio::awaitable<PathResult> UnifiedEngineManager::ensure_vad_model() {
  if (is_vad_model_downloaded()) co_return vad_model_path();
  log::info("vad_model_missing_auto_downloading");
  co_return co_await download_vad_model(std::make_shared<std::atomic<bool>>(false));
}

// Follows the same steps as one file in download_model: skip when complete, clear leftovers,
// fetch. There is no nominal size for this file, so the floor is a single byte, which rules out
// just an empty one.
asio::awaitable<PathResult> UnifiedEngineManager::download_vad_model(CancelFlag cancel) {
  const fs::path path = vad_model_path();
  if (downloader::downloaded_file_is_complete(path, true, 1)) {
    log::info("vad_model_already_exists");
    co_return path;
  }
  if (std::error_code ec; fs::exists(fs::symlink_status(path, ec))) {
    log::info("incomplete_vad_model_redownloading");
    downloader::remove_download_artifacts(path);
  }
  log::info("downloading_vad_model",
            {{"repo", "onnx-community/silero-vad"}, {"remote_file", "onnx/model.onnx"}, {"local_file", "silero_vad.onnx"}});
  auto options =
      hosted_file("onnx-community/silero-vad", "onnx/model.onnx", path).with_cancel_flag(cancel).with_model_name("silero-vad");
  options.min_size = 1;
  auto result = co_await downloader::download(std::move(options));
  if (!result) co_return std::unexpected(result.error());
  log::info("vad_model_downloaded", {{"path", result->path}, {"bytes", result->bytes}});
  co_return result->path;
}

// Removes the model's files and returns an error if nothing was there. The Ane branch differs: its
// removal problems are logged and the call still reports success.
std::expected<void, std::string> UnifiedEngineManager::delete_model(EngineType engine_type,
                                                                    const std::string& model_name) {
  using confined::Allow;
  using Kind = confined::RemoveOutcome::Kind;
  if (engine_type == EngineType::Ane) {
    // Where the on-device package cannot run, its folders are none of ours.
    if (!is_ane_supported()) return std::unexpected("Model '" + model_name + "' is not available on this system");
    // The marker goes before the cache, so a deletion that stops halfway does not leave the marker
    // standing beside a partly removed cache.
    auto marker = confined::remove_inside(AppPaths::models_dir() / "ane" / ".asr_initialized", AppPaths::models_dir());
    if (marker.kind == Kind::Failed || marker.kind == Kind::Refused)
      log::warn("ane_marker_remove_failed", {{"error", marker.error}});
    if (auto cache = ane_models_cache_dir()) {
      auto removed = confined::remove_inside(*cache, cache->parent_path(), Allow::Tree);
      if (removed.kind == Kind::Failed || removed.kind == Kind::Refused)
        log::warn("ane_cache_remove_failed", {{"error", removed.error}, {"path", *cache}});
    }
    // Runs even when a removal above failed, so engines held by the manager are dropped in either
    // case.
    clear_cache();
    log::info("ane_model_deleted", {{"engine", "ane"}, {"model", model_name}});
    return {};
  }
  const fs::path dir = models_dir_ / model_name;
  // Only direct children of the models directory are ever removed: the
  // model's folder and what an unfinished download or unpacking left.
  auto not_found = [&] { return std::unexpected("Model '" + model_name + "' not found at path: " + dir.string()); };
  std::error_code ec;
  // The name is checked before any removal because dir was built from it: "../x" would otherwise
  // point outside the models directory. A bad name gives the same message as a missing model.
  if (!single_component(model_name) || !fs::is_directory(models_dir_, ec)) return not_found();
  std::vector<fs::path> targets{dir, models_dir_ / (model_name + ".extracting")};
  // Only this engine downloads an archive into the models directory itself, outside the model's
  // folder, so its leftovers have to be listed one by one.
  if (engine_type == EngineType::Qwen3Asr) {
    const fs::path archive = models_dir_ / std::string(kQwen3AsrArchiveName);
    targets.push_back(archive);
    targets.push_back(models_dir_ / (std::string(kQwen3AsrArchiveName) + ".tmp"));
    if (auto marker = downloader::completion_marker_path(archive)) targets.push_back(*marker);
  }
  bool any = false;
  for (const auto& target : targets) {
    auto removed = confined::remove_inside(target, models_dir_, Allow::Tree);
    // Most targets normally don't exist, so a missing one is no error. Any other failure stops at
    // once: targets already removed stay removed, and a second call picks up the rest.
    if (removed.kind == Kind::Missing) continue;
    if (!removed.removed()) return std::unexpected("Failed to delete model '" + model_name + "': " + removed.error);
    any = true;
  }
  // Leftovers alone count as a deletion: with only a ".extracting" folder present, the call
  // removes it and succeeds.
  if (!any) return not_found();
  log::info("model_deleted", {{"engine", debug_name(engine_type)}, {"model", model_name}, {"path", dir}});
  return {};
}

}  // namespace murmex
