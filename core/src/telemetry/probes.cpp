#include "telemetry/probes.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "common/files.h"
#include "common/text.h"
#include "resource/system_state/processes.h"

namespace telemetry::probes {
namespace {

struct Product {
  std::string_view key;   // what the events carry; also the executable's name
  std::string_view word;  // searched in the installed-program list
};
constexpr Product kProducts[] = {{"signalrgb", "SignalRGB"}, {"openrgb", "OpenRGB"}};

std::vector<std::filesystem::path> split_dirs(const char* value, std::string_view fallback) {
  std::string text = value != nullptr && *value != '\0' ? value : std::string(fallback);
  std::vector<std::filesystem::path> out;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ':')) {
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

}  // namespace

ProbeEnvironment host_probe_environment() {
  ProbeEnvironment environment;
  std::vector<std::filesystem::path> data_dirs;
  if (const char* home_data = std::getenv("XDG_DATA_HOME"); home_data != nullptr && *home_data != '\0') {
    data_dirs.emplace_back(home_data);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    data_dirs.push_back(std::filesystem::path(home) / ".local" / "share");
  }
  for (auto& dir : split_dirs(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share")) data_dirs.push_back(dir);
  for (const auto& dir : data_dirs) environment.desktop_entry_dirs.push_back(dir / "applications");
  environment.executable_dirs = split_dirs(std::getenv("PATH"), "");
  return environment;
}

void push_unique(std::vector<std::string>& list, std::string_view text) {
  for (const auto& item : list) {
    if (item == text) return;
  }
  list.emplace_back(text);
}

std::vector<std::string> merge_competitor_lists(const CompetitorScan& scan) {
  std::vector<std::string> out = scan.installed;
  for (const auto& key : scan.running) push_unique(out, key);
  return out;
}

bool listed_in_desktop_entries(std::string_view word, const std::vector<std::filesystem::path>& dirs) {
  const std::string needle = common::ascii_lower(word);
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const auto name = common::ascii_lower(it->path().filename().string());
      if (name.ends_with(".desktop") && name.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

bool executable_in_dirs(std::string_view name, const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    const auto candidate = dir / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

CompetitorScan probe_competitors(const ProbeEnvironment& environment) {
  CompetitorScan scan;
  resource::system_state::ProcessCounts running;  // a table that cannot be read shows none running
  if (auto read = resource::system_state::snapshot_process_counts(environment.proc_root)) running = std::move(*read);
  for (const auto& [name, count] : running) {
    const std::string lower = common::ascii_lower(name);
    for (const auto& product : kProducts) {
      if (lower.find(product.key) != std::string::npos) push_unique(scan.running, product.key);
    }
  }
  for (const auto& product : kProducts) {
    if (listed_in_desktop_entries(product.word, environment.desktop_entry_dirs) ||
        executable_in_dirs(product.key, environment.executable_dirs)) {
      push_unique(scan.installed, product.key);
    }
  }
  return scan;
}

std::optional<nlohmann::json> competitor_properties(const CompetitorScan& scan) {
  if (scan.installed.empty() && scan.running.empty()) return std::nullopt;
  return nlohmann::json{{"detected_competitors", merge_competitor_lists(scan)},
                        {"installed_competitors", scan.installed},
                        {"running_competitors", scan.running}};
}

nlohmann::json hardware_summary(const resource::system_info::HostSystemInfo& info,
                                const std::vector<DisplaySize>& displays) {
  nlohmann::json gpus = nlohmann::json::array();
  for (const auto& gpu : info.gpu) gpus.push_back(common::utf8_lossy(gpu.name));
  nlohmann::json resolutions = nlohmann::json::array();
  for (const auto& display : displays)
    resolutions.push_back(std::to_string(display.width) + "x" + std::to_string(display.height));
  auto text = [](const std::string& value) { return common::utf8_lossy(value); };
  return {{"cpu_model", text(info.cpu.name)},
          {"cpu_vendor", text(info.cpu.manufacturer)},
          {"cpu_cores", info.cpu.cores},
          {"cpu_threads", info.cpu.threads},
          {"gpu_models", std::move(gpus)},
          {"gpu_count", info.gpu.size()},
          {"motherboard_manufacturer", text(info.motherboard.manufacturer)},
          {"motherboard_model", text(info.motherboard.model)},
          {"ram_total_mb", info.ram.total_memory_mb},
          {"screen_count", displays.size()},
          {"screen_resolutions", std::move(resolutions)},
          {"os_platform", text(info.os.platform)},
          {"os_version", text(info.os.version)},
          {"os_build", text(info.os.build)},
          {"arch", text(info.os.arch)}};
}

double round2(double value) {
  // The product is first settled to a micro-unit, so that 12.345 (stored as 12.3449999...) rounds
  // the way it is written.
  const double scaled = std::round(value * 100.0 * 1e6) / 1e6;
  return std::round(scaled) / 100.0;
}

std::optional<ProcessSample> sample_process(const std::filesystem::path& proc_root, std::string_view pid) {
  const auto dir = proc_root / pid;
  auto stat = common::read_text_file(dir / "stat");
  auto status = common::read_text_file(dir / "status");
  if (!stat || !status) return std::nullopt;
  // Fields after the command name, which is in parentheses and may hold blanks.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // values[0] is field 3 (state): utime is field 14, stime 15, starttime 22.
  if (values.size() < 20) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcessSample sample;
  sample.cpu_seconds = (std::strtod(values[11].c_str(), nullptr) + std::strtod(values[12].c_str(), nullptr)) / ticks;
  const double started = std::strtod(values[19].c_str(), nullptr) / ticks;
  if (auto uptime = common::read_text_file(proc_root / "uptime")) {
    const double up = std::strtod(uptime->c_str(), nullptr);
    sample.runtime_secs = up > started ? static_cast<uint64_t>(up - started) : 0;
  }
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    auto kib = [&](std::string_view key) -> std::optional<uint64_t> {
      if (!line.starts_with(key)) return std::nullopt;
      return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
    };
    if (auto rss = kib("VmRSS:")) sample.working_set = *rss;
    if (auto data = kib("VmData:")) sample.private_bytes = *data;
  }
  return sample;
}

nlohmann::json heartbeat_properties(double cpu_percent, const ProcessSample& current, unsigned processors) {
  const unsigned divisor = processors == 0 ? 1 : processors;
  return {{"process_cpu_percent", round2(cpu_percent)},
          {"process_cpu_percent_normalized", round2(cpu_percent / divisor)},
          {"process_memory_bytes", current.working_set},
          {"process_virtual_memory_bytes", current.private_bytes},
          {"process_runtime_secs", current.runtime_secs}};
}

nlohmann::json heartbeat_properties(const ProcessSample& previous, const ProcessSample& current,
                                    std::chrono::duration<double> elapsed, unsigned processors) {
  const double used = current.cpu_seconds > previous.cpu_seconds ? current.cpu_seconds - previous.cpu_seconds : 0;
  const double percent = elapsed.count() > 0 ? used / elapsed.count() * 100.0 : 0;
  return heartbeat_properties(percent, current, processors);
}

}  // namespace telemetry::probes
