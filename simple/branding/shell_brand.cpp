#include "branding/shell_brand.h"

#include "common/json.h"
#include "lib/panic.h"

namespace tevra::branding {

common::Result<ShellBrand> parse_shell_brand(std::string_view text) {
  auto tree = common::json::parse(text);
  if (!tree) return std::move(tree).take_error();
  ShellBrand brand;
  auto read = common::json::RecordReader("BrandConfig")
                  .required("id", brand.id)
                  .required("displayName", brand.display_name)
                  .required("windowTitle", brand.window_title)
                  .required("desktop", brand.desktop)
                  .read(*tree);
  if (!read) return std::move(read).take_error();
  return brand;
}

const ShellBrand& shell_brand() {
  static const ShellBrand brand = [] {
    auto parsed = parse_shell_brand(::branding::brand_document());
    if (!parsed) panic("branding/brand.json must be valid JSON");
    return std::move(*parsed);
  }();
  return brand;
}

}  // namespace tevra::branding
