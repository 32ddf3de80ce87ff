// JSON-RPC round trips and event fan-out over loopback WebSockets.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "manager/devices.h"
#include "model/startup_status.h"
#include "resource/screen/capture_settings.h"
#include "server/handler/rpc.h"
#include "server/server.h"
#include "shortcut/runtime.h"
#include "support/ws_client.h"
#include "telemetry/telemetry.h"

namespace {

std::shared_ptr<server::HandlerContext> make_context() {
  auto ctx = std::make_shared<server::HandlerContext>();
  ctx->config_dir = std::filesystem::temp_directory_path() / "core-server-bench";
  ctx->devices = std::make_shared<manager::DeviceManager>(manager::DeviceManagerOptions{ctx->config_dir, true});
  ctx->broadcaster = std::make_shared<server::EventBroadcaster>(server::kBroadcastCapacity);
  ctx->shortcuts = shortcut::ShortcutRuntime::create().runtime;
  ctx->startup = std::make_shared<runtime::StartupStatusTracker>([](const std::string&, const nlohmann::json&) {});
  ctx->capture = std::make_shared<resource::screen::CaptureSettings>();
  ctx->telemetry = std::make_shared<telemetry::InactiveTelemetry>();
  return ctx;
}

// A running server on two runtime threads.
struct Server {
  explicit Server(int threads) : ctx(make_context()) {
    port = *server::start_ws_server(io, ctx);
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { io.run(); });
  }
  ~Server() {
    io.stop();
    for (auto& t : workers) t.join();
  }
  boost::asio::io_context io;
  std::shared_ptr<server::HandlerContext> ctx;
  uint16_t port = 0;
  std::vector<std::thread> workers;
};

void BM_HandleRequestInProcess(benchmark::State& state) {
  auto ctx = make_context();
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"get_linked_control","params":{}})";
  for (auto _ : state)
    benchmark::DoNotOptimize(std::get<std::string>(server::handler::dispatch_rpc_request(*ctx, request)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleRequestInProcess);

// range(0): runtime worker threads.
void BM_RpcRoundTrip(benchmark::State& state) {
  Server server(static_cast<int>(state.range(0)));
  test_support::WsClient client;
  if (!client.connect(server.port).ok() || !client.read_text()) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"get_capture_fps"})";
  for (auto _ : state) {
    if (!client.send_text(request).ok() || !client.read_text()) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  client.close();
}
BENCHMARK(BM_RpcRoundTrip)->ArgName("threads")->Arg(1)->Arg(2)->UseRealTime();

// A 720 KB request carrying 65,537 colour triples: range(0) 0 sends it to an unknown method, 1 to
// update_led_edit_preview (which reads every colour, then refuses the count).
std::string large_request(bool preview) {
  std::string text = preview ? R"({"jsonrpc":"2.0","id":1,"method":"update_led_edit_preview","params":)"
                               R"({"port":"COM3","outputId":"o1","sessionId":"s","colors":[)"
                             : R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"x":[)";
  for (int i = 0; i < 65537; ++i) {
    if (i > 0) text += ',';
    text += "[10,20,30]";
  }
  return text + "]}}";
}

void BM_LargeRequestRoundTrip(benchmark::State& state) {
  Server server(1);
  test_support::WsClient client;
  if (!client.connect(server.port).ok() || !client.read_text()) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string request = large_request(state.range(0) == 1);
  for (auto _ : state) {
    if (!client.send_text(request).ok() || !client.read_text()) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
  client.close();
}
BENCHMARK(BM_LargeRequestRoundTrip)->ArgName("preview")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LargeRequestInProcess(benchmark::State& state) {
  auto ctx = make_context();
  const std::string request = large_request(state.range(0) == 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(std::get<std::string>(server::handler::dispatch_rpc_request(*ctx, request)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_LargeRequestInProcess)->ArgName("preview")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One event emitted and received by every one of range(0) connections; range(1): worker threads.
void BM_EventFanOut(benchmark::State& state) {
  Server server(static_cast<int>(state.range(1)));
  const int count = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<test_support::WsClient>> clients;
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<test_support::WsClient>();
    if (!client->connect(server.port).ok() || !client->read_text()) {
      state.SkipWithError("connect failed");
      return;
    }
    clients.push_back(std::move(client));
  }
  nlohmann::json payload = {{"port", "COM3"}, {"colors", std::vector<int>(300, 128)}};  // a 100-LED frame
  for (auto _ : state) {
    server.ctx->broadcaster->emit("device-led-update", payload);
    for (auto& client : clients) {
      if (!client->read_text()) {
        state.SkipWithError("event lost");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  for (auto& client : clients) client->close();
}
BENCHMARK(BM_EventFanOut)->ArgNames({"clients", "threads"})->Args({1, 1})->Args({8, 1})->Args({8, 2})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
