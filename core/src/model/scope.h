#pragma once
// The target of a scope operation as clients see it: a device's port, optionally one of its
// outputs and optionally one segment of that output.

#include <optional>
#include <string>

namespace manager {

struct Scope {
  std::string port;
  std::optional<std::string> output_id;
  std::optional<std::string> segment_id;  // only together with output_id

  bool operator==(const Scope&) const = default;
};

}  // namespace manager
