// GTK and the web view under a private Xvfb, in this process. The display is set up once, before
// the first test; GTK keeps its connection until the process ends, so the server goes last.
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "gui/gui_env.h"
#include "lib/web_profile.h"
#include "support/capture_servers.h"

namespace tevra_gui {
namespace {

std::unique_ptr<test_support::XvfbServer> g_server;
bool g_ready = false;
std::optional<test_support::NotStarted> g_not_started;

class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_server = std::make_unique<test_support::XvfbServer>(kScreen);
    g_not_started = g_server->not_started();
    if (g_not_started) return;
    ::setenv("DISPLAY", g_server->display().c_str(), 1);
    ::setenv("GDK_SCALE", "2", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    gdk_set_allowed_backends("x11");
    g_ready = gtk_init_check(nullptr, nullptr);
    if (!g_ready) g_not_started = test_support::did_not_start("GTK could not open " + g_server->display());
  }
};

}  // namespace

bool display_ready() { return g_ready; }
const std::optional<test_support::NotStarted>& display_not_started() { return g_not_started; }
test_support::XvfbServer& server() { return *g_server; }

void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace tevra_gui

int main(int argc, char** argv) {
  // The engine's environment as the shell sets it, before any thread starts.
  tevra::web_profile::set_engine_environment();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tevra_gui::GuiEnvironment);
  int code = RUN_ALL_TESTS();
  // GTK and WebKit keep their objects until the process ends; the server goes, then the process,
  // without running exit handlers that would find them.
  tevra_gui::g_server.reset();
  std::_Exit(code);
}
