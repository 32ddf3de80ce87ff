#pragma once
// Real capture sources for tests: a private X server (Xvfb) with painted colours and RandR
// monitors, and a private PulseAudio daemon with a null sink and a null source. Each starts only
// when its program is installed; `not_started()` says why it is not running.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/facility.h"
#include "support/temp_dir.h"

namespace test_support {

// Starts `program` with `args`; stdout and stderr go to /dev/null unless `output_fd` is given, in
// which case it becomes the child's descriptor 3 too, and stderr goes to `error_fd` when given.
pid_t spawn_child(const std::vector<std::string>& args, int output_fd = -1,
                  const std::vector<std::string>& extra_env = {}, int error_fd = -1);
// Waits for the child and returns its exit status (-1 when it did not exit normally).
int wait_child(pid_t pid);
// Runs the program to completion and returns its exit status.
int run_program(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {});

class XvfbServer {
 public:
  // Xvfb on a free display number with one screen of that size (1920x1080x24 by default), tried
  // a few times. Empty `display()` when it could not start.
  // With `first_display`, the first free number from there on instead: a range that servers
  // taking the lowest free number do not reach keeps a stopped server's number for its restart.
  explicit XvfbServer(const std::string& screen = "1920x1080x24", const std::vector<std::string>& extra_args = {},
                      std::optional<int> first_display = std::nullopt);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N"; empty when the server is not running.
  const std::string& display() const { return display_; }
  // Why the last start (or restart) left no server running; nothing when it runs.
  const std::optional<NotStarted>& not_started() const { return not_started_; }

  // Fills the rectangle of the root window with 0xRRGGBB.
  void fill(int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t rgb);
  // Adds a RandR monitor (no outputs) with that geometry and millimetre size.
  void add_monitor(const std::string& name, int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t width_mm,
                   uint32_t height_mm);
  // Stops the server (captures then lose their connection). Its display number stays taken until
  // the object goes, so no server started meanwhile by another test answers on it.
  void stop();
  // Starts a stopped server again on its display number, with the same screen and arguments.
  // False when it could not start.
  bool restart();
  // The server's process id; -1 when it is not running.
  pid_t pid() const { return pid_; }

 private:
  struct Painter;
  // Starts Xvfb with `display_arg` (empty: a free number, which `display_` then takes) and the
  // arguments given beyond the server's own.
  bool start(const std::string& display_arg, const std::vector<std::string>& more_args);
  std::string screen_;
  std::vector<std::string> extra_args_;
  pid_t pid_ = -1;
  std::string display_;
  std::optional<NotStarted> not_started_;
  std::unique_ptr<Painter> painter_;
  int held_display_ = -1;  // keeps a stopped server's display number taken
};

class PulseServer {
 public:
  // A daemon of its own with sink "test" and source "mic", tried a few times. Empty `server()`
  // when it could not start.
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<socket>"; empty when the daemon could not start. It stays the address across stop() and
  // restart().
  const std::string& server() const { return server_; }
  // Why the last start (or restart) left no daemon running; nothing when it runs.
  const std::optional<NotStarted>& not_started() const { return not_started_; }

  // Runs pactl against the daemon; its exit status.
  int pactl(const std::vector<std::string>& args) const;
  // Plays a sine tone of `hz` into `sink` for `seconds` in the background; kill with stop_tone().
  void play_tone(const std::string& sink, double hz, double seconds);
  void stop_tone();

  // Kills the daemon outright, as a crash would; clients lose their connection. Returns once it
  // is gone.
  void stop();
  // Starts a stopped daemon again on the same socket, with the same sink and source. False when
  // it could not start.
  bool restart();
  // The same with these modules instead, loaded in this order (each "module-name arg=value ...").
  bool restart(const std::vector<std::string>& modules);
  // Stops the daemon with SIGSTOP: it still accepts connections but answers nothing until thaw().
  void freeze();
  void thaw();

 private:
  bool start(const std::vector<std::string>& modules);

  TempDir dir_;
  std::string server_;
  std::optional<NotStarted> not_started_;
  pid_t daemon_pid_ = -1;
  pid_t tone_pid_ = -1;
};

}  // namespace test_support
