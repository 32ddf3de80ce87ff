#pragma once
// The one question a device's frame runner depends on: does anything need this device rendered?
// The device manager keeps an ordered list of sources (the effect demand, the LED lock store, the
// edit-preview store) and asks them in turn, stopping at the first yes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace manager {

// The settings tree of one device (device, outputs, segments), owned by the device behind its
// settings lock.
struct DeviceScopeState;

namespace runner {

class RunnerDemand {
 public:
  virtual ~RunnerDemand() = default;

  // Asked while the caller holds the device's settings lock, so an answer may take a store's own
  // read lock but never the device map or a settings lock.
  virtual bool demands_runner(std::string_view port, const DeviceScopeState& settings) const = 0;
};

using RunnerDemandSources = std::vector<std::shared_ptr<const RunnerDemand>>;

// The ids of a settings tree's outputs, in the tree's order. Sources that care which outputs a
// device has read the tree through this, so they need not know its layout.
using OutputIdsOf = std::function<std::vector<std::string>(const DeviceScopeState&)>;

}  // namespace runner

// The change callback of a demand-source store: called with the ports whose state changed, after
// the store's own lock is released, on the thread that made the change. The manager uses it to
// re-evaluate those devices' runners.
using PortsChangedCallback = std::function<void(const std::vector<std::string>& ports)>;

// The (port, output id) key of the per-output stores, ordered byte-wise on port, then output id.
// The comparison also takes views, so lookups need no copies.
using OutputKey = std::pair<std::string, std::string>;
using OutputKeyView = std::pair<std::string_view, std::string_view>;
struct OutputKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return OutputKeyView(a.first, a.second) < OutputKeyView(b.first, b.second);
  }
};

}  // namespace manager
