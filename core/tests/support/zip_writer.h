#pragma once
// A small writer of zip archives for tests: stored (uncompressed) entries with names taken byte
// for byte, so tests can build archives no well-behaved tool would (names with "..", NUL, "\" or
// a leading "/", symbolic-link entries, wrong checksums).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct ZipEntry {
  std::string name;  // stored as given; a trailing "/" makes a folder entry
  std::string data;
  bool symlink = false;  // marked as a Unix symbolic link whose target is `data`
  bool bad_crc = false;  // stores a checksum that does not match the data
};

inline uint32_t crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// `count` folder entries "d<N>/x/x/.../x/", each `depth` components deep: a small archive whose
// paths would make count * (depth - 1) + count folders.
inline std::vector<ZipEntry> nested_folder_entries(size_t count, size_t depth) {
  std::vector<ZipEntry> entries;
  std::string tail;
  for (size_t level = 1; level < depth; ++level) tail += "x/";
  for (size_t i = 0; i < count; ++i) entries.push_back({"d" + std::to_string(i) + "/" + tail, ""});
  return entries;
}

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string directory;
  auto put16 = [](std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  };
  auto put32 = [&](std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v & 0xFFFF));
    put16(s, static_cast<uint16_t>(v >> 16));
  };
  for (const auto& e : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32(e.data) ^ (e.bad_crc ? 0x1u : 0u);
    const auto size = static_cast<uint32_t>(e.data.size());
    const auto name_len = static_cast<uint16_t>(e.name.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);  // flags
    put16(out, 0);  // stored
    put16(out, 0);
    put16(out, 0x21);  // 1980-01-01
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, name_len);
    put16(out, 0);
    out += e.name;
    out += e.data;

    put32(directory, 0x02014b50);
    put16(directory, static_cast<uint16_t>((3 << 8) | 20));  // made on Unix
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, name_len);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    const uint32_t mode = e.symlink ? 0120777u : (!e.name.empty() && e.name.back() == '/' ? 040755u : 0100644u);
    put32(directory, mode << 16);
    put32(directory, offset);
    directory += e.name;
  }
  const auto cd_offset = static_cast<uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace test_support
