#include "lib/web_profile.h"

namespace tevra::web_profile {
namespace {

// What each process may hold before the engine starts releasing caches and collecting garbage
// (in MB; the engine checks its size periodically). The page idles far below: relief only runs
// when a long session has grown it, and no process is ever killed for its size.
constexpr guint kWebProcessLimitMb = 256;
constexpr guint kNetworkProcessLimitMb = 96;
constexpr double kConservative = 0.5;
constexpr double kStrict = 0.75;

WebKitMemoryPressureSettings* memory_limits(guint limit_mb) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limit_mb);
  // The engine refuses a conservative threshold that is not below the strict one in place.
  webkit_memory_pressure_settings_set_strict_threshold(settings, kStrict);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kConservative);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  return settings;
}

}  // namespace

void set_engine_environment() {
  // The page is painted on the CPU (see new_page_settings), so its frames reach the window through
  // shared memory whatever the buffer path; the DMA-BUF path only adds the shell's own GL setup to
  // offer and draw them, about 5 MiB of the shell's memory. The shared-memory path is also the one
  // that draws on drivers where DMA-BUF frames stay blank.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data) {
  // The network process is shared by every context of the program and takes its limits when it
  // starts, at the first page load.
  WebKitMemoryPressureSettings* network = memory_limits(kNetworkProcessLimitMb);
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);

  WebKitMemoryPressureSettings* web = memory_limits(kWebProcessLimitMb);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", web, nullptr));
  webkit_memory_pressure_settings_free(web);
  // One page from the program's own files: nothing to keep in a memory cache for other pages or
  // a back-forward list.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(context, FALSE);
  return context;
}

WebKitSettings* new_page_settings() {
  // Compositing on the GPU costs the web process about 100 MiB under a display server without a
  // GPU (a software GL stack and its threads; a desktop with a GPU pays the driver's mappings
  // instead) and buys nothing a flat page of controls uses: it has no 3D transforms, video or
  // canvas.
  return WEBKIT_SETTINGS(g_object_new(WEBKIT_TYPE_SETTINGS, "hardware-acceleration-policy",
                                      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-page-cache", FALSE,
                                      "enable-webgl", FALSE, "enable-media", FALSE, "enable-media-stream", FALSE,
                                      "enable-mediasource", FALSE, "enable-encrypted-media", FALSE, "enable-webaudio",
                                      FALSE, "enable-developer-extras", FALSE, nullptr));
}

}  // namespace tevra::web_profile
