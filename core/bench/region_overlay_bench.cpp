// The shell's region overlay and extension-page handler: from the call to the overlay mapped on a
// private Xvfb's 1920x1080 monitor (the screen snapshot included; the window is then closed with
// Esc through XTest, untimed), and the handler's time for a 1 MiB script file.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "lib/ext_page.h"
#include "lib/region_overlay.h"
#include "support/capture_servers.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The private display and GTK on it, set up once; nothing when either fails.
bool display_ready() {
  static test_support::XvfbServer server("1920x1080x24");
  static bool ready = [] {
    if (server.display().empty()) return false;
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    gdk_set_allowed_backends("x11");
    return static_cast<bool>(gtk_init_check(nullptr, nullptr));
  }();
  return ready;
}

template <class F>
bool pump_until(F&& condition) {
  auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (condition()) return true;
    std::this_thread::yield();
  }
  return condition();
}

void press_escape(xcb_connection_t* conn, xcb_key_symbols_t* symbols) {
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, 0xff1b);
  xcb_keycode_t code = codes != nullptr ? codes[0] : 0;
  std::free(codes);
  xcb_test_fake_input(conn, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(conn, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

void BM_OverlayViewable(benchmark::State& state) {
  if (!display_ready()) {
    state.SkipWithError("no private display (Xvfb)");
    return;
  }
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(conn);
  for (auto _ : state) {
    std::optional<tevra::region::OverlayResult> result;
    bool shown = false;
    auto start = Clock::now();
    tevra::region::run_region_overlay(
        tevra::region::Monitor{0, 0, 1920, 1080, 1}, [&](tevra::region::OverlayResult r) { result = std::move(r); },
        [&] { shown = true; });
    // Shown: the server reported the window mapped (viewable).
    if (!pump_until([&] { return shown; })) {
      state.SkipWithError("the overlay did not appear");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // Esc until the overlay has gone.
    pump_until([&] {
      if (!result) press_escape(conn, symbols);
      return result.has_value();
    });
  }
  xcb_key_symbols_free(symbols);
  xcb_disconnect(conn);
}
BENCHMARK(BM_OverlayViewable)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ServeScriptFile(benchmark::State& state) {
  test_support::TempDir dir;
  std::string script(static_cast<size_t>(state.range(0)), 'x');
  test_support::write_file(dir / "page" / "app.js", script);
  tevra::ext_page::Registry registry;
  auto token = registry.add("ext.bench", dir / "page");
  if (!token) {
    state.SkipWithError(token.error().c_str());
    return;
  }
  tevra::ext_page::Request request{"/app.js", std::nullopt, "corvalt-ext-page-token=" + *token, std::nullopt};
  for (auto _ : state) {
    auto response = tevra::ext_page::serve_ext_page(request, registry, "ws://127.0.0.1:1");
    benchmark::DoNotOptimize(response.body.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServeScriptFile)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
