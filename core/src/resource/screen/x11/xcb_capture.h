#pragma once
// Screen capture on an X server, over XCB: the display list from the server's active RandR
// monitors, the two capturers, and the DPMS power level.
//
// XCB rather than Xlib: XCB hands protocol errors back to the request's caller and reports a lost
// server as a connection error, whereas Xlib's process-wide error handlers end the process and
// would fight the tray's GTK over them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "resource/screen/capture_service.h"
#include "resource/screen/frame.h"
#include "resource/screen/power_probe.h"

struct xcb_connection_t;

namespace resource::screen::x11 {

// One connection to an X server and the root window of its first screen.
class Connection {
 public:
  // `display` as in $DISPLAY; empty is no display (Unsupported).
  static CaptureResult<std::unique_ptr<Connection>> open(const std::string& display);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return conn_; }
  uint32_t root() const { return root_; }
  uint8_t root_depth() const { return root_depth_; }
  uint32_t root_visual() const { return root_visual_; }
  uint32_t root_width() const { return root_width_; }
  uint32_t root_height() const { return root_height_; }
  // False once the server is gone.
  bool alive() const;

 private:
  Connection(xcb_connection_t* conn, uint32_t root, uint8_t depth, uint32_t visual, uint32_t width, uint32_t height)
      : conn_(conn), root_(root), root_depth_(depth), root_visual_(visual), root_width_(width), root_height_(height) {}

  xcb_connection_t* conn_;
  uint32_t root_;
  uint8_t root_depth_;
  uint32_t root_visual_;
  uint32_t root_width_;
  uint32_t root_height_;
};

// One active monitor, in root-window coordinates.
struct Monitor {
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t width_mm = 0;
  uint32_t height_mm = 0;
};

// The active RandR monitors in the server's order; the whole root as one monitor when the server
// has no RandR 1.5.
CaptureResult<std::vector<Monitor>> list_monitors(Connection& connection);

// The display list: one entry a monitor, named "Display {}" (index + 1) when its name is blank.
CaptureResult<std::vector<DisplayInfo>> enumerate_displays(const std::string& display);

// Where the lattice of a shrinking capture is picked: by the server (RENDER), or by Core from an
// image of the whole area (also where the server has no RENDER).
enum class Shrink : uint8_t { ServerLattice, ClientLattice };

// "dxgi" and "graphics": the monitor's rectangle shrunk to the budget by averaging blocks of
// pixels over an even lattice of at most 8 x 8 points a block. With RENDER the server picks the
// lattice points into a small pixmap, which Core reads; otherwise Core reads the whole rectangle.
// Images come over MIT-SHM, or over the socket when the server has no MIT-SHM or refuses the
// segment. An index beyond the monitors is InvalidState. Both capturers grab only after the server
// reported damage (DAMAGE extension), and a change of the screen's size is InvalidState.
CaptureResult<std::unique_ptr<Capturer>> make_shm_capturer(const std::string& display, uint64_t index, uint32_t budget,
                                                           Shrink shrink = Shrink::ServerLattice);

// "gdi": GetImage of the monitor's rectangle (the whole root for an index beyond the monitors),
// shrunk to the budget by taking the nearest pixel.
CaptureResult<std::unique_ptr<Capturer>> make_get_image_capturer(const std::string& display, uint64_t index,
                                                                 uint32_t budget);

// The server's DPMS state as a display power state: 1 on (or DPMS disabled), 0 standby, suspend
// or off.
class DpmsProbe final : public PowerProbe {
 public:
  // Fails when there is no display or the server offers no DPMS.
  static common::Result<std::unique_ptr<DpmsProbe>> open(const std::string& display);
  common::Result<uint8_t> poll() override;

 private:
  explicit DpmsProbe(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
  std::unique_ptr<Connection> connection_;
};

}  // namespace resource::screen::x11
