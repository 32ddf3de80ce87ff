#pragma once
// A serial port opened the way a COM port is: exclusively, raw 8N1 without flow control, with a
// time-out that bounds every write and read. Pseudo-terminals work as well as real ports.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/fd.h"
#include "common/result.h"

namespace resource::controller {

inline constexpr uint32_t kDefaultBaudRate = 115200;
inline constexpr std::chrono::milliseconds kDefaultSerialTimeout{200};

// What a controller script does with its serial port.
class SerialIo {
 public:
  virtual ~SerialIo() = default;
  // Every byte, each wait bounded by the time-out; the system's ETIMEDOUT text when it passes.
  virtual common::Status write_all(std::span<const uint8_t> bytes) = 0;
  // One read of what is there, waiting at most the time-out; 0 bytes when nothing came in time.
  virtual common::Result<size_t> read(std::span<uint8_t> buffer) = 0;
  virtual common::Status set_timeout(std::chrono::milliseconds timeout) = 0;
  // Discards the bytes received and not read yet.
  virtual common::Status clear_input() = 0;
};

class SerialPort final : public SerialIo {
 public:
  // The error is the system's text for the failed step.
  static common::Result<std::unique_ptr<SerialPort>> open(const std::string& path, uint32_t baud_rate,
                                                          std::chrono::milliseconds timeout);

  // Gives up the exclusive claim: other openers of the terminal (which may keep it alive past this
  // close) must not find it still claimed.
  ~SerialPort() override;

  common::Status write_all(std::span<const uint8_t> bytes) override;
  common::Result<size_t> read(std::span<uint8_t> buffer) override;
  common::Status set_timeout(std::chrono::milliseconds timeout) override;
  common::Status clear_input() override;

  int fd() const { return fd_.get(); }

 private:
  SerialPort(common::UniqueFd fd, std::chrono::milliseconds timeout) : fd_(std::move(fd)), timeout_(timeout) {}

  common::UniqueFd fd_;
  std::chrono::milliseconds timeout_;
};

// Sets a rate that has no B-constant through termios2 (BOTHER); the system's text on failure.
common::Status set_custom_baud_rate(int fd, uint32_t baud_rate);

}  // namespace resource::controller
