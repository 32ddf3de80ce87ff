// The termios serial port over pseudo-terminal pairs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "resource/controller/serial_port.h"

namespace {

using resource::controller::SerialPort;

struct Pty {
  Pty() { EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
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

}  // namespace
