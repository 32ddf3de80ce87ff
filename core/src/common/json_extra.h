#pragma once
// Conversions between the two JSON object flavours: records are written once, in declared key
// order (the device files), and handed to clients as values whose keys are sorted.

#include <nlohmann/json.hpp>

namespace common::json {

namespace detail {

template <class To, class From>
To convert(const From& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::object: {
      auto out = To::object();
      for (const auto& [key, member] : value.items()) out[key] = convert<To>(member);
      return out;
    }
    case T::array: {
      auto out = To::array();
      for (const auto& item : value) out.push_back(convert<To>(item));
      return out;
    }
    case T::boolean: return To(value.template get<bool>());
    case T::number_unsigned: return To(value.template get<uint64_t>());
    case T::number_integer: return To(value.template get<int64_t>());
    case T::number_float: return To(value.template get<double>());
    case T::string: return To(value.template get<std::string>());
    default: return To(nullptr);
  }
}

}  // namespace detail

// The same tree with every object's keys in ascending byte order.
inline nlohmann::json to_sorted(const nlohmann::ordered_json& value) { return detail::convert<nlohmann::json>(value); }

// The same tree as an ordered value; object keys keep the (sorted) order of the source.
inline nlohmann::ordered_json to_ordered(const nlohmann::json& value) {
  return detail::convert<nlohmann::ordered_json>(value);
}

}  // namespace common::json
