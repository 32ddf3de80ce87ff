#include "support/capture_servers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <xcb/randr.h>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include "platform/x11_connect.h"

extern char** environ;

namespace test_support {

pid_t spawn_child(const std::vector<std::string>& args, int output_fd, const std::vector<std::string>& extra_env,
                  int error_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (error_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, error_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, 3);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& e : extra_env) env_strings.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_program(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  pid_t pid = spawn_child(args, -1, extra_env);
  return pid < 0 ? -1 : wait_child(pid);
}

struct XvfbServer::Painter {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_gcontext_t gc = 0;
  ~Painter() {
    if (conn != nullptr) xcb_disconnect(conn);
  }
};

XvfbServer::XvfbServer(const std::string& screen_size, const std::vector<std::string>& extra_args,
                       std::optional<int> first_display)
    : screen_(screen_size), extra_args_(extra_args) {
  if (!program_installed("Xvfb")) {
    not_started_ = program_missing("Xvfb");
    return;
  }
  if (!first_display) {
    // The server picks a free number itself, yet one starting beside it may take the same.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
      if (start("", {})) return;
    }
    return;
  }
  // A number in use makes the server exit at once; the next one is tried.
  for (int number = *first_display; number < *first_display + 64; ++number) {
    if (start(":" + std::to_string(number), {})) return;
  }
}

bool XvfbServer::start(const std::string& display_arg, const std::vector<std::string>& more_args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    not_started_ = did_not_start(std::string("Xvfb did not start: no pipe: ") + std::strerror(errno));
    return false;
  }
  // Where the server says why it stops.
  std::FILE* errors = std::tmpfile();
  if (errors == nullptr) {
    close(fds[0]);
    close(fds[1]);
    not_started_ = did_not_start(std::string("Xvfb did not start: no file for its errors: ") + std::strerror(errno));
    return false;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> errors_closed(errors, &std::fclose);
  std::vector<std::string> args{"Xvfb"};
  if (!display_arg.empty()) args.push_back(display_arg);
  args.insert(args.end(), {"-displayfd", "3", "-screen", "0", screen_, "-nolisten", "tcp"});
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  args.insert(args.end(), more_args.begin(), more_args.end());
  pid_ = spawn_child(args, fds[1], {}, fileno(errors));
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (pid_ < 0 || number.empty()) {
    if (pid_ > 0) wait_child(pid_);
    not_started_ =
        did_not_start(pid_ < 0 ? "Xvfb could not be run" : "Xvfb did not start: " + last_words(fileno(errors)));
    pid_ = -1;
    return false;
  }
  painter_ = std::make_unique<Painter>();
  // Through the process-wide lock: capture threads of the code under test may be connecting now.
  painter_->conn = platform::connect_x((":" + number).c_str(), nullptr);
  if (xcb_connection_has_error(painter_->conn)) {
    painter_.reset();
    kill(pid_, SIGTERM);
    wait_child(pid_);
    pid_ = -1;
    not_started_ = did_not_start("Xvfb on :" + number + " took no connection: " + last_words(fileno(errors)));
    return false;
  }
  display_ = ":" + number;
  not_started_.reset();
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(painter_->conn)).data;
  painter_->root = screen->root;
  painter_->gc = xcb_generate_id(painter_->conn);
  xcb_create_gc(painter_->conn, painter_->gc, painter_->root, 0, nullptr);
  xcb_randr_query_version_reply_t* version =
      xcb_randr_query_version_reply(painter_->conn, xcb_randr_query_version(painter_->conn, 1, 5), nullptr);
  std::free(version);
  return true;
}

bool XvfbServer::restart() {
  if (pid_ > 0 || display_.empty()) return pid_ > 0;
  // The number stays held while the new server starts, so that no server another test starts
  // meanwhile takes it: the new one leaves the held abstract address alone and listens on the
  // socket file only, which clients try once the abstract address refuses them.
  return start(display_,
               held_display_ >= 0 ? std::vector<std::string>{"-nolisten", "local"} : std::vector<std::string>{});
}

XvfbServer::~XvfbServer() {
  stop();
  if (held_display_ >= 0) close(held_display_);
}

void XvfbServer::stop() {
  painter_.reset();
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    wait_child(pid_);
    pid_ = -1;
    // A socket bound to the display's abstract address (not listening) makes a starting X server
    // pass over the number, and a client's connection to it is refused.
    if (!display_.empty()) {
      const std::string address = "/tmp/.X11-unix/X" + display_.substr(1);
      sockaddr_un name{};
      name.sun_family = AF_UNIX;
      std::memcpy(name.sun_path + 1, address.data(), address.size());
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
      if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&name), length) == 0) {
        held_display_ = fd;
      } else if (fd >= 0) {
        close(fd);
      }
    }
  }
}

void XvfbServer::fill(int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t rgb) {
  uint32_t value = rgb;
  xcb_change_gc(painter_->conn, painter_->gc, XCB_GC_FOREGROUND, &value);
  xcb_rectangle_t rect{x, y, width, height};
  xcb_poly_fill_rectangle(painter_->conn, painter_->root, painter_->gc, 1, &rect);
  std::free(xcb_get_input_focus_reply(painter_->conn, xcb_get_input_focus(painter_->conn), nullptr));
}

void XvfbServer::add_monitor(const std::string& name, int16_t x, int16_t y, uint16_t width, uint16_t height,
                             uint32_t width_mm, uint32_t height_mm) {
  xcb_connection_t* conn = painter_->conn;
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  // SetMonitor by hand: the request and one monitor record without outputs.
  struct {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t length = 0;
    xcb_window_t window = 0;
    xcb_randr_monitor_info_t info{};
  } request;
  static_assert(sizeof(request) == 32);
  request.window = painter_->root;
  request.info.name = atom->atom;
  request.info.x = x;
  request.info.y = y;
  request.info.width = width;
  request.info.height = height;
  request.info.width_in_millimeters = width_mm;
  request.info.height_in_millimeters = height_mm;
  std::free(atom);
  struct iovec parts[3];
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof(request);
  xcb_protocol_request_t protocol{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  xcb_void_cookie_t cookie{xcb_send_request(conn, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
  std::free(xcb_request_check(conn, cookie));
}

namespace {
const std::vector<std::string> kPulseModules = {"module-null-sink sink_name=test",
                                                "module-null-source source_name=mic"};
}  // namespace

PulseServer::PulseServer() {
  for (const char* program : {"pulseaudio", "pactl"}) {
    if (!program_installed(program)) {
      not_started_ = program_missing(program);
      return;
    }
  }
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (start(kPulseModules)) {
      server_ = "unix:" + (dir_.path() / "native").string();
      return;
    }
  }
}

bool PulseServer::start(const std::vector<std::string>& modules) {
  std::string runtime = dir_.path().string();
  std::string socket = (dir_.path() / "native").string();
  std::vector<std::string> env = {"PULSE_RUNTIME_PATH=" + runtime, "PULSE_STATE_PATH=" + runtime, "HOME=" + runtime,
                                  "XDG_CONFIG_HOME=" + runtime};
  std::vector<std::string> args = {"pulseaudio",
                                   "-n",
                                   "-D",
                                   "--exit-idle-time=-1",
                                   "--disallow-exit",
                                   "--system=false",
                                   "--use-pid-file=yes",
                                   "--log-target=stderr",
                                   "-L",
                                   "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"};
  for (const auto& module : modules) {
    args.emplace_back("-L");
    args.push_back(module);
  }
  // Where the daemon says why it stops.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> errors(std::tmpfile(), &std::fclose);
  if (!errors) {
    not_started_ =
        did_not_start(std::string("pulseaudio did not start: no file for its errors: ") + std::strerror(errno));
    return false;
  }
  pid_t child = spawn_child(args, -1, env, fileno(errors.get()));
  int status = child < 0 ? -1 : wait_child(child);
  std::ifstream pid_file(dir_.path() / "pid");
  pid_t pid = -1;
  pid_file >> pid;
  if (status != 0 || pid <= 0) {
    // A daemon that came up all the same would hold the socket that the next try needs.
    if (status != 0 && pid > 0) kill(pid, SIGKILL);
    not_started_ = did_not_start(child < 0 ? "pulseaudio could not be run"
                                           : "pulseaudio did not start: " + last_words(fileno(errors.get())));
    return false;
  }
  daemon_pid_ = pid;
  not_started_.reset();
  return true;
}

PulseServer::~PulseServer() {
  stop_tone();
  // Not our child (it daemonised), so nothing to wait for; killed outright, it leaves nothing
  // behind but the temporary folder, which goes next.
  if (daemon_pid_ > 0) kill(daemon_pid_, SIGKILL);
}

void PulseServer::stop() {
  stop_tone();
  if (daemon_pid_ <= 0) return;
  kill(daemon_pid_, SIGKILL);
  // Gone once it no longer exists or is a zombie (its sockets closed) that nobody reaps yet.
  const auto stat = "/proc/" + std::to_string(daemon_pid_) + "/stat";
  for (int i = 0; i < 5000; ++i) {
    std::ifstream in(stat);
    std::string pid, name, state;
    if (!(in >> pid >> name >> state) || state == "Z") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  daemon_pid_ = -1;
  // A pid file naming a zombie would make the next daemon think it still runs.
  std::filesystem::remove(dir_.path() / "pid");
}

bool PulseServer::restart() { return restart(kPulseModules); }

bool PulseServer::restart(const std::vector<std::string>& modules) {
  if (server_.empty()) return false;
  return daemon_pid_ > 0 || start(modules);
}

void PulseServer::freeze() {
  if (daemon_pid_ > 0) kill(daemon_pid_, SIGSTOP);
}

void PulseServer::thaw() {
  if (daemon_pid_ > 0) kill(daemon_pid_, SIGCONT);
}

int PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"pactl", "--server=" + server_};
  full.insert(full.end(), args.begin(), args.end());
  return run_program(full);
}

void PulseServer::play_tone(const std::string& sink, double hz, double seconds) {
  stop_tone();
  // A 16-bit mono WAV file of the tone.
  const uint32_t rate = 44100;
  auto frames = static_cast<uint32_t>(rate * seconds);
  std::vector<int16_t> samples(frames);
  for (uint32_t i = 0; i < frames; ++i) {
    samples[i] = static_cast<int16_t>(std::lround(16000.0 * std::sin(2.0 * M_PI * hz * i / rate)));
  }
  auto path = dir_.path() / "tone.wav";
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  uint32_t data_bytes = frames * 2;
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
  out.close();
  tone_pid_ = spawn_child({"paplay", "--server=" + server_, "--latency-msec=20", "-d", sink, path.string()});
}

void PulseServer::stop_tone() {
  if (tone_pid_ > 0) {
    kill(tone_pid_, SIGTERM);
    wait_child(tone_pid_);
    tone_pid_ = -1;
  }
}

}  // namespace test_support
