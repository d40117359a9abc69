// Local polish latency through our client (engine, streamed reader, preview
// callback) against a direct libcurl request to the same stand-in server,
// sending the body our client sent (as the stand-in recorded it: the same
// fields and texts) and parsing the reply to its text as ours does (the
// event stream's pieces as they come, or the whole answer), the two taking
// turns in the same run. Reports first-token and full-answer
// medians of both and "ratio" (our full answer over the direct one); the
// difference is our overhead per request.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <vector>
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

// The same name serves for the file made on disk and for the model named in our requests, so the
// two must stay equal.
constexpr const char* kModelFile = "Qwen3.5-0.8B-Q5_K_M.gguf";

// Built once and shared by both runs. The order in the constructor matters: data home, model file
// and script come before the server starts, and the server must answer before our client sends the
// requests that are recorded.
struct Fixture {
  fs::path dir;
  std::optional<platform::ChildProcess> server;
  std::string base_url;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "murmex-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    AppPaths::reset_for_tests();
    auto model = AppPaths::models_dir() / kModelFile;
    fs::create_directories(model.parent_path());
    { std::ofstream(model, std::ios::binary); }
    // Stretches the empty file to 450 MiB (450 * 1,048,576 = 471,859,200) without writing any
    // data. The marker below is given the same number, so change them together.
    fs::resize_file(model, 471'859'200);
    (void)downloader::write_completion_marker(model, 471'859'200, 471'859'200);
    write_script(std::nullopt);
    setenv("LLAMA_STAND_IN_SCRIPT", (dir / "script.json").c_str(), 1);
    // Looked up beside the running benchmark's own binary, so the working directory does not
    // matter.
    const auto stand_in = fs::read_symlink("/proc/self/exe").parent_path() / "llama-stand-in";
    // Gives a port from 20000 to 39999 that depends on the process: pid 54321 gives 20000 + 14321
    // = 34321. Two runs side by side thus normally use different ports.
    const int port = 20000 + static_cast<int>(getpid() % 20000);
    base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    auto child = platform::ChildProcess::spawn(
        stand_in.string(), {"--alias", "qwen3.5-0.8b", "--host", "127.0.0.1", "--port", std::to_string(port)});
    if (!child) throw std::runtime_error(child.error());
    server.emplace(std::move(*child));
    LocalPolishRuntimeConfig c;
    c.base_url = base_url;
    set_current_config(c);
    bool answering = false;
    // Failed tries alone pause for up to 500 * 10 ms = 5 s, plus the time the requests themselves
    // take.
    for (int i = 0; i < 500 && !answering; ++i) {
      auto r = polish_http::get({base_url + "/models", {}, std::chrono::milliseconds(200), nullptr});
      answering = r && r->status == 200;
      if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!answering) throw std::runtime_error("stand-in did not answer");
    // One request of ours each way, recorded: the direct side sends these.
    write_script(dir / "requests.jsonl");
    // get() blocks this thread, so the coroutine has to be run by another one. A result without a
    // value ends the setup.
    for (bool stream : {true, false})
      if (!boost::asio::co_spawn(rt::io(), make_local_polish_engine(PolishEngineType::Qwen)->polish(our_request(stream)),
                                 boost::asio::use_future)
               .get())
        throw std::runtime_error("our client failed");
    std::ifstream recorded(dir / "requests.jsonl");
    for (std::string line; std::getline(recorded, line);) {
      // ordered_json keeps the fields in the order they were sent; plain json would sort them by
      // name, and the direct body would differ from ours.
      auto body = nlohmann::ordered_json::parse(line)["body"];
      (body.value("stream", false) ? streamed_body : plain_body) = body.dump();
    }
    // Recording is turned off again before anything is timed.
    write_script(std::nullopt);
    if (streamed_body.empty() || plain_body.empty()) throw std::runtime_error("the stand-in recorded no request");
  }
  // 24 pieces, as a short polished sentence streams from a real server.
  void write_script(const std::optional<fs::path>& record) {
    nlohmann::json script{
        {"answer", "I think we should ship it today, and then review the numbers with the team tomorrow morning."},
        {"pieces", std::vector<std::string>(24, "word ")}};
    if (record) script["record"] = record->string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // rename. The rename swaps it in as a whole: the running server can find the old script or the
    // new one, but not half of one.
    std::ofstream(dir / "script.json.tmp") << script.dump();
    fs::rename(dir / "script.json.tmp", dir / "script.json");
  }

  // Streamed when a preview is wanted, as the program asks for one.
  static PolishRequest our_request(bool stream, std::function<void()> on_preview = [] {}) {
    auto request = PolishRequest("um so I think we should uh ship it today", "").with_model(kModelFile);
    if (!stream) return request;
    return std::move(request).with_preview_callback(
        make_preview_callback([on_preview = std::move(on_preview)](PolishPreviewUpdate) { on_preview(); }));
  }

  std::string streamed_body, plain_body;

  // The server is let go before the folder with its script is removed. The error_code form keeps a
  // failed removal from throwing out of the destructor.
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

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values
// (of 4, the third smallest), and 0 when there are none.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Times {
  double first_ms = 0, full_ms = 0;
};

// The request is built before the clock starts. The callback writes to a local by reference, which
// holds because get() waits for the answer before this returns. Without a preview, the first-token
// time equals the full time.
Times our_client(PolishEngine& engine, bool stream) {
  std::optional<Clock::time_point> first;
  auto request = Fixture::our_request(stream, [&] {
    if (!first) first = Clock::now();
  });
  const auto start = Clock::now();
  auto r = boost::asio::co_spawn(rt::io(), engine.polish(std::move(request)), boost::asio::use_future).get();
  if (!r) throw std::runtime_error(r.error());
  const double full = ms_since(start);
  return {first ? std::chrono::duration<double, std::milli>(*first - start).count() : full, full};
}

// The direct side reads the answer as a client must: the event stream's
// "data:" lines parsed as they arrive, their content pieces joined (the
// first piece is the first token), or the whole reply parsed at the end.
struct Direct {
  // direct_curl fills these fields by position, so their order matters.
  Clock::time_point start;
  bool stream = false;
  std::optional<Clock::time_point> first;
  std::string pending, text;

  void take_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) return;
    line.remove_prefix(5);
    // Without this, "data: [DONE]" would leave " [DONE]" and miss the end test below.
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (line == "[DONE]") return;
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object() || !event.contains("choices") || !event["choices"].is_array() || event["choices"].empty())
      return;
    const auto& delta = event["choices"][0].value("delta", nlohmann::json::object());
    // An event with no content or an empty piece does not count as the first token.
    if (auto piece = delta.find("content"); piece != delta.end() && piece->is_string() && !piece->empty()) {
      if (!first) first = Clock::now();
      text += piece->get<std::string>();
    }
  }
};

// libcurl may cut the data anywhere, so an unfinished line stays in pending for the next call.
// With "ab\ncd\nef", from goes 0, 3, 6: two lines are taken and "ef" is kept. Returning less than
// was given would make libcurl abort the transfer.
size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Direct*>(user);
  d->pending.append(data, size * n);
  if (d->stream) {
    size_t from = 0;
    for (size_t nl; (nl = d->pending.find('\n', from)) != std::string::npos; from = nl + 1)
      d->take_line(std::string_view(d->pending).substr(from, nl - from));
    d->pending.erase(0, from);
  }
  return size * n;
}

// The clock starts before the handle is made and stops after cleanup and parsing, so each direct
// time includes a new handle and its connection.
Times direct_curl(const std::string& url, const std::string& body, bool stream) {
  Direct d{Clock::now(), stream, std::nullopt, {}, {}};
  CURL* c = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer, so body must outlive the transfer.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  const bool ok = curl_easy_perform(c) == CURLE_OK;
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  if (!ok) throw std::runtime_error("curl failed");
  if (stream) {
    // Takes a last line that had no line end; if nothing is left, the empty line is ignored.
    d.take_line(d.pending);
  } else {
    auto reply = nlohmann::json::parse(d.pending, nullptr, false);
    if (reply.is_object() && reply.contains("choices") && reply["choices"].is_array() && !reply["choices"].empty()) {
      const auto& message = reply["choices"][0].value("message", nlohmann::json::object());
      if (auto content = message.find("content"); content != message.end() && content->is_string())
        d.text = content->get<std::string>();
    }
  }
  // An HTTP error status still counts as success for curl here, so this keeps a quick reply
  // without text from being timed as an answer.
  if (d.text.empty()) throw std::runtime_error("the direct request read no answer");
  const double full = ms_since(d.start);
  return {d.first ? std::chrono::duration<double, std::milli>(*d.first - d.start).count() : full, full};
}

// Ours and the direct request in turns, the order swapped every iteration.
void BM_OurClientVsDirectCurl(benchmark::State& state) {
  // Called before the loop, so the setup is not part of any iteration.
  auto& f = fixture();
  const bool stream = state.range(0) != 0;
  const std::string url = f.base_url + "/chat/completions";
  const std::string& body = stream ? f.streamed_body : f.plain_body;
  auto engine = make_local_polish_engine(PolishEngineType::Qwen);
  std::vector<double> ours_first, ours_full, direct_first, direct_full;
  bool ours_before = true;
  for (auto _ : state) {
    try {
      for (int side = 0; side < 2; ++side) {
        // With ours_before true, side 0 is ours and side 1 direct; with false, side 0 is direct
        // and side 1 ours.
        if ((side == 0) == ours_before) {
          auto t = our_client(*engine, stream);
          ours_first.push_back(t.first_ms);
          ours_full.push_back(t.full_ms);
          // Only our time is reported as the iteration's time, in seconds; the direct times appear
          // just in the counters.
          state.SetIterationTime(t.full_ms / 1000);
        } else {
          auto t = direct_curl(url, body, stream);
          direct_first.push_back(t.first_ms);
          direct_full.push_back(t.full_ms);
        }
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    ours_before = !ours_before;
  }
  state.counters["first_token_ms"] = median(ours_first);
  state.counters["full_answer_ms"] = median(ours_full);
  state.counters["direct_first_token_ms"] = median(direct_first);
  state.counters["direct_full_answer_ms"] = median(direct_full);
  // A ratio of two medians, not a median of per-iteration ratios: 6 ms against 4 ms gives 1.5.
  state.counters["ratio"] = median(ours_full) / median(direct_full);
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
// The streamed run comes first, then the plain one. UseManualTime makes the library use the times
// set in the loop.
BENCHMARK(BM_OurClientVsDirectCurl)->Arg(1)->Arg(0)->ArgNames({"stream"})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
