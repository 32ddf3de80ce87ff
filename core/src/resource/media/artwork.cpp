#include "resource/media/artwork.h"

#include <stb_image.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace resource::media {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct StbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

}  // namespace

std::optional<std::filesystem::path> file_url_path(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  // "file:///path" or "file://localhost/path"; another host is not a local file.
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with('/')) return std::nullopt;
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_digit(rest[i + 1]) >= 0 && hex_digit(rest[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex_digit(rest[i + 1]) * 16 + hex_digit(rest[i + 2])));
      i += 2;
    } else if (rest[i] == '?' || rest[i] == '#') {
      break;
    } else {
      path.push_back(rest[i]);
    }
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(path);
}

std::optional<LoadedArt> load_album_art(std::string_view art_url) {
  auto path = file_url_path(art_url);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  auto size = std::filesystem::file_size(*path, ec);
  if (ec || size == 0 || size > kMaxArtBytes) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read one byte more than the limit: a file that grew since its size was taken is refused too.
  std::vector<unsigned char> bytes(kMaxArtBytes + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto got = static_cast<size_t>(in.gcount());
  if (got == 0 || got > kMaxArtBytes) return std::nullopt;
  bytes.resize(got);

  int width = 0, height = 0, channels = 0;
  const int length = static_cast<int>(bytes.size());
  if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &channels)) return std::nullopt;
  if (width <= 0 || height <= 0 || static_cast<uint32_t>(width) > kMaxArtSide ||
      static_cast<uint32_t>(height) > kMaxArtSide) {
    return std::nullopt;
  }
  std::unique_ptr<unsigned char, StbFree> rgba(
      stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 4));
  if (!rgba) return std::nullopt;

  auto art = std::make_shared<AlbumArt>();
  art->width = static_cast<uint32_t>(width);
  art->height = static_cast<uint32_t>(height);
  art->stride = static_cast<size_t>(width) * 4;
  art->bgra.resize(art->stride * static_cast<size_t>(height));
  const unsigned char* src = rgba.get();
  for (size_t i = 0; i < art->bgra.size(); i += 4) {
    art->bgra[i] = src[i + 2];
    art->bgra[i + 1] = src[i + 1];
    art->bgra[i + 2] = src[i];
    art->bgra[i + 3] = src[i + 3];
  }
  std::string_view pixels(reinterpret_cast<const char*>(art->bgra.data()), art->bgra.size());
  uint64_t hash = std::hash<std::string_view>{}(pixels);
  hash ^= (uint64_t{art->width} << 32 | art->height) * 0x9E3779B97F4A7C15ull;
  return LoadedArt{std::move(art), hash};
}

}  // namespace resource::media
