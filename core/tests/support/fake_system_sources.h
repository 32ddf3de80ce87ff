#pragma once
// Stand-ins for the system-state service and the host inventory that extensions read.

#include <map>
#include <mutex>
#include <string>

#include "extension/api/system_sources.h"

namespace test_support {

class FakeSystemState : public plugin::extension::api::SystemStateSource {
 public:
  // A topic without a value set answers an error (the service cannot produce it).
  void set(const std::string& topic, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    values_[topic] = std::move(value);
  }
  common::Result<nlohmann::json> snapshot(std::string_view topic) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::string(topic));
    if (it == values_.end()) return common::fail("no state");
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, nlohmann::json> values_;
};

class FakeHostInventory : public plugin::extension::api::HostInventorySource {
 public:
  explicit FakeHostInventory(nlohmann::json value) : value_(std::move(value)) {}
  nlohmann::json to_json() override { return value_; }

 private:
  nlohmann::json value_;
};

}  // namespace test_support
