// Local polish latency through our client (engine, streamed reader, preview
// callback) against a direct libcurl request to the same stand-in server in
// the same run. Reports first-token and full-answer times; the difference is
// our overhead per request.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "polish_engine/http.h"
#include "polish_engine/local_engines.h"
#include "polish_engine/local_runtime.h"
#include "polish_engine/platform/child_process.h"
#include "utils/download_marker.h"
#include "utils/paths.h"
#include "utils/runtime.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace murmex;

constexpr const char* kModelFile = "Qwen3.5-0.8B-Q5_K_M.gguf";

struct Fixture {
  fs::path dir;
  std::optional<platform::ChildProcess> server;
  std::string base_url;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "murmex-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    AppPaths::reset_for_tests();
    auto model = AppPaths::models_dir() / kModelFile;
    fs::create_directories(model.parent_path());
    { std::ofstream(model, std::ios::binary); }
    fs::resize_file(model, 471'859'200);
    (void)downloader::write_completion_marker(model, 471'859'200, 471'859'200);
    // 24 pieces, as a short polished sentence streams from a real server.
    std::ofstream(dir / "script.json") << nlohmann::json{
        {"answer", "I think we should ship it today, and then review the numbers with the team tomorrow morning."},
        {"pieces", std::vector<std::string>(24, "word ")}}.dump();
    setenv("LLAMA_STAND_IN_SCRIPT", (dir / "script.json").c_str(), 1);
    const auto stand_in = fs::read_symlink("/proc/self/exe").parent_path() / "llama-stand-in";
    const int port = 20000 + static_cast<int>(getpid() % 20000);
    base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    auto child = platform::ChildProcess::spawn(
        stand_in.string(), {"--alias", "qwen3.5-0.8b", "--host", "127.0.0.1", "--port", std::to_string(port)});
    if (!child) throw std::runtime_error(child.error());
    server.emplace(std::move(*child));
    LocalPolishRuntimeConfig c;
    c.base_url = base_url;
    set_current_config(c);
    for (int i = 0; i < 500; ++i) {
      auto r = polish_http::get({base_url + "/models", {}, std::chrono::milliseconds(200), nullptr});
      if (r && r->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("stand-in did not answer");
  }
  ~Fixture() {
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void BM_OurClient(benchmark::State& state) {
  auto& f = fixture();
  const bool stream = state.range(0) != 0;
  auto engine = make_local_polish_engine(PolishEngineType::Qwen);
  double first_total = 0, full_total = 0;
  for (auto _ : state) {
    std::optional<Clock::time_point> first;
    auto request = PolishRequest("um so I think we should uh ship it today", "").with_model(kModelFile);
    const auto start = Clock::now();
    if (stream)
      request = std::move(request).with_preview_callback(make_preview_callback([&](PolishPreviewUpdate) {
        if (!first) first = Clock::now();
      }));
    auto r = boost::asio::co_spawn(rt::io(), engine->polish(std::move(request)), boost::asio::use_future).get();
    if (!r) state.SkipWithError(r.error().c_str());
    full_total += ms_since(start);
    first_total += first ? std::chrono::duration<double, std::milli>(*first - start).count() : ms_since(start);
  }
  state.counters["first_token_ms"] = first_total / static_cast<double>(state.iterations());
  state.counters["full_answer_ms"] = full_total / static_cast<double>(state.iterations());
  (void)f;
}

struct Direct {
  Clock::time_point start;
  std::optional<Clock::time_point> first;
};

size_t on_data(char*, size_t size, size_t n, void* user) {
  auto* d = static_cast<Direct*>(user);
  if (!d->first) d->first = Clock::now();
  return size * n;
}

void BM_DirectCurl(benchmark::State& state) {
  auto& f = fixture();
  const bool stream = state.range(0) != 0;
  const std::string body = nlohmann::json{
      {"model", "qwen3.5-0.8b"},
      {"max_tokens", 20480},
      {"temperature", 0.0},
      {"stream", stream},
      {"messages", {{{"role", "system"}, {"content", "Polish transcript."}},
                    {{"role", "user"}, {"content", "um so I think we should uh ship it today"}}}}}.dump();
  const std::string url = f.base_url + "/chat/completions";
  double first_total = 0, full_total = 0;
  for (auto _ : state) {
    Direct d{Clock::now(), std::nullopt};
    CURL* c = curl_easy_init();
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("curl failed");
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    full_total += ms_since(d.start);
    first_total += d.first ? std::chrono::duration<double, std::milli>(*d.first - d.start).count() : 0;
  }
  state.counters["first_token_ms"] = first_total / static_cast<double>(state.iterations());
  state.counters["full_answer_ms"] = full_total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_OurClient)->Arg(1)->Arg(0)->ArgNames({"stream"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectCurl)->Arg(1)->Arg(0)->ArgNames({"stream"})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
