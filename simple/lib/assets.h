#pragma once
// The front end compiled into the program, each file zlib-compressed at build time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tevra::assets {

struct PackedAsset {
  const char* path;  // "/index.html"
  const char* mime;
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;
};

extern const PackedAsset kPackedAssets[];
extern const std::size_t kPackedAssetCount;

struct Asset {
  std::string mime;
  std::string bytes;
};

// The file at a URI path ("/" is "/index.html"; a query or fragment is ignored); nothing when
// there is no such file or it does not inflate.
std::optional<Asset> find_asset(std::string_view uri_path);

}  // namespace tevra::assets
