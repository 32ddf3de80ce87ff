// The termios serial port over pseudo-terminal pairs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "resource/controller/serial_port.h"

namespace {

using resource::controller::SerialPacing;
using resource::controller::SerialPort;

struct Pty {
  Pty() { EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0); }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  std::string read_master(size_t count) {
    std::string out;
    while (out.size() < count) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buffer[256];
      ssize_t n = ::read(master, buffer, std::min(sizeof buffer, count - out.size()));
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  int master = -1;
  int slave = -1;
  char name[128] = {};
};

std::unique_ptr<SerialPort> open_port(const Pty& pty,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  auto port = SerialPort::open(pty.name, 115200, timeout);
  EXPECT_TRUE(port.ok()) << port.error();
  return port.ok() ? std::move(*port) : nullptr;
}

TEST(SerialPort, WritesAndReadsRawBytes) {
  Pty pty;
  auto port = open_port(pty);
  ASSERT_TRUE(port);
  // Raw mode: no newline translation, zero bytes and bytes above 127 pass.
  const std::vector<uint8_t> out{'a', '\n', 0, 0xFF, '\r'};
  ASSERT_TRUE(port->write_all(out).ok());
  EXPECT_EQ(pty.read_master(out.size()), std::string("a\n\0\xFF\r", 5));

  ASSERT_EQ(::write(pty.master, "xyz\n", 4), 4);
  std::vector<uint8_t> buffer(16);
  auto read = port->read(buffer);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_GT(*read, 0u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(*read)),
            std::string("xyz\n").substr(0, *read));
}

TEST(SerialPort, ReadWithNothingPendingGivesNoBytes) {
  Pty pty;
  auto port = open_port(pty, std::chrono::milliseconds(1));
  ASSERT_TRUE(port);
  std::vector<uint8_t> buffer(8);
  auto read = port->read(buffer);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, 0u);
}

TEST(SerialPort, ClearInputDiscardsWhatArrived) {
  Pty pty;
  auto port = open_port(pty, std::chrono::milliseconds(1));
  ASSERT_TRUE(port);
  ASSERT_EQ(::write(pty.master, "old", 3), 3);
  pollfd p{port->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_TRUE(port->clear_input().ok());
  std::vector<uint8_t> buffer(8);
  auto read = port->read(buffer);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, 0u);
}

TEST(SerialPort, OpenIsExclusiveAndFailuresCarryTheSystemText) {
  Pty pty;
  int exclusive = 0;
  ASSERT_EQ(::ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  auto first = open_port(pty);
  ASSERT_TRUE(first);
  ASSERT_EQ(::ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  if (::geteuid() != 0) {
    // The system administrator may open an exclusive terminal anyway; everybody else is refused.
    auto second = SerialPort::open(pty.name, 115200, std::chrono::milliseconds(10));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Device or resource busy");
  }
  first.reset();
  ASSERT_EQ(::ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "the claim ends with the port, also while others keep the terminal open";

  auto missing = SerialPort::open("/nonexistent/ttyS9", 115200, std::chrono::milliseconds(10));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(SerialPort, WriteTimesOutWhenThePeerStopsReading) {
  Pty pty;
  auto port = open_port(pty, std::chrono::milliseconds(1));
  ASSERT_TRUE(port);
  // Far more than a pseudo-terminal buffers while nobody reads the other side.
  std::vector<uint8_t> block(1 << 20, 'x');
  auto written = port->write_all(block);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Connection timed out");
}

// Frames of a size no buffer is a multiple of, each filled with its own number.
constexpr size_t kFrameSize = 999;

std::vector<uint8_t> numbered_frame(uint8_t number) { return std::vector<uint8_t>(kFrameSize, number); }

TEST(SerialPort, AWriteCutByTheTimeOutIsFinishedBeforeAnyLaterByte) {
  Pty pty;
  auto port = open_port(pty, std::chrono::milliseconds(20));
  ASSERT_TRUE(port);
  // Nobody reads until the pseudo-terminal's buffer is full and a frame is cut.
  uint8_t next = 1;
  std::vector<uint8_t> sent;
  while (next < 250) {
    auto written = port->write_all(numbered_frame(next));
    if (!written.ok()) {
      EXPECT_EQ(written.error(), "Connection timed out");
      break;
    }
    sent.push_back(next++);
  }
  ASSERT_LT(next, 250) << "the buffer never filled";
  const uint8_t cut = next++;
  // Still stuck: this frame cannot even finish the cut one and sends none of its own bytes. On a
  // busy machine the pseudo-terminal may only have been slow to move its buffer on; then the cut
  // one is finished first and this one follows whole.
  const uint8_t behind = next++;
  const bool behind_sent = port->write_all(numbered_frame(behind)).ok();

  std::string stream;
  std::atomic<bool> written_all{false};
  std::thread reader([&] {
    for (;;) {
      pollfd p{pty.master, POLLIN, 0};
      if (::poll(&p, 1, 300) <= 0) {
        if (written_all) return;
        continue;
      }
      char buffer[4096];
      ssize_t n = ::read(pty.master, buffer, sizeof buffer);
      if (n <= 0) return;
      stream.append(buffer, static_cast<size_t>(n));
    }
  });
  const uint8_t last = next;
  // The reader may start late on a busy machine: the last write waits for it as long as it takes.
  ASSERT_TRUE(port->set_timeout(std::chrono::seconds(10)).ok());
  auto after = port->write_all(numbered_frame(last));
  written_all = true;
  reader.join();
  ASSERT_TRUE(after.ok()) << after.error();
  // Whole frames only: every one before the cut, the rest of the cut one, then the last.
  ASSERT_EQ(stream.size() % kFrameSize, 0u) << stream.size();
  std::vector<uint8_t> frames;
  for (size_t at = 0; at < stream.size(); at += kFrameSize) {
    EXPECT_EQ(stream.substr(at, kFrameSize), std::string(kFrameSize, stream[at]))
        << "frame at " << at << " is not whole";
    frames.push_back(static_cast<uint8_t>(stream[at]));
  }
  sent.push_back(cut);
  if (behind_sent) sent.push_back(behind);
  sent.push_back(last);
  EXPECT_EQ(frames, sent);
}

TEST(SerialPort, BacklogFollowsTheBaudRate) {
  Pty pty;
  auto port = SerialPort::open(pty.name, 9600, std::chrono::milliseconds(2000));
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_FALSE((*port)->backlog().busy());
  // 960 bytes of ten bits at 9600 baud take a second from their write, however fast the other
  // side reads them: what is left is that second less the time since, whatever that time was.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE((*port)->write_all(std::vector<uint8_t>(960, 1)).ok());
  EXPECT_EQ(pty.read_master(960).size(), 960u);
  auto backlog = (*port)->backlog();
  const auto since = std::chrono::steady_clock::now() - before;
  EXPECT_GE(backlog.left + since, std::chrono::milliseconds(999));
  EXPECT_LE(backlog.left, std::chrono::seconds(1));
  // Nothing is queued: the time is the port's own count of the wire, done when it has passed.
  EXPECT_TRUE(backlog.exact);
}

// A native USB port ignores its baud rate: what the reader took is gone, and only what the
// kernel still holds counts.
TEST(SerialPort, ANativeUsbPortsBacklogIsTheKernelsQueue) {
  Pty pty;
  auto port = SerialPort::open(pty.name, 9600, std::chrono::milliseconds(2000), SerialPacing::OutputQueue);
  ASSERT_TRUE(port.ok()) << port.error();
  ASSERT_TRUE((*port)->write_all(std::vector<uint8_t>(960, 1)).ok());
  EXPECT_EQ(pty.read_master(960).size(), 960u);
  EXPECT_FALSE((*port)->backlog().busy());

  // A socket's kernel queue holds what its peer has not read, as a CDC-ACM port's holds what
  // the device has not taken.
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
  common::UniqueFd peer(ends[1]);
  auto socket =
      SerialPort::adopt(common::UniqueFd(ends[0]), 9600, std::chrono::milliseconds(2000), SerialPacing::OutputQueue);
  ASSERT_TRUE(socket->write_all(std::vector<uint8_t>(960, 1)).ok());
  auto queued = socket->backlog();
  EXPECT_TRUE(queued.busy());
  // Held by a peer that may never read: only asking again tells when it is done.
  EXPECT_FALSE(queued.exact);
  std::vector<uint8_t> taken(960);
  ASSERT_EQ(::read(peer.get(), taken.data(), taken.size()), 960);
  EXPECT_FALSE(socket->backlog().busy());
}

// A reader that stalls and comes back: the rest of the write its stall cut goes out as soon as it
// reads again, and the backlog ends, without anyone writing to the port. (Paced by its queue, a
// pseudo-terminal's backlog is only what a cut write owes: it reports no queue.)
TEST(SerialPort, TheBacklogOfACutWriteEndsWhenTheReaderReturns) {
  Pty pty;
  auto opened = SerialPort::open(pty.name, 115200, std::chrono::milliseconds(20), SerialPacing::OutputQueue);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& port = *opened;
  // Frames until one is cut part-way. A write that fails without leaving a backlog either found
  // the buffer full and sent nothing, or was cut while the pseudo-terminal was slow to move its
  // buffer on and the backlog query finished it at once: such a frame may or may not arrive.
  std::vector<uint8_t> written;
  std::vector<uint8_t> unsure;
  std::optional<uint8_t> cut;
  for (uint8_t next = 1; next < 250 && !cut; ++next) {
    if (port->write_all(numbered_frame(next)).ok()) {
      written.push_back(next);
    } else if (port->backlog().busy()) {
      cut = next;
    } else {
      unsure.push_back(next);
    }
  }
  ASSERT_TRUE(cut.has_value()) << "no write was cut";

  std::string stream;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (port->backlog().busy() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pty.master, POLLIN, 0};
    if (::poll(&p, 1, 1) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(pty.master, buffer, sizeof buffer);
    if (n > 0) stream.append(buffer, static_cast<size_t>(n));
  }
  ASSERT_FALSE(port->backlog().busy()) << "the backlog never ended";
  // The cut frame is the last one sent: the stream is complete once it ends with the whole of it.
  auto complete = [&] {
    return stream.size() >= kFrameSize && stream.size() % kFrameSize == 0 &&
           static_cast<uint8_t>(stream.back()) == *cut;
  };
  while (!complete()) {
    // To the end of the frame being read, or one more whole frame.
    const std::string more = pty.read_master(kFrameSize - stream.size() % kFrameSize);
    if (more.empty()) break;
    stream += more;
  }
  ASSERT_TRUE(complete()) << stream.size() << " bytes, the cut frame not last or not whole";
  // Every frame whole and in order: each one written, each unsure one that went out, the cut one.
  std::vector<uint8_t> frames;
  for (size_t at = 0; at < stream.size(); at += kFrameSize) {
    EXPECT_EQ(stream.substr(at, kFrameSize), std::string(kFrameSize, stream[at])) << "frame at " << at;
    frames.push_back(static_cast<uint8_t>(stream[at]));
  }
  // Strictly increasing: no frame went out twice or out of order.
  EXPECT_EQ(std::adjacent_find(frames.begin(), frames.end(), std::greater_equal<>()), frames.end());
  std::vector<uint8_t> certain;
  std::copy_if(frames.begin(), frames.end(), std::back_inserter(certain),
               [&](uint8_t frame) { return std::find(unsure.begin(), unsure.end(), frame) == unsure.end(); });
  written.push_back(*cut);
  EXPECT_EQ(certain, written);
}

TEST(SerialPort, HungUpPortIsGone) {
  Pty pty;
  auto port = open_port(pty, std::chrono::milliseconds(50));
  ASSERT_TRUE(port);
  EXPECT_FALSE(port->gone());
  ::close(pty.master);
  pty.master = -1;
  auto written = port->write_all(std::vector<uint8_t>{1, 2, 3});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Input/output error");
  EXPECT_TRUE(port->gone());
}

}  // namespace
