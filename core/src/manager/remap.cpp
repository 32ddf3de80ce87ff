#include "manager/remap.h"

#include <functional>
#include <tuple>

namespace manager::device {

namespace {

using MatrixSize = std::optional<std::pair<uint64_t, uint64_t>>;

MatrixSize size_of(const OutputShape& output) {
  if (!output.matrix) return std::nullopt;
  return std::make_pair(output.matrix->width, output.matrix->height);
}

using Key = std::tuple<std::string, int, uint64_t, MatrixSize>;
using KeyOf = std::function<Key(const OutputShape&)>;

}  // namespace

std::vector<OutputShape> output_shapes(const std::vector<OutputScopeState>& outputs) {
  std::vector<OutputShape> shapes;
  shapes.reserve(outputs.size());
  for (const auto& output : outputs) {
    shapes.push_back(OutputShape{output.id, output.name, output.output_type, output.leds_count, output.matrix});
  }
  return shapes;
}

std::map<std::string, std::string> remap_output_ids(PersistedDeviceConfig& config,
                                                    const std::vector<OutputShape>& old_outputs,
                                                    const std::vector<OutputShape>& new_outputs) {
  std::vector<bool> old_matched(old_outputs.size(), false);
  std::vector<bool> new_matched(new_outputs.size(), false);
  std::map<std::string, std::string> pairs;

  // 1. Same id.
  for (size_t o = 0; o < old_outputs.size(); ++o) {
    for (size_t n = 0; n < new_outputs.size(); ++n) {
      if (!new_matched[n] && old_outputs[o].id == new_outputs[n].id) {
        old_matched[o] = new_matched[n] = true;
        break;
      }
    }
  }

  // 2. Stages by ever looser keys; a key pairs only when it is unique on both sides.
  const KeyOf stages[] = {
      [](const OutputShape& s) {
        return Key{s.name, static_cast<int>(s.output_type), s.leds_count, size_of(s)};
      },
      [](const OutputShape& s) {
        return Key{s.name, static_cast<int>(s.output_type), 0, std::nullopt};
      },
      [](const OutputShape& s) {
        return Key{std::string(), static_cast<int>(s.output_type), s.leds_count, size_of(s)};
      },
  };
  for (const auto& key_of : stages) {
    std::map<Key, std::vector<size_t>> old_groups;
    std::map<Key, std::vector<size_t>> new_groups;
    for (size_t o = 0; o < old_outputs.size(); ++o) {
      if (!old_matched[o]) old_groups[key_of(old_outputs[o])].push_back(o);
    }
    for (size_t n = 0; n < new_outputs.size(); ++n) {
      if (!new_matched[n]) new_groups[key_of(new_outputs[n])].push_back(n);
    }
    for (const auto& [key, olds] : old_groups) {
      auto it = new_groups.find(key);
      if (olds.size() != 1 || it == new_groups.end() || it->second.size() != 1) continue;
      size_t o = olds.front();
      size_t n = it->second.front();
      old_matched[o] = new_matched[n] = true;
      pairs[old_outputs[o].id] = new_outputs[n].id;
    }
  }

  // 3. One output left on each side: the same output, whatever changed.
  std::vector<size_t> old_left;
  std::vector<size_t> new_left;
  for (size_t o = 0; o < old_outputs.size(); ++o) {
    if (!old_matched[o]) old_left.push_back(o);
  }
  for (size_t n = 0; n < new_outputs.size(); ++n) {
    if (!new_matched[n]) new_left.push_back(n);
  }
  if (old_left.size() == 1 && new_left.size() == 1) pairs[old_outputs[old_left[0]].id] = new_outputs[new_left[0]].id;

  std::erase_if(pairs, [](const auto& pair) { return pair.first == pair.second; });
  if (pairs.empty()) return pairs;

  // Re-key. An entry moved onto a key that an unmoved entry holds replaces it: the moved one
  // describes the output that is there now.
  std::map<std::string, PersistedOutputLayout> moved;
  std::map<std::string, PersistedOutputLayout> kept;
  for (auto& [id, layout] : config.device.layout) {
    auto it = pairs.find(id);
    if (it == pairs.end()) {
      kept.emplace(id, std::move(layout));
    } else {
      moved.insert_or_assign(it->second, std::move(layout));
    }
  }
  for (auto& [id, layout] : moved) kept.insert_or_assign(id, std::move(layout));
  config.device.layout = std::move(kept);
  for (auto& output : config.effects.outputs) {
    auto it = pairs.find(output.id);
    if (it != pairs.end()) output.id = it->second;
  }
  return pairs;
}

}  // namespace manager::device
