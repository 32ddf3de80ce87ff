#include "telemetry/probes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "telemetry/runtime_fixture.h"

extern char** environ;

namespace {

namespace probes = telemetry::probes;
using nlohmann::json;
using test_support::write_file;

void make_executable(const std::filesystem::path& path) {
  write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
}

// A sleeping child under another name, so that the process table lists that name.
class RenamedSleep {
 public:
  RenamedSleep(const std::filesystem::path& dir, const std::string& name) {
    const auto copy = dir / name;
    std::filesystem::copy_file("/bin/sleep", copy);
    ::chmod(copy.c_str(), 0755);
    std::string program = copy.string();
    std::string seconds = "30";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~RenamedSleep() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(CompetitorProbeTest, FindsInstalledAndRunningProducts) {
  test_support::TempDir dir;
  RenamedSleep running(dir.path(), "OpenRGB-Tool");
  ASSERT_GT(running.pid(), 0);
  RenamedSleep second(dir.path(), "openrgb");  // a second process of the same product
  ASSERT_GT(second.pid(), 0);
  ASSERT_TRUE(telemetry_test::eventually([&] {
    return probes::probe_competitors({"/proc", {}, {}}).running == std::vector<std::string>{"openrgb"};
  }));

  write_file(dir / "share/applications/com.WhirlwindFX.SIGNALRGB.desktop", "[Desktop Entry]\n");
  make_executable(dir / "bin/openrgb");
  probes::ProbeEnvironment environment{"/proc", {dir / "share/applications"}, {dir / "bin"}};
  auto scan = probes::probe_competitors(environment);
  EXPECT_EQ(scan.installed, (std::vector<std::string>{"signalrgb", "openrgb"}));
  EXPECT_EQ(scan.running, (std::vector<std::string>{"openrgb"}));
  EXPECT_EQ(probes::competitor_properties(scan), (json{{"detected_competitors", {"signalrgb", "openrgb"}},
                                                       {"installed_competitors", {"signalrgb", "openrgb"}},
                                                       {"running_competitors", {"openrgb"}}}));
}

TEST(CompetitorProbeTest, PortableRunIsDetectedButNotInstalled) {
  probes::CompetitorScan scan{{}, {"signalrgb"}};
  EXPECT_EQ(probes::competitor_properties(scan), (json{{"detected_competitors", {"signalrgb"}},
                                                       {"installed_competitors", json::array()},
                                                       {"running_competitors", {"signalrgb"}}}));
  EXPECT_FALSE(probes::competitor_properties({}));
}

TEST(CompetitorProbeTest, NotExecutableOrOtherNamesDoNotCount) {
  test_support::TempDir dir;
  write_file(dir / "bin/openrgb", "data");   // not executable
  write_file(dir / "apps/openrgb.txt", "");  // not a desktop entry
  make_executable(dir / "bin/signalrgb-helper");
  probes::ProbeEnvironment environment{dir / "no-proc", {dir / "apps", dir / "missing"}, {dir / "bin"}};
  auto scan = probes::probe_competitors(environment);
  EXPECT_TRUE(scan.installed.empty());
  EXPECT_TRUE(scan.running.empty());
}

TEST(HardwareSummaryTest, NamesEveryField) {
  resource::system_info::HostSystemInfo info;
  info.os = {"Debian GNU/Linux", "12", "6.1.0-13-amd64", "x64", "host"};
  info.motherboard.manufacturer = "Board Co";
  info.motherboard.model = "B-1";
  info.cpu.name = "CPU 9000";
  info.cpu.manufacturer = "GenuineIntel";
  info.cpu.cores = 8;
  info.cpu.threads = 16;
  info.gpu = {{"GPU A", "", "", 0}, {"GPU B", "", "", 0}};
  info.ram.total_memory_mb = 32768;
  EXPECT_EQ(probes::hardware_summary(info, {{1920, 1080}, {2560, 1440}}),
            (json{{"cpu_model", "CPU 9000"},
                  {"cpu_vendor", "GenuineIntel"},
                  {"cpu_cores", 8},
                  {"cpu_threads", 16},
                  {"gpu_models", {"GPU A", "GPU B"}},
                  {"gpu_count", 2},
                  {"motherboard_manufacturer", "Board Co"},
                  {"motherboard_model", "B-1"},
                  {"ram_total_mb", 32768},
                  {"screen_count", 2},
                  {"screen_resolutions", {"1920x1080", "2560x1440"}},
                  {"os_platform", "Debian GNU/Linux"},
                  {"os_version", "12"},
                  {"os_build", "6.1.0-13-amd64"},
                  {"arch", "x64"}}));
  auto headless = probes::hardware_summary(info, {});
  EXPECT_EQ(headless["screen_count"], 0);
  EXPECT_EQ(headless["screen_resolutions"], json::array());
}

struct HeartbeatCase {
  double cpu_percent;
  unsigned processors;
  double expected;
  double expected_normalized;
};

TEST(HeartbeatTest, RoundsToTwoDecimals) {
  probes::ProcessSample sample{0, 4096, 8192, 77};
  for (auto c : {HeartbeatCase{12.345, 1, 12.35, 12.35}, HeartbeatCase{12.344, 1, 12.34, 12.34},
                 HeartbeatCase{12.345, 0, 12.35, 12.35}, HeartbeatCase{150.0, 4, 150.0, 37.5},
                 HeartbeatCase{1.005, 2, 1.01, 0.5}}) {
    auto props = probes::heartbeat_properties(c.cpu_percent, sample, c.processors);
    EXPECT_EQ(props["process_cpu_percent"].get<double>(), c.expected) << c.cpu_percent;
    EXPECT_EQ(props["process_cpu_percent_normalized"].get<double>(), c.expected_normalized) << c.cpu_percent;
    EXPECT_EQ(props["process_memory_bytes"], 4096);
    EXPECT_EQ(props["process_virtual_memory_bytes"], 8192);
    EXPECT_EQ(props["process_runtime_secs"], 77);
  }
}

TEST(HeartbeatTest, SamplesAProcessFromItsProcFiles) {
  test_support::TempDir dir;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // utime 3 s and stime 1 s of ticks, started 10 s after boot; the machine has been up 70 s.
  write_file(dir / "42/stat", fmt::format("42 (my (odd) name) S 1 1 1 0 -1 0 0 0 0 0 {} {} 0 0 20 0 1 0 {} 0 0",
                                          3 * ticks, 1 * ticks, 10 * ticks));
  write_file(dir / "42/status", "Name:\tx\nVmData:\t    2048 kB\nVmRSS:\t    1000 kB\n");
  write_file(dir / "uptime", "70.50 100.00\n");
  auto sample = probes::sample_process(dir.path(), "42");
  ASSERT_TRUE(sample);
  EXPECT_DOUBLE_EQ(sample->cpu_seconds, 4.0);
  EXPECT_EQ(sample->working_set, 1000u * 1024);
  EXPECT_EQ(sample->private_bytes, 2048u * 1024);
  EXPECT_EQ(sample->runtime_secs, 60u);
  probes::ProcessSample later = *sample;
  later.cpu_seconds += 1.5;
  EXPECT_EQ(probes::heartbeat_properties(*sample, later, std::chrono::seconds(60), 2)["process_cpu_percent"], 2.5);
  EXPECT_FALSE(probes::sample_process(dir.path(), "43"));
}

}  // namespace
