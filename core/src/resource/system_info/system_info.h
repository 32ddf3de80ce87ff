#pragma once
// The host inventory: operating system, board, BIOS, processor, graphics adapters and memory,
// collected once per process and read by the API, plugins and telemetry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct lua_State;

namespace resource::system_info {

struct OsInfo {
  std::string platform;
  std::string version;
  std::string build;
  std::string arch;
  std::string hostname;
};

struct MotherboardInfo {
  std::string manufacturer;
  std::string model;
  std::string product;
  std::string serial_number;
};

struct BiosInfo {
  std::string vendor;
  std::string version;
  std::string date;
};

struct CpuInfo {
  std::string name;
  std::string manufacturer;
  std::string architecture;
  uint32_t cores = 0;
  uint32_t threads = 0;
  uint32_t base_clock_mhz = 0;
};

struct GpuInfo {
  std::string name;
  std::string manufacturer;
  std::string driver_version;
  uint64_t vram_mb = 0;
};

struct MemoryModule {
  std::string manufacturer;
  std::string part_number;
  std::string form_factor;
  uint64_t capacity_mb = 0;
  uint32_t speed_mhz = 0;
};

struct RamInfo {
  std::vector<MemoryModule> modules;
  uint64_t total_memory_mb = 0;
};

struct HostSystemInfo {
  OsInfo os;
  MotherboardInfo motherboard;
  BiosInfo bios;
  CpuInfo cpu;
  std::vector<GpuInfo> gpu;
  RamInfo ram;

  // The `get_system_info` result (camelCase keys).
  nlohmann::json to_json() const;
};

// What uname tells of the running kernel.
struct KernelInfo {
  std::string machine;  // "x86_64"
  std::string release;  // "6.1.0-13-amd64"
};

// Trimmed of white space and NUL at both ends; nothing when empty or an OEM placeholder such as
// "To be filled by O.E.M." (compared without ASCII case).
std::optional<std::string> clean_oem_value(std::optional<std::string_view> value);

// "x86_64" -> "x64", "i686" -> "x86", "aarch64" -> "ARM64", "armv7l" -> "ARM", else "unknown(<m>)".
std::string cpu_architecture(std::string_view machine);

// Reads the inventory from the files under `root` (a fixture tree in tests, "/" for the host):
// etc/os-release, sys/class/dmi/id, proc/cpuinfo, proc/meminfo, sys/devices/system/cpu,
// sys/bus/pci/devices and sys/firmware/dmi/tables/DMI. Missing files leave their fields empty.
// `pci_ids` names the PCI name database; empty uses the system's.
HostSystemInfo collect_from(const std::filesystem::path& root, const KernelInfo& kernel, std::string hostname,
                            const std::filesystem::path& pci_ids = {});

// The process-wide record: collected from the host on the first call (other first callers wait),
// logged as "[system_info] collected", then kept unchanged.
const HostSystemInfo& host_system_info();

// Pushes the record as a Lua table (snake_case keys, lists as sequences) onto the stack.
void push_lua_table(lua_State* L, const HostSystemInfo& info);
// The same for the process-wide record, collecting it first.
void to_lua_table(lua_State* L);

}  // namespace resource::system_info
