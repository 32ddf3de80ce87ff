#include "resource/system_info/system_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <lua.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace resource::system_info {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, bytes);
}

// An SMBIOS memory device (type 17) with its strings.
std::string memory_device(uint16_t size_field, uint8_t form, uint16_t speed, const std::string& maker,
                          const std::string& part, uint32_t extended_size = 0) {
  std::string s(0x28, '\0');
  s[0] = 17;
  s[1] = 0x28;
  s[0x0C] = static_cast<char>(size_field & 0xFF);
  s[0x0D] = static_cast<char>(size_field >> 8);
  s[0x0E] = static_cast<char>(form);
  s[0x15] = static_cast<char>(speed & 0xFF);
  s[0x16] = static_cast<char>(speed >> 8);
  s[0x17] = 1;  // manufacturer: string 1
  s[0x1A] = 2;  // part number: string 2
  for (int i = 0; i < 4; ++i) s[0x1C + i] = static_cast<char>(extended_size >> (8 * i));
  // A structure without strings ends in two NULs like any other.
  if (maker.empty() && part.empty()) return s + std::string(2, '\0');
  s += maker + '\0' + part + '\0' + '\0';
  return s;
}

std::string other_structure(uint8_t type) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(type);
  s[1] = 4;
  return s + std::string("\0\0", 2);
}

const KernelInfo kKernel{"x86_64", "6.1.0-test"};

TEST(SystemInfo, CleanOemValues) {
  struct {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } table[] = {
      {std::nullopt, std::nullopt},
      {"  ASUSTeK  ", "ASUSTeK"},
      {std::string("\0 MSI \0", 7), "MSI"},
      {"To Be Filled By O.E.M.", std::nullopt},
      {"to be filled by oem", std::nullopt},
      {"SYSTEM MANUFACTURER", std::nullopt},
      {"Default string", std::nullopt},
      {"None", std::nullopt},
      {"  ", std::nullopt},
      {"Unknown Vendor", "Unknown Vendor"},
  };
  for (const auto& row : table) EXPECT_EQ(clean_oem_value(row.in), row.out) << row.in.value_or("<none>");
}

TEST(SystemInfo, Architectures) {
  const std::pair<const char*, const char*> table[] = {{"x86_64", "x64"}, {"i686", "x86"},
                                                       {"i386", "x86"},   {"aarch64", "ARM64"},
                                                       {"armv7l", "ARM"}, {"riscv64", "unknown(riscv64)"},
                                                       {"", "unknown()"}};
  for (const auto& [machine, name] : table) EXPECT_EQ(cpu_architecture(machine), name) << machine;
}

TEST(SystemInfo, FullFixtureTree) {
  TempDir root;
  put(root / "etc/os-release",
      "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\" Debian GNU/Linux 12 (bookworm) \"\n");
  fs::path dmi = root / "sys/class/dmi/id";
  put(dmi / "board_vendor", "  Micro-Star International Co., Ltd.\n");
  put(dmi / "board_name", "To be filled by O.E.M.\n");
  put(dmi / "board_serial", "SN123\n");
  put(dmi / "bios_vendor", "To Be Filled By O.E.M.\n");  // the BIOS fields are not cleaned
  put(dmi / "bios_version", "1.A0\n");
  put(dmi / "bios_date", "09/15/2023\n");
  // Two packages; the first (physical id 0) has two cores with two threads each.
  std::string cpuinfo;
  const int packages[] = {0, 0, 0, 0, 1, 1};
  const int core_ids[] = {0, 1, 0, 1, 0, 1};
  for (int i = 0; i < 6; ++i) {
    cpuinfo += "processor\t: " + std::to_string(i) +
               "\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R) Core(TM) i7 " + std::to_string(packages[i]) +
               "  \nphysical id\t: " + std::to_string(packages[i]) + "\ncore id\t\t: " + std::to_string(core_ids[i]) +
               "\n\n";
  }
  put(root / "proc/cpuinfo", cpuinfo);
  put(root / "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4700000\n");
  put(root / "proc/meminfo", "MemTotal:       16303412 kB\n");
  // Graphics: one adapter with VRAM and a driver version, one without, and a network card.
  fs::path pci = root / "sys/bus/pci/devices";
  put(pci / "0000:03:00.0/class", "0x030000\n");
  put(pci / "0000:03:00.0/vendor", "0x1002\n");
  put(pci / "0000:03:00.0/device", "0x73bf\n");
  put(pci / "0000:03:00.0/mem_info_vram_total", "17163091968\n");
  put(pci / "0000:03:00.0/driver/module/version", "5.18.13\n");
  put(pci / "0000:00:02.0/class", "0x038000\n");
  put(pci / "0000:00:02.0/vendor", "0x8086\n");
  put(pci / "0000:00:02.0/device", "0x9bc5\n");
  put(pci / "0000:00:1f.6/class", "0x020000\n");
  put(pci / "0000:00:1f.6/vendor", "0x8086\n");
  put(pci / "0000:00:1f.6/device", "0x15bc\n");
  put(root / "pci.ids",
      "8086  Intel Corporation\n\t9bc5  CometLake-S GT2 [UHD Graphics 630]\n\t15bc  Ethernet Connection\n"
      "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n");
  // Memory: two 8 GiB DIMMs, an empty slot, a SO-DIMM given in the extended size, other structures.
  put(root / "sys/firmware/dmi/tables/DMI",
      other_structure(0) + memory_device(8192, 9, 3200, "  Kingston ", "KF432C16BB/8 ") +
          memory_device(0, 9, 0, "", "") + memory_device(8192, 9, 3200, "Kingston", "KF432C16BB/8") +
          memory_device(0x7FFF, 13, 4800, "Samsung", "M425R", 65536) + other_structure(127));

  auto info = collect_from(root.path(), kKernel, "desk", root / "pci.ids");
  EXPECT_EQ(
      info.to_json().dump(),
      R"j({"bios":{"date":"09/15/2023","vendor":"To Be Filled By O.E.M.","version":"1.A0"},)j"
      R"j("cpu":{"architecture":"x64","baseClockMhz":4700,"cores":2,"manufacturer":"GenuineIntel","name":"Intel(R) Core(TM) i7 0","threads":4},)j"
      R"j("gpu":[{"driverVersion":"","manufacturer":"Intel Corporation","name":"CometLake-S GT2 [UHD Graphics 630]","vramMb":0},)j"
      R"j({"driverVersion":"5.18.13","manufacturer":"Advanced Micro Devices, Inc. [AMD/ATI]","name":"Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]","vramMb":16368}],)j"
      R"j("motherboard":{"manufacturer":"Micro-Star International Co., Ltd.","model":"","product":"","serialNumber":"SN123"},)j"
      R"j("os":{"arch":"x86_64","build":"6.1.0-test","hostname":"desk","platform":"Linux","version":"Debian GNU/Linux 12 (bookworm)"},)j"
      R"j("ram":{"modules":[{"capacityMb":8192,"formFactor":"DIMM","manufacturer":"Kingston","partNumber":"KF432C16BB/8","speedMhz":3200},)j"
      R"j({"capacityMb":8192,"formFactor":"DIMM","manufacturer":"Kingston","partNumber":"KF432C16BB/8","speedMhz":3200},)j"
      R"j({"capacityMb":65536,"formFactor":"SO-DIMM","manufacturer":"Samsung","partNumber":"M425R","speedMhz":4800}],"totalMemoryMb":81920}})j");
}

TEST(SystemInfo, MissingFilesLeaveDefaults) {
  TempDir root;
  auto info = collect_from(root.path(), KernelInfo{"aarch64", "6.6"}, "");
  EXPECT_EQ(
      info.to_json().dump(),
      R"j({"bios":{"date":"","vendor":"","version":""},)j"
      R"j("cpu":{"architecture":"ARM64","baseClockMhz":0,"cores":0,"manufacturer":"","name":"","threads":0},"gpu":[],)j"
      R"j("motherboard":{"manufacturer":"","model":"","product":"","serialNumber":""},)j"
      R"j("os":{"arch":"aarch64","build":"6.6","hostname":"","platform":"Linux","version":""},)j"
      R"j("ram":{"modules":[],"totalMemoryMb":0}})j");
}

TEST(SystemInfo, FallbacksForVersionMemoryAndForms) {
  TempDir root;
  put(root / "etc/os-release", "PRETTY_NAME=\"unknown\"\nVERSION_ID=13\n");
  put(root / "proc/meminfo", "MemFree: 1 kB\nMemTotal:        8388608 kB\n");
  // A table without readable modules: the total comes from meminfo, with no modules.
  put(root / "sys/firmware/dmi/tables/DMI", other_structure(4) + memory_device(0, 9, 0, "", ""));
  auto info = collect_from(root.path(), kKernel, "h");
  EXPECT_EQ(info.os.version, "13");
  EXPECT_TRUE(info.ram.modules.empty());
  EXPECT_EQ(info.ram.total_memory_mb, 8192u);

  // A module of a form without a name, and a size given in KiB.
  put(root / "sys/firmware/dmi/tables/DMI", memory_device(0x8000 | 512, 3, 0, "", ""));
  info = collect_from(root.path(), kKernel, "h");
  ASSERT_EQ(info.ram.modules.size(), 1u);
  EXPECT_EQ(info.ram.modules[0].form_factor, "Other(3)");
  EXPECT_EQ(info.ram.modules[0].capacity_mb, 0u);
}

TEST(SystemInfo, LuaTableKeys) {
  HostSystemInfo info;
  info.os.platform = "Linux";
  info.cpu.cores = 8;
  info.gpu.push_back({"GPU", "Vendor", "1.0", 4095});
  info.ram.modules.push_back({"Maker", "P1", "DIMM", 8192, 3200});
  info.ram.total_memory_mb = 8192;
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  push_lua_table(L, info);
  lua_setglobal(L, "system");
  const char* script = R"(
    local function keys(t)
      local out = {}
      for k in pairs(t) do out[#out + 1] = tostring(k) end
      table.sort(out)
      return table.concat(out, ",")
    end
    return table.concat({keys(system), keys(system.os), keys(system.motherboard), keys(system.bios),
      keys(system.cpu), keys(system.gpu), keys(system.gpu[1]), keys(system.ram), keys(system.ram.modules),
      keys(system.ram.modules[1]), math.type(system.cpu.cores), system.os.platform,
      tostring(system.gpu[1].vram_mb)}, "|")
  )";
  ASSERT_EQ(luaL_dostring(L, script), LUA_OK) << lua_tostring(L, -1);
  EXPECT_EQ(std::string(lua_tostring(L, -1)),
            "bios,cpu,gpu,motherboard,os,ram|arch,build,hostname,platform,version|"
            "manufacturer,model,product,serial_number|date,vendor,version|"
            "architecture,base_clock_mhz,cores,manufacturer,name,threads|1|driver_version,manufacturer,name,vram_mb|"
            "modules,total_memory_mb|1|capacity_mb,form_factor,manufacturer,part_number,speed_mhz|integer|Linux|4095");
  lua_close(L);
}

}  // namespace
}  // namespace resource::system_info
