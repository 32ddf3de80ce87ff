#pragma once
// A serial port opened the way a COM port is: exclusively, raw 8N1 without flow control, with a
// time-out that bounds every write and read. Pseudo-terminals work as well as real ports.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/result.h"
#include "resource/controller/backlog.h"

namespace resource::controller {

inline constexpr uint32_t kDefaultBaudRate = 115200;
inline constexpr std::chrono::milliseconds kDefaultSerialTimeout{200};

// What holds a port's writes back.
enum class SerialPacing : uint8_t {
  // A UART bridge: the bytes leave at the baud rate. Many bridges (and pseudo-terminals) report
  // an empty output queue while their wire is still busy, so the rate sets the pace.
  BaudRate,
  // A native USB port (CDC-ACM): it moves data at USB speed whatever rate it is set to; only the
  // kernel's output queue holds it back.
  OutputQueue,
};

// What a controller script does with its serial port.
class SerialIo {
 public:
  virtual ~SerialIo() = default;
  // Every byte, each wait bounded by the time-out; the system's ETIMEDOUT text when it passes.
  // A write cut short by the time-out is finished before any later byte goes out (the device
  // never sees the start of one frame followed by the next), and none of the bytes of a write
  // that could not even finish the earlier one are sent.
  virtual common::Status write_all(std::span<const uint8_t> bytes) = 0;
  // One read of what is there, waiting at most the time-out; 0 bytes when nothing came in time.
  virtual common::Result<size_t> read(std::span<uint8_t> buffer) = 0;
  virtual common::Status set_timeout(std::chrono::milliseconds timeout) = 0;
  // Discards the bytes received and not read yet.
  virtual common::Status clear_input() = 0;
  // How long the port still needs to send what it was given, at its baud rate (10 bits a byte
  // for 8N1); zero when it is idle. It counts the bytes the kernel still holds, those a cut write
  // still owes and, when the baud rate paces the port, the wire time of those handed over. It
  // hands the port as much of what a cut write owes as it takes without waiting, so a port whose
  // reader stalled and came back is ready again without a write. Exact when the kernel holds
  // nothing and nothing is owed: what is left is then only the wire time of bytes handed over.
  virtual Backlog backlog() { return {}; }
  // The port has hung up or vanished (EIO, ENXIO, ENODEV): nothing will get through any more.
  virtual bool gone() const { return false; }
};

class SerialPort final : public SerialIo {
 public:
  // The error is the system's text for the failed step.
  static common::Result<std::unique_ptr<SerialPort>> open(const std::string& path, uint32_t baud_rate,
                                                          std::chrono::milliseconds timeout,
                                                          SerialPacing pacing = SerialPacing::BaudRate);
  // A port over a descriptor that is open already, taken as it is (no line settings, no claim):
  // a test gives a socket here, whose kernel queue TIOCOUTQ reports as a native port's.
  static std::unique_ptr<SerialPort> adopt(common::UniqueFd fd, uint32_t baud_rate, std::chrono::milliseconds timeout,
                                           SerialPacing pacing);

  // Gives up the exclusive claim: other openers of the terminal (which may keep it alive past this
  // close) must not find it still claimed.
  ~SerialPort() override;

  common::Status write_all(std::span<const uint8_t> bytes) override;
  common::Result<size_t> read(std::span<uint8_t> buffer) override;
  common::Status set_timeout(std::chrono::milliseconds timeout) override;
  common::Status clear_input() override;
  Backlog backlog() override;
  bool gone() const override { return gone_; }

  int fd() const { return fd_.get(); }

 private:
  using Instant = std::chrono::steady_clock::time_point;

  SerialPort(common::UniqueFd fd, uint32_t baud_rate, std::chrono::milliseconds timeout, SerialPacing pacing);

  // Writes what the port takes now, without waiting; gives how many bytes went out, or the
  // system's error.
  common::Result<size_t> write_ready(std::span<const uint8_t> bytes);
  // Writes until done or the time-out; gives how many bytes went out, or the system's error.
  common::Result<size_t> write_some(std::span<const uint8_t> bytes);
  // Takes the first `sent` bytes off what a cut write owes.
  void settle_owed(size_t sent);
  // Counts `bytes` as sent now: the port is busy until they have left at the baud rate.
  void account(size_t bytes);
  common::Error failure(int error);

  common::UniqueFd fd_;
  std::chrono::nanoseconds byte_time_;  // one byte at the baud rate: start, 8 data and stop bits
  std::chrono::milliseconds timeout_;
  SerialPacing pacing_;
  Instant idle_at_{};                // when the bytes handed to the system will have left the wire
  std::vector<uint8_t> unfinished_;  // the rest of a write the time-out cut short
  bool gone_ = false;
};

// Sets a rate that has no B-constant through termios2 (BOTHER); the system's text on failure.
common::Status set_custom_baud_rate(int fd, uint32_t baud_rate);

}  // namespace resource::controller
