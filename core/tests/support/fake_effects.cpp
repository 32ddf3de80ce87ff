#include "support/fake_effects.h"

namespace test_support {

namespace {

class SolidEffect final : public plugin::effect::Effect {
 public:
  explicit SolidEffect(std::string id) : id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  std::string_view name() const override { return id_; }
  void tick(plugin::effect::EffectTime, std::span<uint8_t> frame) override {
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = i % 3 == 0 ? 255 : 0;
  }
  void set_frame_info(uint64_t, uint64_t) override {}
  void apply_params(nlohmann::json) override {}
  bool is_active() const override { return true; }

 private:
  std::string id_;
};

std::string not_found(std::string_view id) { return "Effect '" + std::string(id) + "' not found"; }

}  // namespace

FakeEffectCatalog::FakeEffectCatalog() {
  add("rainbow", {{"speed", 1}, {"colors", nlohmann::json::array({"#ff0000"})}});
  add("solid", {{"color", "#ffffff"}});
}

void FakeEffectCatalog::add(std::string id, manager::ParamObject defaults) {
  std::lock_guard lock(mutex_);
  effects_.insert_or_assign(std::move(id), std::move(defaults));
  ++generation_;
}

void FakeEffectCatalog::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  effects_.erase(id);
  ++generation_;
}

std::optional<uint64_t> FakeEffectCatalog::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::optional<manager::ParamObject> FakeEffectCatalog::default_params(std::string_view effect_id) const {
  std::lock_guard lock(mutex_);
  auto it = effects_.find(effect_id);
  if (it == effects_.end()) return std::nullopt;
  return it->second;
}

common::Result<manager::ParamObject> FakeEffectCatalog::validate_params(std::string_view effect_id,
                                                                        const nlohmann::json& values) const {
  auto defaults = default_params(effect_id);
  if (!defaults) return common::fail(not_found(effect_id));
  manager::ParamObject accepted;
  for (const auto& [key, value] : values.items()) {
    if (!defaults->contains(key)) {
      return common::fail("Effect '" + std::string(effect_id) + "' has no parameter '" + key + "'");
    }
    accepted.insert_or_assign(key, value);
  }
  return accepted;
}

common::Result<std::unique_ptr<plugin::effect::Effect>> FakeEffectCatalog::instantiate_effect(
    std::string_view effect_id) const {
  if (!default_params(effect_id)) return common::fail(not_found(effect_id));
  return std::unique_ptr<plugin::effect::Effect>(std::make_unique<SolidEffect>(std::string(effect_id)));
}

}  // namespace test_support
