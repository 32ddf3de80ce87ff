#include "resource/system_info/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>

#include "common/text.h"
#include "logger/log.h"

namespace resource::system_info {
namespace {

constexpr std::string_view kLogTarget = "core_lib::resource::system_info";

std::string_view trim_blank_and_nul(std::string_view text) {
  for (;;) {
    std::string_view before = text;
    text = common::trim_unicode(text);
    while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (text == before) return text;
  }
}

HostSystemInfo collect_host() {
  utsname names{};
  KernelInfo kernel;
  if (::uname(&names) == 0) {
    kernel.machine = names.machine;
    kernel.release = names.release;
  }
  std::array<char, 256> host{};
  std::string hostname;
  if (::gethostname(host.data(), host.size() - 1) == 0) hostname = common::utf8_lossy(host.data());
  HostSystemInfo info = collect_from("/", kernel, std::move(hostname));
  logger::info(kLogTarget, "[system_info] collected",
               {{"os", info.os.platform},
                {"arch", info.os.arch},
                {"motherboard", info.motherboard.model},
                {"cpu", info.cpu.name}});
  return info;
}

}  // namespace

std::optional<std::string> clean_oem_value(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = trim_blank_and_nul(*value);
  if (trimmed.empty()) return std::nullopt;
  static constexpr std::string_view kPlaceholders[] = {"none",
                                                       "null",
                                                       "unknown",
                                                       "default string",
                                                       "not applicable",
                                                       "to be filled by oem",
                                                       "to be filled by o.e.m.",
                                                       "system product name",
                                                       "system manufacturer"};
  std::string lower = common::ascii_lower(trimmed);
  for (auto placeholder : kPlaceholders) {
    if (lower == placeholder) return std::nullopt;
  }
  return std::string(trimmed);
}

std::string cpu_architecture(std::string_view machine) {
  if (machine == "x86_64") return "x64";
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "x86";
  if (machine == "aarch64") return "ARM64";
  if (machine.starts_with("arm")) return "ARM";
  return "unknown(" + std::string(machine) + ")";
}

nlohmann::json HostSystemInfo::to_json() const {
  auto gpus = nlohmann::json::array();
  for (const auto& g : gpu) {
    gpus.push_back({{"name", g.name},
                    {"manufacturer", g.manufacturer},
                    {"driverVersion", g.driver_version},
                    {"vramMb", g.vram_mb}});
  }
  auto modules = nlohmann::json::array();
  for (const auto& m : ram.modules) {
    modules.push_back({{"manufacturer", m.manufacturer},
                       {"partNumber", m.part_number},
                       {"capacityMb", m.capacity_mb},
                       {"speedMhz", m.speed_mhz},
                       {"formFactor", m.form_factor}});
  }
  return {{"os",
           {{"platform", os.platform},
            {"version", os.version},
            {"build", os.build},
            {"arch", os.arch},
            {"hostname", os.hostname}}},
          {"motherboard",
           {{"manufacturer", motherboard.manufacturer},
            {"model", motherboard.model},
            {"product", motherboard.product},
            {"serialNumber", motherboard.serial_number}}},
          {"bios", {{"vendor", bios.vendor}, {"version", bios.version}, {"date", bios.date}}},
          {"cpu",
           {{"name", cpu.name},
            {"manufacturer", cpu.manufacturer},
            {"cores", cpu.cores},
            {"threads", cpu.threads},
            {"baseClockMhz", cpu.base_clock_mhz},
            {"architecture", cpu.architecture}}},
          {"gpu", gpus},
          {"ram", {{"totalMemoryMb", ram.total_memory_mb}, {"modules", modules}}}};
}

const HostSystemInfo& host_system_info() {
  static const HostSystemInfo info = collect_host();
  return info;
}

}  // namespace resource::system_info
