#pragma once
// An effect catalog for tests: effects are declared with their default parameters, parameter
// values are accepted for declared keys only, and effects can be removed again (a plugin that
// went away). Instances fill their frame with one colour.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "plugin/effect/catalog.h"

namespace test_support {

class FakeEffectCatalog final : public plugin::effect::catalog::EffectCatalog {
 public:
  // "rainbow" {speed: 1, colors: ["#ff0000"]} and "solid" {color: "#ffffff"}.
  FakeEffectCatalog();

  void add(std::string id, manager::ParamObject defaults);
  void remove(const std::string& id);

  std::optional<manager::ParamObject> default_params(std::string_view effect_id) const override;
  std::optional<uint64_t> generation() const override;
  // Declared keys only: "Effect '{}' has no parameter '{}'" otherwise.
  common::Result<manager::ParamObject> validate_params(std::string_view effect_id,
                                                       const nlohmann::json& values) const override;
  common::Result<std::unique_ptr<plugin::effect::Effect>> instantiate_effect(std::string_view effect_id) const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, manager::ParamObject, std::less<>> effects_;
  uint64_t generation_ = 0;
};

}  // namespace test_support
