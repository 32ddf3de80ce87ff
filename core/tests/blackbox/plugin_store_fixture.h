#pragma once
// What the black-box tests of the plugin store share: an extension of the store that writes its
// data folder, packages of it, and how the store looks from its files, from get_plugins and from
// what a change leaves behind.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "blackbox/core_process.h"
#include "blackbox/headless_core_test.h"
#include "blackbox/small_disk.h"
#include "common/base64.h"
#include "plugin/core/paths.h"
#include "runtime/control.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "support/zip_writer.h"

namespace blackbox {

inline constexpr const char* kId = "acme.keeper";

// An extension that writes its data folder as it starts and as it stops, the way plugins save
// their state: a temporary file renamed over the real one. With `busy`, it also keeps saving a
// file by rename while it runs.
inline std::string keeper_script(const std::string& version, bool busy) {
  return fmt::format(R"(local dir = ext.data_dir
local function put(name, text)
  local f = assert(io.open(dir .. "/" .. name .. ".tmp", "w"))
  f:write(text)
  f:close()
  assert(os.rename(dir .. "/" .. name .. ".tmp", dir .. "/" .. name))
end
return {{
  on_start = function()
    put("started-{0}", "{0}")
    local n = 0
    while {1} do
      n = n + 1
      put("busy-" .. (n % 5), tostring(n))
      ext.sleep(10)
    end
  end,
  on_stop = function()
    put("state.json", '{{"stoppedBy": "{0}"}}')
    put("stopped-{0}.txt", "{0}")
  end,
}}
)",
                     version, busy ? "true" : "false");
}

inline nlohmann::json keeper_manifest(const std::string& version) {
  return {{"id", kId},           {"version", version}, {"name", kId},        {"publisher", "Acme"},
          {"type", "extension"}, {"language", "lua"},  {"entry", "init.lua"}};
}

// The launcher that starts Core without any capability, so that file modes bind it as they bind
// a user's process although the tests run as root of their namespace.
inline const std::vector<std::string> kWithoutCapabilities{"setpriv", "--inh-caps=-all", "--bounding-set=-all", "--"};

// Whether `program` is found on PATH.
inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The effective capabilities of a process, as /proc shows them ("" when it cannot be read).
inline std::string effective_capabilities(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("CapEff:")) return line.substr(line.find_first_not_of(" \t", 7));
  }
  return "";
}

class PluginStoreBlackboxTest : public HeadlessCoreTest {
 protected:
  void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    test_support::write_file(path, text);
  }

  // Version `version` of the extension as a plugin folder at `dir`, with `data` files.
  void write_keeper(const std::filesystem::path& dir, const std::string& version, bool busy,
                    const std::map<std::string, std::string>& data = {}) {
    write_text(dir / "manifest.json", keeper_manifest(version).dump());
    write_text(dir / "init.lua", keeper_script(version, busy));
    for (const auto& [name, text] : data) write_text(dir / "data" / name, text);
  }

  // Version `version` of the extension as the entries of a package, with `data` files.
  static std::vector<test_support::ZipEntry> keeper_package(const std::string& version,
                                                            const std::map<std::string, std::string>& data = {}) {
    std::vector<test_support::ZipEntry> entries{{"keeper/manifest.json", keeper_manifest(version).dump()},
                                                {"keeper/init.lua", keeper_script(version, false)}};
    for (const auto& [name, text] : data) entries.push_back({"keeper/data/" + name, text});
    return entries;
  }

  // Imports the package and installs `ids` from it: the reply of install_plugins.
  static nlohmann::json install_package(test_support::WsClient& client,
                                        const std::vector<test_support::ZipEntry>& entries,
                                        const std::vector<std::string>& ids = {kId}) {
    const nlohmann::json session =
        call(client, "import_plugin_package",
             {{"fileName", "keeper.corplugin"}, {"data", common::base64::encode(test_support::make_zip(entries))}});
    if (!session.contains("sessionId")) return session;
    return call(client, "install_plugins", {{"sessionId", session["sessionId"]}, {"pluginIds", ids}});
  }

  std::unique_ptr<CoreProcess> start_core(test_support::WsClient& client,
                                          const std::vector<std::string>& launcher = {}) {
    auto core = std::make_unique<CoreProcess>(folder_args(), launcher);
    auto line = core->read_stdout_line();
    EXPECT_TRUE(line) << core->stderr_text();
    auto port = line ? parse_port_line(*line) : std::nullopt;
    if (!port || !client.connect(*port).ok()) return nullptr;
    EXPECT_TRUE(test_support::eventually(
        [&] { return call(client, "get_startup_status")["extensions"]["state"] == "complete"; },
        test_support::kHangGuard, std::chrono::milliseconds(50)))
        << "the extensions did not start";
    return core;
  }

  void shut_down(test_support::WsClient& client, CoreProcess& core) {
    client.close();
    auto reply = runtime::control::send_request(runtime::control::ControlCommand::Shutdown, test_support::kHangGuard);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(core.wait_exit(), 0) << core.stderr_text();
  }

  // The names of the files in the folder (links followed at the top).
  static std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  static nlohmann::json listed(test_support::WsClient& client) {
    const nlohmann::json plugins = call(client, "get_plugins");
    for (const auto& plugin : plugins["extensions"]) {
      if (plugin.value("id", "") == kId) return plugin;
    }
    return nullptr;
  }

  // The extension's data folder once it made it, which it does on its own thread after start-up
  // reports the extensions started.
  std::filesystem::path data_dir(test_support::WsClient& client) {
    nlohmann::json keeper;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          keeper = listed(client);
          return keeper.is_object() && keeper.contains("dataDir") &&
                 std::filesystem::exists(keeper["dataDir"].get<std::string>());
        },
        test_support::kHangGuard))
        << keeper.dump();
    return keeper.is_object() ? keeper.value("dataDir", "") : "";
  }

  static std::string error_text(const nlohmann::json& reply) {
    if (!reply.is_object() || !reply.contains("error")) return "";
    return reply["error"].value("message", "");
  }

  std::string registry_version(const std::string& id) {
    const std::filesystem::path file = config_dir() / "plugins" / "registry.json";
    if (!std::filesystem::exists(file)) return "";
    const nlohmann::json registry = nlohmann::json::parse(test_support::read_file(file));
    return registry["plugins"].contains(id) ? registry["plugins"][id].value("version", "") : "";
  }
  std::string files_version(const std::string& id) {
    const std::filesystem::path manifest =
        config_dir() / "plugins" / plugin::core::hashed_dir_name(id) / "manifest.json";
    return std::filesystem::exists(manifest)
               ? nlohmann::json::parse(test_support::read_file(manifest)).value("version", "")
               : "";
  }
  static std::string listed_version(test_support::WsClient& client, const std::string& id) {
    const nlohmann::json plugins = call(client, "get_plugins");
    for (const auto& plugin : plugins["extensions"]) {
      if (plugin.value("id", "") == id) return plugin.value("version", "");
    }
    return "";
  }
  std::filesystem::path data_of(const std::string& id) {
    return config_dir() / "data" / plugin::core::hashed_dir_name(id);
  }
  std::optional<bool> stored_state(const std::string& id) {
    const std::filesystem::path file = config_dir() / "plugins.json";
    if (!std::filesystem::exists(file)) return std::nullopt;
    const nlohmann::json state = nlohmann::json::parse(test_support::read_file(file));
    if (!state.contains("extensionPlugins") || !state["extensionPlugins"].contains(id)) return std::nullopt;
    return state["extensionPlugins"][id].get<bool>();
  }
  // One version of the plugin in files, registry and list ("" for none anywhere).
  void expect_whole(test_support::WsClient& client, const std::string& id, const std::string& version) {
    SCOPED_TRACE(id + " at " + (version.empty() ? "none" : version));
    EXPECT_EQ(files_version(id), version);
    EXPECT_EQ(registry_version(id), version);
    EXPECT_EQ(listed_version(client, id), version);
  }

  // What changes of the store left that no change should: anything in the staging folder but its
  // spare and its counter, and names a change gives its temporaries and its removals anywhere under plugins/ or
  // data/ (`gone_allowed`: except what could not be removed, and the record of the change done
  // that names it for the next start).
  std::vector<std::string> strays(bool gone_allowed = false) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(config_dir() / ".plugin-staging", ec)) {
      const std::string name = entry.path().filename().string();
      if (name != "spare" && name != "counter" && !(gone_allowed && name.ends_with(".done.json"))) {
        found.push_back(entry.path().string());
      }
    }
    for (const char* folder : {"plugins", "data"}) {
      const std::filesystem::path root = config_dir() / folder;
      for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".plugin-update-") || (!gone_allowed && name.starts_with(".plugin-gone-"))) {
          found.push_back(it->path().string());
        }
        if (name.starts_with(".plugin-gone-")) it.disable_recursion_pending();
      }
    }
    return found;
  }

  SmallDisk disk_;
};

}  // namespace blackbox
