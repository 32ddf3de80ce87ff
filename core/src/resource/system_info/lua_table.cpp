#include <lua.hpp>

#include "resource/system_info/system_info.h"

namespace resource::system_info {
namespace {

void set_string(lua_State* L, const char* key, const std::string& value) {
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, key);
}

void set_integer(lua_State* L, const char* key, uint64_t value) {
  lua_pushinteger(L, static_cast<lua_Integer>(value));
  lua_setfield(L, -2, key);
}

}  // namespace

void push_lua_table(lua_State* L, const HostSystemInfo& info) {
  luaL_checkstack(L, 4, "system info table");
  lua_createtable(L, 0, 6);

  lua_createtable(L, 0, 5);
  set_string(L, "platform", info.os.platform);
  set_string(L, "version", info.os.version);
  set_string(L, "build", info.os.build);
  set_string(L, "arch", info.os.arch);
  set_string(L, "hostname", info.os.hostname);
  lua_setfield(L, -2, "os");

  lua_createtable(L, 0, 4);
  set_string(L, "manufacturer", info.motherboard.manufacturer);
  set_string(L, "model", info.motherboard.model);
  set_string(L, "product", info.motherboard.product);
  set_string(L, "serial_number", info.motherboard.serial_number);
  lua_setfield(L, -2, "motherboard");

  lua_createtable(L, 0, 3);
  set_string(L, "vendor", info.bios.vendor);
  set_string(L, "version", info.bios.version);
  set_string(L, "date", info.bios.date);
  lua_setfield(L, -2, "bios");

  lua_createtable(L, 0, 6);
  set_string(L, "name", info.cpu.name);
  set_string(L, "manufacturer", info.cpu.manufacturer);
  set_integer(L, "cores", info.cpu.cores);
  set_integer(L, "threads", info.cpu.threads);
  set_integer(L, "base_clock_mhz", info.cpu.base_clock_mhz);
  set_string(L, "architecture", info.cpu.architecture);
  lua_setfield(L, -2, "cpu");

  lua_createtable(L, static_cast<int>(info.gpu.size()), 0);
  for (size_t i = 0; i < info.gpu.size(); ++i) {
    const auto& gpu = info.gpu[i];
    lua_createtable(L, 0, 4);
    set_string(L, "name", gpu.name);
    set_string(L, "manufacturer", gpu.manufacturer);
    set_string(L, "driver_version", gpu.driver_version);
    set_integer(L, "vram_mb", gpu.vram_mb);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  lua_setfield(L, -2, "gpu");

  lua_createtable(L, 0, 2);
  set_integer(L, "total_memory_mb", info.ram.total_memory_mb);
  lua_createtable(L, static_cast<int>(info.ram.modules.size()), 0);
  for (size_t i = 0; i < info.ram.modules.size(); ++i) {
    const auto& module = info.ram.modules[i];
    lua_createtable(L, 0, 5);
    set_string(L, "manufacturer", module.manufacturer);
    set_string(L, "part_number", module.part_number);
    set_integer(L, "capacity_mb", module.capacity_mb);
    set_integer(L, "speed_mhz", module.speed_mhz);
    set_string(L, "form_factor", module.form_factor);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  lua_setfield(L, -2, "modules");
  lua_setfield(L, -2, "ram");
}

void to_lua_table(lua_State* L) { push_lua_table(L, host_system_info()); }

}  // namespace resource::system_info
