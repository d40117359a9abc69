// Our cloud client's own cost: 60 s of audio streamed over TLS to the local
// Volcengine peer, which runs in a child process so that the CPU time
// measured here is the client's alone. Reports CPU time per second of audio
// and the latency from the last audio chunk to the final text beyond the
// peer's own answer delay.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "stt_engine/cloud/mod.h"
#include "stt_engine/cloud/ws_client.h"
#include "support/ws_peer.h"
#include "utils/runtime.h"

namespace {

using namespace murmex;
using Clock = std::chrono::steady_clock;
constexpr int kChunks = 300;  // 200 ms each: 60 s
constexpr std::chrono::milliseconds kPeerDelay{20};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct PeerProcess {
  pid_t pid = -1;
  int port = 0;
  PeerProcess() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      test::PeerScript script;
      script.final_delay = kPeerDelay;
      script.partial_every = 10;
      test::WsPeer peer(script, true);
      int p = peer.port();
      (void)!write(fds[1], &p, sizeof p);
      close(fds[1]);
      pause();
      _exit(0);
    }
    close(fds[1]);
    (void)!read(fds[0], &port, sizeof port);
    close(fds[0]);
  }
  ~PeerProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct Run {
  double cpu = 0;
  double finish_ms = 0;
  bool ok = false;
};

boost::asio::awaitable<Run> stream_once(int port) {
  Run run;
  CloudSttConfig config;
  config.provider_type = "volcengine-streaming";
  config.app_id = "bench";
  config.api_key = "bench";
  config.base_url = "wss://127.0.0.1:" + std::to_string(port) + "/";
  AudioChunk chunk(3200);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
  const double cpu0 = cpu_seconds();
  auto client = cloud::StreamingSttClient::create(config, std::nullopt, {});
  auto consumer = co_await cloud::StreamingConsumer::create(std::move(*client), nullptr);
  if (!consumer) co_return run;
  for (int i = 0; i + 1 < kChunks; ++i)
    if (!co_await (*consumer)->send_chunk(chunk)) co_return run;
  // A live recording's last chunk comes one chunk length after the one
  // before: by then the backlog of the unpaced stream has gone out.
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await pause.async_wait(boost::asio::use_awaitable);
  const auto end_of_audio = Clock::now();
  if (!co_await (*consumer)->send_chunk(chunk)) co_return run;
  auto text = co_await (*consumer)->finish();
  run.finish_ms = std::chrono::duration<double, std::milli>(Clock::now() - end_of_audio).count();
  run.cpu = cpu_seconds() - cpu0;
  run.ok = text.has_value();
  co_return run;
}

void BM_CloudStream60s(benchmark::State& state) {
  cloud::set_extra_ca_file(std::filesystem::path(MURMEX_SOURCE_DIR) / "tests/data/cloud/ca.pem");
  PeerProcess peer;
  if (peer.port == 0) {
    state.SkipWithError("peer did not start");
    return;
  }
  double cpu = 0, added = 0;
  int runs = 0;
  for (auto _ : state) {
    auto run = boost::asio::co_spawn(rt::io(), stream_once(peer.port), boost::asio::use_future).get();
    if (!run.ok) {
      state.SkipWithError("dictation failed");
      return;
    }
    cpu += run.cpu;
    added += run.finish_ms - static_cast<double>(kPeerDelay.count());
    ++runs;
  }
  const double audio_s = kChunks * 0.2;
  state.counters["cpu_pct_of_core"] = 100.0 * cpu / runs / audio_s;
  state.counters["added_latency_ms"] = added / runs;
}
BENCHMARK(BM_CloudStream60s)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
