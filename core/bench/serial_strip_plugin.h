#pragma once
// The test strip plugin "serial_strip" as the controller registry lists it, for the benches that
// drive a serial strip through the controller plugin runtime.

#include <filesystem>

#include "plugin/controller/registry.h"

namespace bench_support {

inline plugin::controller::registry::ControllerPluginEntry serial_strip_plugin() {
  const std::filesystem::path dir = std::filesystem::path(TEST_PLUGINS_DIR) / "serial_strip";
  plugin::controller::registry::ControllerPluginEntry entry;
  entry.info.id = "test.serial_strip";
  entry.info.name = "Serial strip";
  entry.info.dir = dir;
  entry.info.entry_path = dir / "init.lua";
  entry.match.protocol = plugin::controller::MatchProtocol::Serial;
  return entry;
}

}  // namespace bench_support
