#pragma once
// The effects of the shipped plugins (SHIPPED_PLUGINS_DIR), for benchmarks that run them alone or
// through the device manager.

#include <memory>

#include "plugin/core/scan.h"
#include "plugin/effect/catalog.h"
#include "plugin/effect/registry.h"
#include "plugin/effect/runtime/lua_effect.h"

namespace bench_support {

// Loads the shipped effect manifests into the effect registry, unless they are there already.
inline void load_shipped_effects() {
  namespace registry = plugin::effect::registry;
  if (!registry::find_effect("core.rainbow_wave")) {
    registry::load_effect_manifests(plugin::core::scan::scan_roots({SHIPPED_PLUGINS_DIR}, 1), true);
  }
}

// The shipped effects' catalog, creating Lua effects.
inline std::shared_ptr<const plugin::effect::catalog::EffectCatalog> shipped_catalog() {
  load_shipped_effects();
  return std::make_shared<const plugin::effect::catalog::RegistryCatalog>(
      std::make_shared<const plugin::effect::runtime::LuaEffectFactory>(plugin::effect::runtime::EffectServices{}));
}

}  // namespace bench_support
