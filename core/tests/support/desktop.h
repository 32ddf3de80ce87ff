#pragma once
// A private desktop for tests: Xvfb on a free display (with a short key auto-repeat delay) and,
// when asked, a session bus of its own on a unix:path address.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// A child process started with an argument vector that prints one line on a descriptor it is
// given; killed and collected on destruction.
class ReportingChild {
 public:
  ReportingChild() = default;
  ReportingChild(ReportingChild&& other) noexcept;
  ReportingChild& operator=(ReportingChild&& other) noexcept {
    std::swap(pid_, other.pid_);
    return *this;
  }
  ~ReportingChild();

  // "{fd}" in an argument is replaced by the descriptor's number. Nothing when the program is
  // missing or printed no line within a few seconds.
  static std::optional<std::pair<ReportingChild, std::string>> start(std::vector<std::string> args);

 private:
  pid_t pid_ = -1;
};

class Desktop {
 public:
  // Nothing when Xvfb is not installed (or dbus-daemon, when a bus is wanted).
  static std::optional<Desktop> start(const std::filesystem::path& dir, bool with_bus);

  // ":N"
  const std::string& display() const { return display_; }
  // "unix:path=..." (empty without a bus)
  const std::string& bus_address() const { return bus_address_; }

  // Points this process's DISPLAY (and session bus) at this desktop.
  void export_environment() const;

 private:
  ReportingChild xvfb_;
  std::optional<ReportingChild> bus_;
  std::string display_;
  std::string bus_address_;
};

}  // namespace test_support
