#pragma once
// An effect that shows one red level, set by its "level" parameter, on every LED, and a catalog
// that knows only it: a colour change whose frames a strip's peer can recognise.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugin/effect/catalog.h"
#include "plugin/effect/effect.h"

namespace test_support {

class LevelEffect final : public plugin::effect::Effect {
 public:
  std::string_view id() const override { return "level"; }
  std::string_view name() const override { return "Level"; }
  void tick(plugin::effect::EffectTime, std::span<uint8_t> frame) override {
    for (size_t i = 0; i + 2 < frame.size(); i += 3) {
      frame[i] = level_;
      frame[i + 1] = 0;
      frame[i + 2] = 0;
    }
  }
  void set_frame_info(uint64_t, uint64_t) override {}
  void apply_params(nlohmann::json params) override { level_ = params.value("level", uint8_t{0}); }
  bool is_active() const override { return true; }

 private:
  uint8_t level_ = 0;
};

class LevelCatalog final : public plugin::effect::catalog::EffectCatalog {
 public:
  std::optional<manager::ParamObject> default_params(std::string_view id) const override {
    if (id != "level") return std::nullopt;
    return manager::ParamObject{{"level", 0}};
  }
  common::Result<manager::ParamObject> validate_params(std::string_view, const nlohmann::json& params) const override {
    manager::ParamObject out;
    for (const auto& [key, value] : params.items()) out[key] = value;
    return out;
  }
  common::Result<std::unique_ptr<plugin::effect::Effect>> instantiate_effect(std::string_view id) const override {
    if (id != "level") return common::fail("Effect '" + std::string(id) + "' not found");
    return std::unique_ptr<plugin::effect::Effect>(std::make_unique<LevelEffect>());
  }
};

}  // namespace test_support
