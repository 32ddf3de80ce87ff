#include "logger/plugin_output.h"

#include <algorithm>

#include <fmt/format.h>

namespace logger {

PluginOutputBound::PluginOutputBound(PluginOutputLimits limits) : limits_(std::move(limits)) {}

std::string PluginOutputBound::cut(std::string_view text) const {
  if (text.size() <= limits_.max_text_bytes) return std::string(text);
  size_t kept = limits_.max_text_bytes;
  // Back to the first byte of the character that would be split.
  while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
  return fmt::format("{} [... {} bytes cut]", text.substr(0, kept), text.size() - kept);
}

PluginOutputBound::Clock::time_point PluginOutputBound::now() const {
  return limits_.now ? limits_.now() : Clock::now();
}

PluginOutputBound::Budget& PluginOutputBound::refilled(std::string_view plugin) {
  const auto at = now();
  const double capacity = static_cast<double>(limits_.bytes_per_second);
  auto it = budgets_.find(plugin);
  if (it == budgets_.end()) it = budgets_.emplace(std::string(plugin), Budget{capacity, at, 0}).first;
  auto& budget = it->second;
  if (at > budget.refilled) {
    const double seconds = std::chrono::duration<double>(at - budget.refilled).count();
    budget.bytes = std::min(capacity, budget.bytes + seconds * capacity);
    budget.refilled = at;
  }
  return budget;
}

std::optional<uint64_t> PluginOutputBound::admit(std::string_view plugin, size_t bytes) {
  std::lock_guard lock(mutex_);
  auto& budget = refilled(plugin);
  // A line longer than a whole second's worth goes once the budget is full.
  const double needed = std::min(static_cast<double>(bytes), static_cast<double>(limits_.bytes_per_second));
  if (budget.bytes < needed) {
    ++budget.dropped;
    return std::nullopt;
  }
  budget.bytes -= static_cast<double>(bytes);
  return std::exchange(budget.dropped, 0);
}

void PluginOutputBound::charge(std::string_view plugin, size_t bytes) {
  std::lock_guard lock(mutex_);
  refilled(plugin).bytes -= static_cast<double>(bytes);
}

std::vector<std::pair<std::string, uint64_t>> PluginOutputBound::take_unreported() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, uint64_t>> out;
  for (auto& [plugin, budget] : budgets_) {
    if (budget.dropped > 0) out.emplace_back(plugin, std::exchange(budget.dropped, 0));
  }
  return out;
}

}  // namespace logger
