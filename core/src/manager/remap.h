#pragma once
// Output-id remapping after the active controller of a device changed: pairs each old output
// with the new output most plausibly the same, and re-keys the persisted configuration.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manager/persisted.h"
#include "manager/scope_state.h"
#include "model/layout.h"

namespace manager::device {

// What the matching reads of one output (its map entries are not compared).
struct OutputShape {
  std::string id;
  std::string name;
  SegmentType output_type = SegmentType::Single;
  uint64_t leds_count = 0;
  std::optional<MatrixMap> matrix;
};

// The shapes of a settings tree's outputs, in order.
std::vector<OutputShape> output_shapes(const std::vector<OutputScopeState>& outputs);

// Old output id -> new output id, for the ids that changed. `config`'s layout entries and output
// effect records are re-keyed accordingly; segment ids are not touched. Never fails.
std::map<std::string, std::string> remap_output_ids(PersistedDeviceConfig& config,
                                                    const std::vector<OutputShape>& old_outputs,
                                                    const std::vector<OutputShape>& new_outputs);

}  // namespace manager::device
