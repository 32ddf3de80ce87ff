#include "lib/assets.h"

#include <zlib.h>

namespace tevra::assets {

std::optional<Asset> find_asset(std::string_view uri_path) {
  if (auto cut = uri_path.find_first_of("?#"); cut != std::string_view::npos) uri_path = uri_path.substr(0, cut);
  if (uri_path.empty() || uri_path == "/") uri_path = "/index.html";
  for (std::size_t i = 0; i < kPackedAssetCount; ++i) {
    const auto& packed = kPackedAssets[i];
    if (uri_path != packed.path) continue;
    Asset asset{packed.mime, std::string(packed.size, '\0')};
    uLongf length = static_cast<uLongf>(packed.size);
    if (packed.size > 0 && ::uncompress(reinterpret_cast<Bytef*>(asset.bytes.data()), &length, packed.data,
                                        packed.compressed_size) != Z_OK) {
      return std::nullopt;
    }
    asset.bytes.resize(length);
    return asset;
  }
  return std::nullopt;
}

}  // namespace tevra::assets
