#include "resource/screen/x11/xcb_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <xcb/damage.h>
#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "platform/x11_connect.h"

namespace resource::screen::x11 {
namespace {

// Frees what XCB allocates for replies and errors.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

constexpr uint8_t kBadMatch = 8;

bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

CaptureError lost_or(const Connection& connection, CaptureError other) {
  if (!connection.alive()) return CaptureError::invalid_state("X server connection lost");
  return other;
}

std::string atom_name(xcb_connection_t* conn, xcb_atom_t atom) {
  if (atom == XCB_ATOM_NONE) return {};
  XcbPtr<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// Whether the server's images of the root depth are 32-bit little-endian pixels (blue, green,
// red, pad), the layout every capturer hands on.
bool bgra_images(xcb_connection_t* conn, uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
  }
  return false;
}

// The capture area of display `index`: a monitor's rectangle, or nothing beyond the monitors.
CaptureResult<std::optional<Monitor>> monitor_at(Connection& connection, uint64_t index) {
  auto monitors = list_monitors(connection);
  if (!monitors) return monitors.error();
  if (index >= monitors->size()) return std::optional<Monitor>{};
  return std::optional<Monitor>((*monitors)[index]);
}

// Which source pixels stand for the blocks along one axis when a frame shrinks by averaging:
// every `step`-th pixel from `first` (at most 8 of them a block), `count` in all; block t averages
// the points begin[t] .. begin[t + 1] - 1. Reading an even lattice rather than every pixel keeps a
// large screen cheap, and the colours an effect samples are those of areas anyway.
struct LatticeAxis {
  uint32_t first = 0;
  uint32_t step = 1;
  uint32_t count = 1;
  std::vector<uint32_t> begin;
};

LatticeAxis lattice_axis(uint32_t extent, uint32_t cells) {
  constexpr uint32_t kPointsPerBlock = 8;
  LatticeAxis axis;
  const uint32_t block = std::max<uint32_t>(1, extent / cells);
  axis.step = std::max<uint32_t>(1, block / kPointsPerBlock);
  axis.first = axis.step / 2;
  axis.count = static_cast<uint32_t>((uint64_t{block} * cells - axis.first + axis.step - 1) / axis.step);
  axis.begin.resize(size_t{cells} + 1);
  for (uint32_t t = 0; t < cells; ++t) {
    const uint64_t start = uint64_t{t} * block;
    axis.begin[t] = start <= axis.first ? 0 : static_cast<uint32_t>((start - axis.first + axis.step - 1) / axis.step);
  }
  axis.begin[cells] = axis.count;
  return axis;
}

// The root window's picture format, or 0 when the server has no usable RENDER (0.6 or later, for
// transforms and filters).
xcb_render_pictformat_t root_picture_format(xcb_connection_t* conn, xcb_visualid_t root_visual) {
  const xcb_query_extension_reply_t* render = xcb_get_extension_data(conn, &xcb_render_id);
  if (render == nullptr || !render->present) return 0;
  XcbPtr<xcb_render_query_version_reply_t> version(
      xcb_render_query_version_reply(conn, xcb_render_query_version(conn, 0, 11), nullptr));
  if (!version || (version->major_version == 0 && version->minor_version < 6)) return 0;
  XcbPtr<xcb_render_query_pict_formats_reply_t> formats(
      xcb_render_query_pict_formats_reply(conn, xcb_render_query_pict_formats(conn), nullptr));
  if (!formats) return 0;
  for (auto screen = xcb_render_query_pict_formats_screens_iterator(formats.get()); screen.rem > 0;
       xcb_render_pictscreen_next(&screen)) {
    for (auto depth = xcb_render_pictscreen_depths_iterator(screen.data); depth.rem > 0;
         xcb_render_pictdepth_next(&depth)) {
      for (auto visual = xcb_render_pictdepth_visuals_iterator(depth.data); visual.rem > 0;
           xcb_render_pictvisual_next(&visual)) {
        if (visual.data->visual == root_visual) return visual.data->format;
      }
    }
  }
  return 0;
}

// The lattice picked on the server: the root window's picture, scaled by the lattice steps with
// the nearest-pixel filter, is composited into a pixmap of one pixel a lattice point, so the
// server copies a few hundred thousand pixels rather than the whole screen, and only those cross
// to Core.
class ServerLattice {
 public:
  static std::unique_ptr<ServerLattice> make(const Connection& connection, const Monitor& area, const LatticeAxis& x,
                                             const LatticeAxis& y) {
    xcb_connection_t* conn = connection.get();
    xcb_render_pictformat_t format = root_picture_format(conn, connection.root_visual());
    if (format == 0) return nullptr;
    auto lattice = std::unique_ptr<ServerLattice>(new ServerLattice(conn, x.count, y.count));
    lattice->pixmap_ = xcb_generate_id(conn);
    xcb_create_pixmap(conn, connection.root_depth(), lattice->pixmap_, connection.root(),
                      static_cast<uint16_t>(x.count), static_cast<uint16_t>(y.count));
    lattice->target_ = xcb_generate_id(conn);
    xcb_render_create_picture(conn, lattice->target_, lattice->pixmap_, format, 0, nullptr);
    // The screen as shown: windows included, not only the root's own background.
    const uint32_t include_inferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    lattice->source_ = xcb_generate_id(conn);
    xcb_render_create_picture(conn, lattice->source_, connection.root(), format, XCB_RENDER_CP_SUBWINDOW_MODE,
                              &include_inferiors);
    // Lattice pixel (i, j) centred at (i + 0.5, j + 0.5) maps to the centre of source pixel
    // (area.x + first + i * step, ...), which the nearest filter then takes exactly.
    auto fixed = [](double v) { return static_cast<xcb_render_fixed_t>(v * 65536.0); };
    auto offset = [](int32_t origin, const LatticeAxis& a) {
      return origin + a.first + 0.5 - static_cast<double>(a.step) / 2.0;
    };
    xcb_render_transform_t transform{
        fixed(x.step), 0, fixed(offset(area.x, x)), 0, fixed(y.step), fixed(offset(area.y, y)), 0, 0, fixed(1)};
    xcb_render_set_picture_transform(conn, lattice->source_, transform);
    static constexpr char kNearest[] = "nearest";
    xcb_render_set_picture_filter(conn, lattice->source_, sizeof kNearest - 1, kNearest, 0, nullptr);
    XcbPtr<xcb_generic_error_t> error(xcb_request_check(
        conn,
        xcb_render_composite_checked(conn, XCB_RENDER_PICT_OP_SRC, lattice->source_, XCB_NONE, lattice->target_, 0, 0,
                                     0, 0, 0, 0, static_cast<uint16_t>(x.count), static_cast<uint16_t>(y.count))));
    if (error || !connection.alive()) return nullptr;
    return lattice;
  }

  ~ServerLattice() {
    if (source_ != 0) xcb_render_free_picture(conn_, source_);
    if (target_ != 0) xcb_render_free_picture(conn_, target_);
    if (pixmap_ != 0) xcb_free_pixmap(conn_, pixmap_);
  }
  ServerLattice(const ServerLattice&) = delete;
  ServerLattice& operator=(const ServerLattice&) = delete;

  // Renders the lattice into the pixmap; the image request that follows sees it.
  void render() const {
    xcb_render_composite(conn_, XCB_RENDER_PICT_OP_SRC, source_, XCB_NONE, target_, 0, 0, 0, 0, 0, 0,
                         static_cast<uint16_t>(width_), static_cast<uint16_t>(height_));
  }
  xcb_drawable_t pixmap() const { return pixmap_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  ServerLattice(xcb_connection_t* conn, uint32_t width, uint32_t height)
      : conn_(conn), width_(width), height_(height) {}

  xcb_connection_t* conn_;
  uint32_t width_;
  uint32_t height_;
  xcb_pixmap_t pixmap_ = 0;
  xcb_render_picture_t source_ = 0;
  xcb_render_picture_t target_ = 0;
};

// What both capturers share: the connection, the area, the target size and the frame buffer.
class XCapturer : public Capturer {
 public:
  XCapturer(std::unique_ptr<Connection> connection, Monitor area, TargetSize target)
      : connection_(std::move(connection)),
        area_(area),
        target_(target),
        lattice_x_(lattice_axis(area.width, target.width)),
        lattice_y_(lattice_axis(area.height, target.height)) {
    buffer_.assign(size_t{target_.width} * target_.height * 4, 0);
    track_damage();
  }
  ~XCapturer() override {
    if (damage_ != 0) xcb_damage_destroy(connection_->get(), damage_);
  }

 protected:
  // With the DAMAGE extension the server tells when anything on the screen was drawn: until it
  // does, a capture that falls due keeps the held frame, so an unchanged screen costs one short
  // round trip. The round trip brings in every report sent before its answer, and it shows a
  // server that went away as a lost connection rather than as a still screen. Without the
  // extension every capture grabs.
  bool unchanged_since_grab() override {
    if (damage_ == 0) return false;
    // A report already on the socket settles it without the round trip.
    take_events(xcb_poll_for_event);
    if (damaged_ || resized_) return false;
    xcb_connection_t* conn = connection_->get();
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    take_events();
    return connection_->alive() && !damaged_ && !resized_;
  }

  int change_fd() const override { return damage_ != 0 ? xcb_get_file_descriptor(connection_->get()) : -1; }

  bool change_pending() override {
    if (damage_ == 0) return true;
    take_events(xcb_poll_for_event);
    return damaged_ || resized_ || !connection_->alive();
  }

  // Whether the root window changed its size since the capturer was made: its area is then
  // stale and a new capturer reads the monitors again.
  bool resized() {
    take_events();
    return resized_;
  }

  // Starts a grab: what is drawn from now on is damage for the next one. The request goes before
  // the image request, so the server orders it first.
  void begin_grab() {
    if (damage_ == 0) return;
    subtract_sequence_ = xcb_damage_subtract(connection_->get(), damage_, XCB_NONE, XCB_NONE).sequence;
    damaged_ = false;
  }

  CapturedFrame frame() const override {
    return {buffer_.data(), buffer_.size(), size_t{target_.width} * 4, target_.width, target_.height,
            area_.width,    area_.height};
  }

  // An X error of a GetImage: outside the root (the screen shrank) asks for a new capturer.
  CaptureError image_error(const char* call, const xcb_generic_error_t* error) const {
    if (error != nullptr && error->error_code == kBadMatch) {
      return CaptureError::invalid_state("Capture area lies outside the screen");
    }
    return lost_or(*connection_, CaptureError::os(call, error != nullptr ? error->error_code : 0));
  }

  // Nearest pixel, as a plain stretch copy takes it.
  void shrink_nearest(const uint8_t* data, size_t stride) {
    for (uint32_t ty = 0; ty < target_.height; ++ty) {
      const uint8_t* row = data + (uint64_t{ty} * area_.height / target_.height) * stride;
      uint8_t* out = buffer_.data() + size_t{ty} * target_.width * 4;
      for (uint32_t tx = 0; tx < target_.width; ++tx) {
        const uint8_t* px = row + (uint64_t{tx} * area_.width / target_.width) * 4;
        out[tx * 4 + 0] = px[0];
        out[tx * 4 + 1] = px[1];
        out[tx * 4 + 2] = px[2];
        out[tx * 4 + 3] = 255;
      }
    }
  }

  // The mean of the lattice points of each block. `packed`: `data` holds only the lattice points,
  // one pixel each; otherwise it is the whole area.
  void average_lattice(const uint8_t* data, size_t stride, bool packed) {
    sums_.resize(size_t{target_.width} * 3);
    const size_t step_bytes = size_t{packed ? 1u : lattice_x_.step} * 4;
    for (uint32_t ty = 0; ty < target_.height; ++ty) {
      std::fill(sums_.begin(), sums_.end(), 0);
      const uint32_t rows = lattice_y_.begin[ty + 1] - lattice_y_.begin[ty];
      for (uint32_t ky = lattice_y_.begin[ty]; ky < lattice_y_.begin[ty + 1]; ++ky) {
        const uint8_t* row = data + size_t{packed ? ky : lattice_y_.first + ky * lattice_y_.step} * stride;
        for (uint32_t tx = 0; tx < target_.width; ++tx) {
          const uint32_t k0 = lattice_x_.begin[tx];
          const uint8_t* px = row + size_t{packed ? k0 : lattice_x_.first + k0 * lattice_x_.step} * 4;
          uint32_t b = 0, g = 0, r = 0;
          for (uint32_t k = k0; k < lattice_x_.begin[tx + 1]; ++k, px += step_bytes) {
            b += px[0];
            g += px[1];
            r += px[2];
          }
          uint32_t* sum = &sums_[size_t{tx} * 3];
          sum[0] += b;
          sum[1] += g;
          sum[2] += r;
        }
      }
      uint8_t* out = buffer_.data() + size_t{ty} * target_.width * 4;
      for (uint32_t tx = 0; tx < target_.width; ++tx) {
        const uint32_t count = std::max<uint32_t>(1, (lattice_x_.begin[tx + 1] - lattice_x_.begin[tx]) * rows);
        const uint32_t* sum = &sums_[size_t{tx} * 3];
        out[tx * 4 + 0] = static_cast<uint8_t>((sum[0] + count / 2) / count);
        out[tx * 4 + 1] = static_cast<uint8_t>((sum[1] + count / 2) / count);
        out[tx * 4 + 2] = static_cast<uint8_t>((sum[2] + count / 2) / count);
        out[tx * 4 + 3] = 255;
      }
    }
  }

  // GetImage of a rectangle of `drawable` over the socket, handed to `consume`.
  template <class Consume>
  CaptureResult<bool> read_over_socket(xcb_drawable_t drawable, int16_t x, int16_t y, uint32_t width, uint32_t height,
                                       Consume&& consume) {
    xcb_connection_t* conn = connection_->get();
    xcb_generic_error_t* raw_error = nullptr;
    XcbPtr<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(conn,
                            xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, static_cast<uint16_t>(width),
                                          static_cast<uint16_t>(height), ~0u),
                            &raw_error));
    XcbPtr<xcb_generic_error_t> error(raw_error);
    if (!reply) return image_error("xcb_get_image", error.get());
    if (static_cast<size_t>(xcb_get_image_data_length(reply.get())) < size_t{width} * 4 * height) {
      return CaptureError::os("xcb_get_image", 0);
    }
    consume(xcb_get_image_data(reply.get()));
    return true;
  }

  std::unique_ptr<Connection> connection_;
  Monitor area_;
  TargetSize target_;
  LatticeAxis lattice_x_;
  LatticeAxis lattice_y_;
  std::vector<uint8_t> buffer_;
  std::vector<uint32_t> sums_;

 private:
  // Reports damage to the root window (its inferiors included) once, until subtracted, and
  // changes of the root window's size.
  void track_damage() {
    xcb_connection_t* conn = connection_->get();
    const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn, connection_->root(), XCB_CW_EVENT_MASK, &structure);
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(conn, &xcb_damage_id);
    if (extension == nullptr || !extension->present) return;
    XcbPtr<xcb_damage_query_version_reply_t> version(
        xcb_damage_query_version_reply(conn, xcb_damage_query_version(conn, 1, 1), nullptr));
    if (!version) return;
    xcb_damage_damage_t damage = xcb_generate_id(conn);
    XcbPtr<xcb_generic_error_t> error(xcb_request_check(
        conn, xcb_damage_create_checked(conn, damage, connection_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
    if (error) return;
    damage_ = damage;
    damage_event_ = static_cast<uint8_t>(extension->first_event + XCB_DAMAGE_NOTIFY);
  }

  // Reads the events already queued (or, with xcb_poll_for_event, also those waiting on the
  // socket): damage reports and changes of the root window's size.
  void take_events(xcb_generic_event_t* (*next)(xcb_connection_t*) = xcb_poll_for_queued_event) {
    while (xcb_generic_event_t* event = next(connection_->get())) {
      const uint8_t type = event->response_type & 0x7f;
      // Damage reported before the last subtract (the whole root, as the server reports on
      // creation) was taken by the grab that followed it.
      const auto since_subtract = static_cast<int16_t>(event->sequence - static_cast<uint16_t>(subtract_sequence_));
      if (damage_ != 0 && type == damage_event_ && since_subtract >= 0) damaged_ = true;
      if (type == XCB_CONFIGURE_NOTIFY) {
        const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        if (configure->window == connection_->root() &&
            (configure->width != connection_->root_width() || configure->height != connection_->root_height())) {
          resized_ = true;
        }
      }
      std::free(event);
    }
  }

  xcb_damage_damage_t damage_ = 0;
  uint8_t damage_event_ = 0;
  unsigned int subtract_sequence_ = 0;
  bool damaged_ = true;  // nothing grabbed yet
  bool resized_ = false;
};

class GetImageCapturer final : public XCapturer {
 public:
  using XCapturer::XCapturer;

 protected:
  CaptureResult<bool> grab() override {
    if (resized()) return CaptureError::invalid_state("The screen's size changed");
    begin_grab();
    const size_t stride = size_t{area_.width} * 4;
    return read_over_socket(connection_->root(), static_cast<int16_t>(area_.x), static_cast<int16_t>(area_.y),
                            area_.width, area_.height, [&](const uint8_t* data) { shrink_nearest(data, stride); });
  }
};

class ShmCapturer final : public XCapturer {
 public:
  ShmCapturer(std::unique_ptr<Connection> connection, Monitor area, TargetSize target, bool server_lattice)
      : XCapturer(std::move(connection), area, target) {
    // Worth it only when the lattice is much smaller than the area (not for a budget near the
    // screen's own size).
    if (server_lattice && uint64_t{lattice_x_.count} * lattice_y_.count * 4 <= uint64_t{area_.width} * area_.height) {
      lattice_ = ServerLattice::make(*connection_, area_, lattice_x_, lattice_y_);
    }
    attach_segment();
  }
  ~ShmCapturer() override {
    lattice_.reset();
    if (segment_ != 0) xcb_shm_detach(connection_->get(), segment_);
    if (memory_ != nullptr) shmdt(memory_);
    xcb_flush(connection_->get());
  }

 protected:
  CaptureResult<bool> grab() override {
    if (resized()) return CaptureError::invalid_state("The screen's size changed");
    begin_grab();
    if (lattice_) lattice_->render();
    const Image image = source_image();
    const size_t stride = size_t{image.width} * 4;
    if (segment_ == 0) {
      return read_over_socket(image.drawable, image.x, image.y, image.width, image.height,
                              [&](const uint8_t* data) { average_lattice(data, stride, lattice_ != nullptr); });
    }
    xcb_connection_t* conn = connection_->get();
    xcb_generic_error_t* raw_error = nullptr;
    XcbPtr<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        conn,
        xcb_shm_get_image(conn, image.drawable, image.x, image.y, static_cast<uint16_t>(image.width),
                          static_cast<uint16_t>(image.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
        &raw_error));
    XcbPtr<xcb_generic_error_t> error(raw_error);
    if (!reply) return image_error("xcb_shm_get_image", error.get());
    average_lattice(static_cast<const uint8_t*>(memory_), stride, lattice_ != nullptr);
    return true;
  }

 private:
  // What the image request reads: the server's lattice, or the area of the root.
  struct Image {
    xcb_drawable_t drawable;
    int16_t x;
    int16_t y;
    uint32_t width;
    uint32_t height;
  };
  Image source_image() const {
    if (lattice_) return {lattice_->pixmap(), 0, 0, lattice_->width(), lattice_->height()};
    return {connection_->root(), static_cast<int16_t>(area_.x), static_cast<int16_t>(area_.y), area_.width,
            area_.height};
  }

  // Shares one segment of the image's size with the server; on any refusal the capturer reads
  // over the socket instead.
  void attach_segment() {
    xcb_connection_t* conn = connection_->get();
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(conn, &xcb_shm_id);
    if (shm == nullptr || !shm->present) return;
    const Image image = source_image();
    size_t bytes = size_t{image.width} * image.height * 4;
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return;
    void* memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return;
    }
    xcb_shm_seg_t segment = xcb_generate_id(conn);
    XcbPtr<xcb_generic_error_t> error(
        xcb_request_check(conn, xcb_shm_attach_checked(conn, segment, static_cast<uint32_t>(id), 0)));
    // Marked for removal now: it goes once both sides have detached, also when Core dies.
    shmctl(id, IPC_RMID, nullptr);
    if (error || !connection_->alive()) {
      shmdt(memory);
      return;
    }
    segment_ = segment;
    memory_ = memory;
  }

  std::unique_ptr<ServerLattice> lattice_;
  xcb_shm_seg_t segment_ = 0;
  void* memory_ = nullptr;
};

template <class T, class... Extra>
CaptureResult<std::unique_ptr<Capturer>> make_capturer(const std::string& display, uint64_t index, uint32_t budget,
                                                       bool whole_root_beyond, Extra... extra) {
  auto connection = Connection::open(display);
  if (!connection) return connection.error();
  Connection& c = **connection;
  if (!bgra_images(c.get(), c.root_depth())) {
    return CaptureError::unsupported(
        fmt::format("X server pixel format of depth {} is not 32-bit BGRA", c.root_depth()));
  }
  auto monitor = monitor_at(c, index);
  if (!monitor) return monitor.error();
  Monitor area;
  if (*monitor) {
    area = **monitor;
  } else if (whole_root_beyond) {
    area = Monitor{"", 0, 0, c.root_width(), c.root_height(), 0, 0};
  } else {
    return CaptureError::invalid_state("No monitor found for capture");
  }
  area.width = std::max<uint32_t>(1, area.width);
  area.height = std::max<uint32_t>(1, area.height);
  TargetSize target = target_size(area.width, area.height, budget);
  return std::unique_ptr<Capturer>(std::make_unique<T>(std::move(*connection), area, target, extra...));
}

}  // namespace

CaptureResult<std::unique_ptr<Connection>> Connection::open(const std::string& display) {
  if (display.empty()) return CaptureError::unsupported("No X display");
  int screen_number = 0;
  xcb_connection_t* conn = platform::connect_x(display.c_str(), &screen_number);
  if (int error = xcb_connection_has_error(conn); error != 0) {
    xcb_disconnect(conn);
    return CaptureError::os("xcb_connect", static_cast<uint32_t>(error));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(conn);
    return CaptureError::unsupported("X display has no screen");
  }
  const xcb_screen_t* screen = it.data;
  return std::unique_ptr<Connection>(new Connection(conn, screen->root, screen->root_depth, screen->root_visual,
                                                    screen->width_in_pixels, screen->height_in_pixels));
}

Connection::~Connection() { xcb_disconnect(conn_); }

bool Connection::alive() const { return xcb_connection_has_error(conn_) == 0; }

CaptureResult<std::vector<Monitor>> list_monitors(Connection& connection) {
  xcb_connection_t* conn = connection.get();
  std::vector<Monitor> out;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn, &xcb_randr_id);
  bool monitors_known = false;
  if (randr != nullptr && randr->present) {
    XcbPtr<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
    if (version && (version->major_version > 1 || version->minor_version >= 5)) {
      xcb_generic_error_t* raw_error = nullptr;
      XcbPtr<xcb_randr_get_monitors_reply_t> reply(
          xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, connection.root(), 1), &raw_error));
      XcbPtr<xcb_generic_error_t> error(raw_error);
      if (!reply) {
        return lost_or(connection, CaptureError::os("xcb_randr_get_monitors", error ? error->error_code : 0));
      }
      monitors_known = true;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        out.push_back(Monitor{atom_name(conn, m->name), m->x, m->y, std::max<uint32_t>(1, m->width),
                              std::max<uint32_t>(1, m->height), m->width_in_millimeters, m->height_in_millimeters});
      }
    }
  }
  if (!connection.alive()) return CaptureError::invalid_state("X server connection lost");
  if (!monitors_known) {
    out.push_back(Monitor{"", 0, 0, std::max<uint32_t>(1, connection.root_width()),
                          std::max<uint32_t>(1, connection.root_height()), 0, 0});
  }
  return out;
}

CaptureResult<std::vector<DisplayInfo>> enumerate_displays(const std::string& display) {
  auto connection = Connection::open(display);
  if (!connection) return connection.error();
  auto monitors = list_monitors(**connection);
  if (!monitors) return monitors.error();
  std::vector<DisplayInfo> out;
  for (size_t i = 0; i < monitors->size(); ++i) {
    const Monitor& m = (*monitors)[i];
    DisplayInfo info;
    info.index = i;
    info.name = blank(m.name) ? fmt::format("Display {}", i + 1) : m.name;
    info.width = m.width;
    info.height = m.height;
    if (m.width_mm > 0) info.width_mm = m.width_mm;
    if (m.height_mm > 0) info.height_mm = m.height_mm;
    out.push_back(std::move(info));
  }
  return out;
}

CaptureResult<std::unique_ptr<Capturer>> make_shm_capturer(const std::string& display, uint64_t index, uint32_t budget,
                                                           Shrink shrink) {
  return make_capturer<ShmCapturer>(display, index, budget, false, shrink == Shrink::ServerLattice);
}

CaptureResult<std::unique_ptr<Capturer>> make_get_image_capturer(const std::string& display, uint64_t index,
                                                                 uint32_t budget) {
  return make_capturer<GetImageCapturer>(display, index, budget, true);
}

common::Result<std::unique_ptr<DpmsProbe>> DpmsProbe::open(const std::string& display) {
  auto connection = Connection::open(display);
  if (!connection) return common::fail(connection.error().text());
  xcb_connection_t* conn = (*connection)->get();
  const xcb_query_extension_reply_t* dpms = xcb_get_extension_data(conn, &xcb_dpms_id);
  if (dpms == nullptr || !dpms->present) return common::fail("The X server offers no DPMS");
  XcbPtr<xcb_dpms_capable_reply_t> capable(xcb_dpms_capable_reply(conn, xcb_dpms_capable(conn), nullptr));
  if (!capable || !capable->capable) return common::fail("The X server's screen is not DPMS capable");
  return std::unique_ptr<DpmsProbe>(new DpmsProbe(std::move(*connection)));
}

common::Result<uint8_t> DpmsProbe::poll() {
  xcb_connection_t* conn = connection_->get();
  XcbPtr<xcb_dpms_info_reply_t> info(xcb_dpms_info_reply(conn, xcb_dpms_info(conn), nullptr));
  if (!info) {
    return common::fail(connection_->alive() ? "DPMSInfo failed" : "X server connection lost");
  }
  if (!info->state) return uint8_t{1};
  return static_cast<uint8_t>(info->power_level == XCB_DPMS_DPMS_MODE_ON ? 1 : 0);
}

}  // namespace resource::screen::x11
