#include "resource/system_state/focus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "platform/x11_connect.h"
#include "support/capture_log.h"
#include "support/capture_servers.h"
#include "support/eventually.h"
#include "support/recording_emitter.h"
#include "support/temp_dir.h"

namespace resource::system_state {
namespace {

namespace fs = std::filesystem;
using test_support::RecordingEmitter;

TEST(WindowTitle, Decoding) {
  std::string long_ascii(3000, 'x');
  // 2046 units, then a character of two units across the cut.
  std::string pair_at_cut = std::string(2046, 'y') + "\xF0\x9F\x98\x80" + "zz";
  std::string pair_before_cut = std::string(2045, 'y') + "\xF0\x9F\x98\x80" + "zz";
  struct {
    std::string bytes;
    bool utf8;
    std::optional<std::string> title;
  } table[] = {
      {"  Editor - file.txt \n", true, "Editor - file.txt"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"caf\xE9", false, "caf\xC3\xA9"},  // Latin-1
      {"caf\xE9", true, std::nullopt},    // not UTF-8
      {"   ", true, std::nullopt},
      {"", false, std::nullopt},
      {long_ascii, true, std::string(2047, 'x')},
      {long_ascii, false, std::string(2047, 'x')},
      {pair_at_cut, true, std::nullopt},
      {pair_before_cut, true, std::string(2045, 'y') + "\xF0\x9F\x98\x80"},
  };
  for (const auto& row : table) EXPECT_EQ(decode_window_title(row.bytes, row.utf8), row.title) << row.bytes.size();
}

TEST(FocusWatcher, NoDisplayLogsAndCoreCarriesOn) {
  auto& log = test_support::capture_log();
  log.take();
  SystemStateOptions options;
  options.watch_processes = false;
  options.display = "/nonexistent/x11-socket:0";
  { SystemStateService service(options); }  // the destructor joins the ended thread
  EXPECT_EQ(log.count("[system_state] Failed to install foreground watcher"), 1u);
}

// A client of the test's own X server that makes windows and sets their properties, standing in
// for applications and the window manager.
class XClient {
 public:
  explicit XClient(const std::string& display) : c_(platform::connect_x(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XClient() { xcb_disconnect(c_); }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
  }
  xcb_window_t window(uint32_t pid, const std::string& title) {
    xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    set_title(w, title);
    return w;
  }
  void set_title(xcb_window_t w, const std::string& title) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<uint32_t>(title.size()), title.data());
    sync();
  }
  void activate(xcb_window_t w) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &w);
    sync();
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

// Renamed copies of sleep that own the test's windows.
class App {
 public:
  App(const fs::path& dir, const std::string& name) {
    fs::path copy = dir / name;
    fs::copy_file("/bin/sleep", copy);
    auto pid = platform::spawn_process(copy, {"60"}, dir);
    pid_ = pid ? *pid : -1;
  }
  ~App() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_;
};

std::string focus_line(const std::string& reason, const std::string& current, const std::string& previous) {
  return R"(system.focus.changed {"current":)" + current + R"(,"previous":)" + previous + R"(,"reason":")" + reason +
         R"(","supported":true})";
}

TEST(FocusWatcher, FollowsTheActiveWindowAndItsTitle) {
  test_support::XvfbServer x;
  REQUIRE_STARTED(x.not_started());
  test_support::TempDir dir;
  App alpha(dir.path(), "Alpha-App");
  App beta(dir.path(), "beta-app");
  XClient client(x.display());
  auto a = client.window(alpha.pid(), "Alpha Title");
  client.activate(a);

  SystemStateOptions options;
  options.watch_processes = false;
  options.display = x.display();
  SystemStateService service(options);
  auto emitter = std::make_shared<RecordingEmitter>();
  service.set_event_emitter(emitter);
  // The start-up window is recorded without an event.
  const std::string alpha_json = R"({"app_name":"alpha-app","window_title":"Alpha Title"})";
  test_support::eventually([&] { return !(*service.snapshot("window_focus"))["current"].is_null(); });
  EXPECT_EQ((*service.snapshot("window_focus"))["current"].dump(), alpha_json);

  // The first foreground change carries the start-up window as previous.
  auto b = client.window(beta.pid(), "  Beta  ");
  client.activate(b);
  const std::string beta_json = R"({"app_name":"beta-app","window_title":"Beta"})";
  EXPECT_EQ(RecordingEmitter::lines(emitter->wait_take(1)),
            std::vector<std::string>{focus_line("foreground_changed", beta_json, alpha_json)});

  // Blanks around the same title, a title change of another window, and a window of Core's own
  // process send nothing; the long title then arrives cut.
  client.set_title(b, "Beta   ");
  client.set_title(a, "Alpha renamed");
  auto own = client.window(static_cast<uint32_t>(::getpid()), "Core itself");
  client.activate(own);
  client.set_title(b, std::string(3000, 'L'));
  const std::string long_json = R"({"app_name":"beta-app","window_title":")" + std::string(2047, 'L') + R"("})";
  EXPECT_EQ(RecordingEmitter::lines(emitter->wait_take(1)),
            std::vector<std::string>{focus_line("title_changed", long_json, beta_json)});

  // A title that goes empty.
  client.set_title(b, "");
  const std::string untitled_json = R"({"app_name":"beta-app","window_title":null})";
  EXPECT_EQ(RecordingEmitter::lines(emitter->wait_take(1)),
            std::vector<std::string>{focus_line("title_changed", untitled_json, long_json)});

  // A window that is gone before it is read gives absent values: no window at all.
  auto gone = client.window(alpha.pid(), "Gone");
  client.destroy(gone);
  client.activate(gone);
  EXPECT_EQ(RecordingEmitter::lines(emitter->wait_take(1)),
            std::vector<std::string>{focus_line("foreground_changed", "null", untitled_json)});

  // Back to the first window.
  client.activate(a);
  EXPECT_EQ(RecordingEmitter::lines(emitter->wait_take(1)),
            std::vector<std::string>{focus_line("foreground_changed",
                                                R"({"app_name":"alpha-app","window_title":"Alpha renamed"})", "null")});
}

}  // namespace
}  // namespace resource::system_state
