#include "model/params.h"

#include "common/text.h"

namespace manager {

namespace {

// Spends one of `items` per list element and object member; false once a text is too long or
// the items run out.
bool within_bounds(const nlohmann::json& value, uint64_t& items) {
  if (value.is_string()) return common::is_short_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& item : value) {
      if (items == 0 || !within_bounds(item, --items)) return false;
    }
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (items == 0 || !common::is_short_text(key) || !within_bounds(item, --items)) return false;
    }
  }
  return true;
}

}  // namespace

bool within_param_bounds(const nlohmann::json& value) {
  uint64_t items = kMaxParamItems;
  return within_bounds(value, items);
}

}  // namespace manager
