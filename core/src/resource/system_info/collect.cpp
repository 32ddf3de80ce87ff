// Reading the host inventory from the kernel's files: os-release, the DMI identity files and
// table, cpuinfo, meminfo and the PCI devices.

#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

// libpci declares no C++ linkage of its own.
extern "C" {
#include <pci/pci.h>
}

#include "common/text.h"
#include "resource/system_info/system_info.h"

namespace resource::system_info {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// A one-value sysfs file without its line end; nothing when missing or empty.
std::optional<std::string> read_value(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return common::utf8_lossy(*text);
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  text = common::trim_unicode(text);
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

void read_os(const fs::path& root, const KernelInfo& kernel, OsInfo& os) {
  os.platform = "Linux";
  os.arch = kernel.machine;
  os.build = kernel.release;
  auto text = read_file(root / "etc/os-release");
  if (!text) return;
  std::optional<std::string> pretty, version_id;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    std::string_view line = std::string_view(*text).substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? text->size() : end + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (key == "PRETTY_NAME") pretty = common::utf8_lossy(unquote(line.substr(eq + 1)));
    if (key == "VERSION_ID") version_id = common::utf8_lossy(unquote(line.substr(eq + 1)));
  }
  if (auto cleaned = clean_oem_value(pretty)) {
    os.version = *cleaned;
  } else if (version_id) {
    os.version = *version_id;
  }
}

void read_dmi_ids(const fs::path& root, MotherboardInfo& board, BiosInfo& bios) {
  fs::path dir = root / "sys/class/dmi/id";
  auto value = [&](const char* name) { return read_value(dir / name); };
  board.manufacturer = clean_oem_value(value("board_vendor")).value_or("");
  board.model = clean_oem_value(value("board_name")).value_or("");
  board.product = board.model;
  board.serial_number = clean_oem_value(value("board_serial")).value_or("");
  bios.vendor = value("bios_vendor").value_or("");
  bios.version = value("bios_version").value_or("");
  bios.date = value("bios_date").value_or("");
}

void read_cpu(const fs::path& root, const KernelInfo& kernel, CpuInfo& cpu) {
  cpu.architecture = cpu_architecture(kernel.machine);
  if (auto khz = read_value(root / "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")) {
    if (auto v = parse_number<uint64_t>(*khz)) cpu.base_clock_mhz = static_cast<uint32_t>(*v / 1000);
  }
  auto text = read_file(root / "proc/cpuinfo");
  if (!text) return;
  // One block a logical processor; the first block's package is the one described.
  std::optional<std::string> package;
  bool first_block = true;
  std::set<std::string> cores;
  std::map<std::string, std::string> block;
  auto finish_block = [&] {
    if (block.empty()) return;
    auto id = block.count("physical id") ? std::optional(block["physical id"]) : std::nullopt;
    if (first_block) {
      package = id;
      cpu.name = common::utf8_lossy(common::trim_unicode(block["model name"]));
      cpu.manufacturer = common::utf8_lossy(block["vendor_id"]);
      first_block = false;
    }
    if (block.count("processor") && id == package) {
      ++cpu.threads;
      if (block.count("core id")) cores.insert(block["core id"]);
    }
    block.clear();
  };
  size_t start = 0;
  while (start <= text->size()) {
    size_t end = text->find('\n', start);
    std::string_view line = std::string_view(*text).substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? text->size() + 1 : end + 1;
    if (common::trim_unicode(line).empty()) {
      finish_block();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(common::trim_unicode(line.substr(0, colon)));
    block[key] = std::string(common::trim_unicode(line.substr(colon + 1)));
  }
  finish_block();
  cpu.cores = cores.empty() ? cpu.threads : static_cast<uint32_t>(cores.size());
}

// SMBIOS structures of type 17 (memory device) in the raw DMI table.
bool read_memory_modules(const fs::path& root, RamInfo& ram) {
  auto table = read_file(root / "sys/firmware/dmi/tables/DMI");
  if (!table) return false;
  const auto* data = reinterpret_cast<const uint8_t*>(table->data());
  const size_t size = table->size();
  uint64_t total_bytes = 0;
  size_t at = 0;
  while (at + 4 <= size) {
    uint8_t type = data[at];
    uint8_t length = data[at + 1];
    if (length < 4 || at + length > size) break;
    // The strings follow the formatted area, each NUL-terminated, the set ended by a second NUL.
    std::vector<std::string> strings;
    size_t s = at + length;
    if (s + 1 < size && data[s] == 0 && data[s + 1] == 0) {
      s += 2;
    } else {
      while (s < size && data[s] != 0) {
        size_t e = s;
        while (e < size && data[e] != 0) ++e;
        strings.emplace_back(reinterpret_cast<const char*>(data + s), e - s);
        s = e + 1;
      }
      ++s;
    }
    auto byte = [&](size_t offset) -> uint32_t { return offset < length ? data[at + offset] : 0; };
    auto word = [&](size_t offset) -> uint32_t {
      return offset + 1 < length ? byte(offset) | byte(offset + 1) << 8 : 0;
    };
    auto dword = [&](size_t offset) -> uint64_t {
      return offset + 3 < length ? uint64_t{word(offset)} | uint64_t{word(offset + 2)} << 16 : 0;
    };
    auto text = [&](size_t offset) -> std::string {
      uint32_t index = byte(offset);
      if (index == 0 || index > strings.size()) return {};
      return common::utf8_lossy(common::trim_unicode(common::utf8_lossy(strings[index - 1])));
    };
    if (type == 127) break;
    if (type == 17) {
      uint32_t size_field = word(0x0C);
      uint64_t bytes = 0;
      if (size_field == 0x7FFF) {
        bytes = (dword(0x1C) & 0x7FFFFFFF) << 20;
      } else if (size_field != 0xFFFF) {
        bytes = (size_field & 0x8000) ? uint64_t{size_field & 0x7FFF} << 10 : uint64_t{size_field} << 20;
      }
      if (bytes != 0) {  // an empty slot is no module
        MemoryModule module;
        module.manufacturer = text(0x17);
        module.part_number = text(0x1A);
        module.capacity_mb = bytes >> 20;
        module.speed_mhz = word(0x15) == 0xFFFF ? static_cast<uint32_t>(dword(0x54)) : word(0x15);
        uint32_t form = byte(0x0E);
        module.form_factor = form == 9 ? "DIMM" : form == 13 ? "SO-DIMM" : "Other(" + std::to_string(form) + ")";
        ram.modules.push_back(std::move(module));
        total_bytes += bytes;
      }
    }
    at = s;
  }
  if (ram.modules.empty()) return false;
  ram.total_memory_mb = total_bytes >> 20;
  return true;
}

void read_meminfo(const fs::path& root, RamInfo& ram) {
  auto text = read_file(root / "proc/meminfo");
  if (!text) return;
  size_t at = text->find("MemTotal:");
  if (at == std::string::npos) return;
  size_t end = text->find('\n', at);
  std::string_view value = std::string_view(*text).substr(at + 9, end == std::string::npos ? end : end - at - 9);
  value = common::trim_unicode(value);
  if (value.ends_with("kB")) value = common::trim_unicode(value.substr(0, value.size() - 2));
  if (auto kb = parse_number<uint64_t>(value)) ram.total_memory_mb = *kb / 1024;
}

// libpci's name database, opened once for one collection.
class PciNames {
 public:
  explicit PciNames(const fs::path& ids) : access_(pci_alloc()) {
    if (access_ == nullptr) return;
    if (!ids.empty()) {
      id_file_ = ids.string();
      pci_set_name_list_path(access_, id_file_.data(), 0);
    }
    access_->numeric_ids = 0;
  }
  ~PciNames() {
    if (access_ != nullptr) pci_cleanup(access_);
  }
  PciNames(const PciNames&) = delete;
  PciNames& operator=(const PciNames&) = delete;

  std::string vendor(unsigned vendor_id) { return lookup(PCI_LOOKUP_VENDOR | PCI_LOOKUP_NO_NUMBERS, vendor_id, 0); }
  std::string device(unsigned vendor_id, unsigned device_id) {
    return lookup(PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_NUMBERS, vendor_id, device_id);
  }

 private:
  std::string lookup(int flags, unsigned a, unsigned b) {
    if (access_ == nullptr) return {};
    char buffer[512];
    const char* name = pci_lookup_name(access_, buffer, sizeof buffer, flags, a, b);
    return name == nullptr ? std::string() : common::utf8_lossy(name);
  }

  pci_access* access_;
  std::string id_file_;
};

void read_gpus(const fs::path& root, const fs::path& pci_ids, std::vector<GpuInfo>& gpus) {
  fs::path dir = root / "sys/bus/pci/devices";
  std::error_code ec;
  std::vector<fs::path> devices;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    devices.push_back(it->path());
  }
  std::sort(devices.begin(), devices.end());  // by PCI address
  if (devices.empty()) return;
  PciNames names(pci_ids);
  for (const auto& device : devices) {
    auto klass = read_value(device / "class");
    auto class_code = klass ? parse_number<uint32_t>(*klass, 16) : std::nullopt;
    if (!class_code || (*class_code >> 16) != 0x03) continue;
    auto vendor_id = parse_number<unsigned>(read_value(device / "vendor").value_or(""), 16);
    auto device_id = parse_number<unsigned>(read_value(device / "device").value_or(""), 16);
    GpuInfo gpu;
    if (vendor_id) {
      gpu.manufacturer = names.vendor(*vendor_id);
      if (device_id) gpu.name = names.device(*vendor_id, *device_id);
    }
    // Remote, virtual and basic display adapters are not the machine's graphics.
    if (gpu.name.find("Remote") != std::string::npos || gpu.name.find("Virtual") != std::string::npos ||
        gpu.name.find("Basic") != std::string::npos) {
      continue;
    }
    gpu.driver_version = read_value(device / "driver/module/version").value_or("");
    if (auto vram = read_value(device / "mem_info_vram_total")) {
      if (auto bytes = parse_number<uint64_t>(*vram)) gpu.vram_mb = *bytes >> 20;
    }
    gpus.push_back(std::move(gpu));
  }
}

}  // namespace

HostSystemInfo collect_from(const fs::path& root, const KernelInfo& kernel, std::string hostname,
                            const fs::path& pci_ids) {
  HostSystemInfo info;
  read_os(root, kernel, info.os);
  info.os.hostname = std::move(hostname);
  read_dmi_ids(root, info.motherboard, info.bios);
  read_cpu(root, kernel, info.cpu);
  read_gpus(root, pci_ids, info.gpu);
  if (!read_memory_modules(root, info.ram)) {
    info.ram.modules.clear();
    read_meminfo(root, info.ram);
  }
  return info;
}

}  // namespace resource::system_info
