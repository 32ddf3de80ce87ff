// Peak memory and time of one large request handled in process.
//
//   request_memory [MiB] [numbers|known|colors]
//
// "numbers" sends {"x":[1,1,...]} to an unknown method (about 8 million numbers in 16 MiB),
// "known" the same params to set_locale, which reads its params as a value, "colors"
// update_led_edit_preview with that many bytes of [r,g,b] triples.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "manager/devices.h"
#include "model/startup_status.h"
#include "resource/screen/capture_settings.h"
#include "server/handler/rpc.h"
#include "server/server.h"
#include "shortcut/runtime.h"
#include "telemetry/telemetry.h"

namespace {

// CPU time of this thread: the machine may be shared, so wall time says little.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t bytes = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16) << 20;
  const std::string kind = argc > 2 ? argv[2] : "numbers";
  const bool colors = kind == "colors";

  server::HandlerContext ctx;
  ctx.config_dir = std::filesystem::temp_directory_path() / "core-request-memory";
  ctx.devices = std::make_shared<manager::DeviceManager>(manager::DeviceManagerOptions{ctx.config_dir, true});
  ctx.broadcaster = std::make_shared<server::EventBroadcaster>(server::kBroadcastCapacity);
  ctx.shortcuts = shortcut::ShortcutRuntime::create().runtime;
  ctx.startup = std::make_shared<runtime::StartupStatusTracker>([](const std::string&, const nlohmann::json&) {});
  ctx.capture = std::make_shared<resource::screen::CaptureSettings>();
  ctx.telemetry = std::make_shared<telemetry::InactiveTelemetry>();

  std::string text = colors            ? R"({"jsonrpc":"2.0","id":1,"method":"update_led_edit_preview","params":)"
                                         R"({"port":"COM3","outputId":"o1","sessionId":"s","colors":[)"
                     : kind == "known" ? R"({"jsonrpc":"2.0","id":1,"method":"set_locale","params":{"x":[)"
                                       : R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"x":[)";
  text.reserve(bytes + 64);
  size_t values = 0;
  while (text.size() < bytes) {
    if (values > 0) text += ',';
    text += colors ? "[10,20,30]" : "1";
    ++values;
  }
  text += "]}}";

  const long before = peak_kib();
  double start = cpu_ms();
  std::string reply = std::get<std::string>(server::handler::dispatch_rpc_request(ctx, text));
  double ms = cpu_ms() - start;
  const long after = peak_kib();
  // The same request again, with the process warmed up.
  start = cpu_ms();
  reply = std::get<std::string>(server::handler::dispatch_rpc_request(ctx, text));
  double again_ms = cpu_ms() - start;

  std::printf("request: %zu bytes, %zu %s\n", text.size(), values, colors ? "colours" : "numbers");
  std::printf("reply: %.120s\n", reply.c_str());
  std::printf("CPU time: %.1f ms (again: %.1f ms)\n", ms, again_ms);
  std::printf("peak RSS before the request: %.1f MiB, after: %.1f MiB, growth: %.1f MiB (%.2fx the text)\n",
              before / 1024.0, after / 1024.0, (after - before) / 1024.0,
              (after - before) * 1024.0 / static_cast<double>(text.size()));
  return 0;
}
