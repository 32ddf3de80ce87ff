// Cost of one telemetry capture on the caller's thread: with telemetry off (the flag test), and on
// with a running client that posts to a local endpoint. The properties are built before the timed
// part, as callers build them.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/http_test_server.h"
#include "telemetry/config.h"
#include "telemetry/runtime_fixture.h"
#include "telemetry/service.h"

namespace {

using telemetry_test::Runtime;

std::filesystem::path bench_dir(bool enabled) {
  auto dir = std::filesystem::temp_directory_path() / ("telemetry-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A bench without its settings file would measure another path: stop instead.
  if (auto saved = telemetry::config::save_telemetry_config(dir, {"bench", enabled}); !saved) {
    throw std::runtime_error("telemetry settings not saved: " + saved.error());
  }
  return dir;
}

const nlohmann::json kProperties = {
    {"device_id_hash", "ba7816bf8f01cfea"}, {"effect_id", "rainbow_wave"}, {"scope", "device"}};

void BM_CaptureOff(benchmark::State& state) {
  Runtime runtime;
  telemetry::ServiceOptions options;
  options.app = {"3.0.0-676", "linux", "x86_64"};
  options.executor = runtime.executor();
  options.blocking = runtime.blocking();
  options.run_probes = false;
  auto service = std::make_shared<telemetry::Service>(options);
  const auto dir = bench_dir(false);
  service->init(dir);
  for (auto _ : state) service->capture("effect_changed", nlohmann::json());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CaptureOff);

void BM_CaptureOnWithClient(benchmark::State& state) {
  auto server = test_support::HttpTestServer::start(
      [](const test_support::HttpRequest&, test_support::HttpReply& reply) { reply.send(200, {}, "{}"); });
  if (!server) {
    state.SkipWithError("no local endpoint");
    return;
  }
  Runtime runtime;
  telemetry::ServiceOptions options;
  options.app = {"3.0.0-676", "linux", "x86_64"};
  options.brand = {true, (*server)->url(""), "bench-key"};
  options.executor = runtime.executor();
  options.blocking = runtime.blocking();
  options.run_probes = false;
  auto service = std::make_shared<telemetry::Service>(options);
  const auto dir = bench_dir(true);
  service->init(dir);  // "app_started" rides on the first batch
  constexpr size_t kChunk = 1000;
  std::vector<nlohmann::json> properties;
  size_t next = kChunk;
  size_t captured = 1;
  for (auto _ : state) {
    if (next == kChunk) {
      state.PauseTiming();
      // Whole batches only: wait until the endpoint has every batch of the previous chunk, so
      // the queue never reaches its limit (where events would be dropped instead).
      while ((*server)->request_count() * 20 < captured - captured % 20) std::this_thread::yield();
      properties.assign(kChunk, kProperties);
      next = 0;
      state.ResumeTiming();
    }
    service->capture("effect_changed", std::move(properties[next++]));
    ++captured;
  }
  runtime.run(service->shutdown());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CaptureOnWithClient);

}  // namespace

BENCHMARK_MAIN();
