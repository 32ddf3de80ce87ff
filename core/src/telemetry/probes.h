#pragma once
// The background probes of a telemetry session: other lighting programs on this machine, a
// summary of its hardware, and Core's own processor and memory use.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "resource/system_info/system_info.h"

namespace telemetry::probes {

// Where the competitor probe looks: the process table, the folders of desktop entries (the
// installed-program list) and the folders of the executable search path.
struct ProbeEnvironment {
  std::filesystem::path proc_root = "/proc";
  std::vector<std::filesystem::path> desktop_entry_dirs;
  std::vector<std::filesystem::path> executable_dirs;
};

// The host's: $XDG_DATA_HOME and $XDG_DATA_DIRS (with their defaults) joined with
// "applications", and the folders of $PATH.
ProbeEnvironment host_probe_environment();

struct CompetitorScan {
  std::vector<std::string> installed;
  std::vector<std::string> running;
};

void push_unique(std::vector<std::string>& list, std::string_view text);
// Installed keys, then the running keys not among them.
std::vector<std::string> merge_competitor_lists(const CompetitorScan& scan);
// A desktop entry whose file name contains the word (any case).
bool listed_in_desktop_entries(std::string_view word, const std::vector<std::filesystem::path>& dirs);
// An executable file named `name` in one of the folders.
bool executable_in_dirs(std::string_view name, const std::vector<std::filesystem::path>& dirs);
CompetitorScan probe_competitors(const ProbeEnvironment& environment);
// Nothing when neither product was found.
std::optional<nlohmann::json> competitor_properties(const CompetitorScan& scan);

// One display's size in pixels.
struct DisplaySize {
  uint32_t width = 0;
  uint32_t height = 0;
};
nlohmann::json hardware_summary(const resource::system_info::HostSystemInfo& info,
                                const std::vector<DisplaySize>& displays);

// Multiplied by 100, rounded half away from zero, divided by 100 (12.345 -> 12.35).
double round2(double value);

// One reading of a process from /proc/<pid>/stat and status.
struct ProcessSample {
  double cpu_seconds = 0;      // user and system time
  uint64_t working_set = 0;    // VmRSS in bytes
  uint64_t private_bytes = 0;  // VmData in bytes
  uint64_t runtime_secs = 0;   // since the process started
};
std::optional<ProcessSample> sample_process(const std::filesystem::path& proc_root, std::string_view pid);

// "performance_heartbeat" from two readings `elapsed` apart; 0 processors count as 1.
nlohmann::json heartbeat_properties(const ProcessSample& previous, const ProcessSample& current,
                                    std::chrono::duration<double> elapsed, unsigned processors);
// The same from an already computed processor use.
nlohmann::json heartbeat_properties(double cpu_percent, const ProcessSample& current, unsigned processors);

}  // namespace telemetry::probes
