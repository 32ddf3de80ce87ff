#include "resource/screen/capture_manager.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/backoff.h"
#include "common/thread_name.h"
#include "logger/log.h"
#include "resource/screen/display_capture.h"
#include "resource/screen/x11/xcb_capture.h"

namespace resource::screen {

namespace {
constexpr std::string_view kPowerTarget = "screen::power";
}

struct CaptureManager::Shared {
  using Key = std::pair<uint64_t, CaptureMethod>;
  struct Entry {
    std::shared_ptr<DisplayCapture> capture;
    uint64_t references = 0;
  };

  std::shared_ptr<CaptureSettings> settings;
  CaptureManagerOptions options;

  mutable std::mutex map_mutex;
  std::map<Key, Entry> map;

  std::atomic<uint8_t> power{kPowerUnknown};
  std::once_flag monitor_once;
  std::atomic<bool> monitor_started{false};
  std::mutex monitor_mutex;
  std::condition_variable monitor_wake;
  bool monitor_stop = false;
  std::thread monitor;

  CaptureResult<std::unique_ptr<Capturer>> make(CaptureMethod method, uint64_t index) {
    uint32_t budget = settings->max_pixels();
    if (options.make_capturer) return options.make_capturer(method, index, budget);
    if (method == CaptureMethod::Gdi) return x11::make_get_image_capturer(options.display, index, budget);
    return x11::make_shm_capturer(options.display, index, budget);
  }

  bool screen_off() const {
    uint8_t state = power.load(std::memory_order_relaxed);
    return state == kPowerOff || state == kPowerDimmed;
  }

  // One more share on (index, method), making its capturer and starting its capture thread when
  // there is none. Map locked.
  CaptureResult<std::shared_ptr<DisplayCapture>> take_reference(uint64_t index, CaptureMethod method) {
    auto it = map.find({index, method});
    if (it != map.end()) {
      if (it->second.references < UINT64_MAX) ++it->second.references;
      return it->second.capture;
    }
    auto capturer = make(method, index);
    if (!capturer) return capturer.error();
    DisplayCapture::Options capture_options;
    // The thread holds no share of the manager: it ends before the manager can.
    capture_options.remake = [this, method, index] { return make(method, index); };
    capture_options.fps = [this] { return settings->fps(); };
    capture_options.paused = [this] { return screen_off(); };
    auto capture = std::make_shared<DisplayCapture>(std::move(*capturer), std::move(capture_options));
    map.emplace(Key{index, method}, Entry{capture, 1});
    return capture;
  }

  // Gives back a share taken on `capture`; the last one takes the capture out of the map and
  // returns it, to be stopped once the lock is released. A capture no longer in the map (dropped
  // by a change of settings) holds no shares. Map locked.
  std::shared_ptr<DisplayCapture> release_locked(uint64_t index, CaptureMethod method,
                                                 const std::shared_ptr<DisplayCapture>& capture) {
    auto it = map.find({index, method});
    if (it == map.end() || it->second.capture != capture) return nullptr;
    if (it->second.references >= 2) {
      --it->second.references;
      return nullptr;
    }
    auto dropped = std::move(it->second.capture);
    map.erase(it);
    return dropped;
  }

  void release(uint64_t index, CaptureMethod method, const std::shared_ptr<DisplayCapture>& capture) {
    std::shared_ptr<DisplayCapture> dropped;  // stopped after the lock is released
    std::lock_guard lock(map_mutex);
    dropped = release_locked(index, method, capture);
  }

  // Stops every capture thread; handles move to new ones through the settings' generation.
  void drop_all() {
    std::map<Key, Entry> dropped;
    {
      std::lock_guard lock(map_mutex);
      dropped.swap(map);
    }
    for (auto& [key, entry] : dropped) entry.capture->stop();
  }

  void start_power_monitor() {
    std::call_once(monitor_once, [this] {
      try {
        monitor = std::thread([this] { run_power_monitor(); });
        monitor_started.store(true);
      } catch (const std::system_error& e) {
        logger::warn(kPowerTarget, "[screen] failed to spawn power monitor", {{"err", std::string(e.what())}});
      }
    });
  }

  common::Result<std::unique_ptr<PowerProbe>> open_power_probe() {
    if (options.open_power_probe) return options.open_power_probe();
    auto probe = x11::DpmsProbe::open(options.display);
    if (!probe) return common::fail(probe.error());
    return std::unique_ptr<PowerProbe>(std::move(*probe));
  }

  // Sleeps for `delay` unless the monitor is stopped first; false when it is.
  bool monitor_pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(monitor_mutex);
    return !monitor_wake.wait_for(lock, delay, [this] { return monitor_stop; });
  }

  // Polls until the probe fails (its error) or the monitor is stopped (success). What the lost
  // probe reported is not known any more: the screen may have come on meanwhile.
  common::Status follow_power(PowerProbe& probe, common::Backoff& restarts) {
    for (;;) {
      auto state = probe.poll();
      if (!state) {
        power.store(kPowerUnknown, std::memory_order_relaxed);
        return common::fail(state.error());
      }
      power.store(*state, std::memory_order_relaxed);
      if (restarts.succeeded()) logger::info(kPowerTarget, "[screen] power monitor running again");
      if (!monitor_pause(options.power_poll_interval)) return {};
    }
  }

  // Runs the monitor, and starts it again while it fails: a screen that was off when the monitor
  // lost its server must not keep captures black for good.
  void run_power_monitor() {
    common::set_thread_name("screen-power-monitor");
    common::Backoff restarts(options.power_restart_delay, options.power_restart_max_delay);
    for (;;) {
      std::string error;
      if (auto probe = open_power_probe()) {
        auto followed = follow_power(**probe, restarts);
        if (followed) return;
        error = followed.error();
      } else {
        error = probe.error();
      }
      auto failure = restarts.failed();
      if (failure.began_outage) {
        logger::warn(kPowerTarget, "[screen] power monitor exited", {{"err", error}});
      } else {
        logger::debug(kPowerTarget, "[screen] power monitor still failing", {{"err", error}});
      }
      if (!monitor_pause(failure.delay)) return;
    }
  }

  void stop_power_monitor() {
    {
      std::lock_guard lock(monitor_mutex);
      monitor_stop = true;
    }
    monitor_wake.notify_all();
    if (monitor.joinable()) monitor.join();
  }

  ~Shared() {
    drop_all();  // the capture threads read the settings and the power state
    stop_power_monitor();
    settings->set_invalidation_listener({});
  }
};

namespace {

// How long an effect's first capture from a display waits for that display's first grab, so that
// it gets a frame as it would from a grab of its own.
constexpr std::chrono::milliseconds kFirstFrameWait{250};

class ManagedHandle final : public ScreenCaptureHandle {
 public:
  ManagedHandle(std::shared_ptr<CaptureManager::Shared> shared, uint64_t index, CaptureMethod method,
                uint64_t generation, std::shared_ptr<DisplayCapture> capture)
      : shared_(std::move(shared)),
        index_(index),
        method_(method),
        generation_(generation),
        capture_(std::move(capture)) {}
  ~ManagedHandle() override {
    if (capture_) shared_->release(index_, method_, capture_);
  }

  common::Result<bool> capture_frame(SampleRequest& request) override {
    auto captured = capture(request);
    if (!captured) return common::fail(captured.error().text());
    return *captured;
  }

  const FrameCache& cache() const { return cache_; }

 private:
  // Reads the display's latest frame; the grab itself happens on the display's capture thread.
  CaptureResult<bool> capture(SampleRequest& request) {
    auto& s = *shared_;
    s.start_power_monitor();
    if (s.screen_off()) return blank(request);

    CaptureMethod method = s.settings->method();
    uint64_t generation = s.settings->generation();
    if (generation != generation_ || method != method_ || !capture_) {
      // Both stopped, when they were the last, after the lock is released.
      std::shared_ptr<DisplayCapture> held = std::move(capture_);
      std::shared_ptr<DisplayCapture> dropped;
      std::lock_guard lock(s.map_mutex);
      auto current = s.map.find({index_, method});
      if (held && current != s.map.end() && current->second.capture == held) {
        // Made while the settings changed, after the old captures were dropped: still current.
        capture_ = std::move(held);
      } else {
        // A share still counted on the old capture goes with it.
        if (held) dropped = s.release_locked(index_, method_, held);
        auto taken = s.take_reference(index_, method);
        if (!taken) return taken.error();
        capture_ = std::move(*taken);
      }
      generation_ = generation;
      method_ = method;
      cache_.invalidate();
      first_read_ = true;
    }
    // A frame thread waits for a display's first grab once per capture it joins, never again
    // (not even on a screen that stays off or still).
    auto latest = first_read_ ? capture_->first(kFirstFrameWait) : capture_->latest();
    first_read_ = false;
    if (latest.error) return *latest.error;
    if (!latest.frame) return false;
    bool changed = cache_.update(latest.frame->view());
    return sample_cached_frame(cache_, changed, request);
  }

  // A black frame of the display's target size, sampled as a captured one.
  CaptureResult<bool> blank(SampleRequest& request) {
    if (auto displays = x11::enumerate_displays(shared_->options.display)) {
      for (const auto& d : *displays) {
        if (d.index == index_) blank_size_ = DisplaySize{d.width, d.height};
      }
    }
    uint32_t sw = std::max<uint32_t>(1, blank_size_.width);
    uint32_t sh = std::max<uint32_t>(1, blank_size_.height);
    TargetSize target = target_size(sw, sh, shared_->settings->max_pixels());
    blank_pixels_.assign(size_t{target.width} * target.height * 4, 0);
    CapturedFrame frame{
        blank_pixels_.data(), blank_pixels_.size(), size_t{target.width} * 4, target.width, target.height, sw, sh};
    bool changed = cache_.update(frame);
    return sample_cached_frame(cache_, changed, request);
  }

  std::shared_ptr<CaptureManager::Shared> shared_;
  uint64_t index_;
  CaptureMethod method_;
  uint64_t generation_;
  std::shared_ptr<DisplayCapture> capture_;  // the capture it holds a share of
  bool first_read_ = true;                   // nothing read yet from capture_
  FrameCache cache_;
  std::vector<uint8_t> blank_pixels_;
  DisplaySize blank_size_{0, 0};
};

}  // namespace

CaptureManager::CaptureManager(std::shared_ptr<CaptureSettings> settings, CaptureManagerOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->settings = std::move(settings);
  shared_->options = std::move(options);
  std::weak_ptr<Shared> weak = shared_;
  shared_->settings->set_invalidation_listener([weak] {
    if (auto shared = weak.lock()) shared->drop_all();
  });
}

CaptureManager::~CaptureManager() { shutdown(); }

common::Result<std::vector<DisplayInfo>> CaptureManager::enumerate_displays() const {
  auto displays = x11::enumerate_displays(shared_->options.display);
  if (!displays) return common::fail(displays.error().text());
  return std::move(*displays);
}

std::optional<DisplaySize> CaptureManager::find_display(uint64_t index) const {
  auto displays = x11::enumerate_displays(shared_->options.display);
  if (!displays) return std::nullopt;
  for (const auto& d : *displays) {
    if (d.index == index) return DisplaySize{std::max<uint32_t>(1, d.width), std::max<uint32_t>(1, d.height)};
  }
  return std::nullopt;
}

common::Result<std::unique_ptr<ScreenCaptureHandle>> CaptureManager::acquire_capturer(uint64_t display_index) {
  auto& s = *shared_;
  std::lock_guard lock(s.map_mutex);
  CaptureMethod method = s.settings->method();
  auto taken = s.take_reference(display_index, method);
  if (!taken) return common::fail(taken.error().text());
  return std::unique_ptr<ScreenCaptureHandle>(
      std::make_unique<ManagedHandle>(shared_, display_index, method, s.settings->generation(), std::move(*taken)));
}

void CaptureManager::shutdown() { shared_->stop_power_monitor(); }

std::atomic<uint8_t>& CaptureManager::power_state() { return shared_->power; }

bool CaptureManager::power_monitor_started() const { return shared_->monitor_started.load(); }

uint64_t CaptureManager::references(uint64_t index, CaptureMethod method) const {
  std::lock_guard lock(shared_->map_mutex);
  auto it = shared_->map.find({index, method});
  return it == shared_->map.end() ? 0 : it->second.references;
}

size_t CaptureManager::capturer_count() const {
  std::lock_guard lock(shared_->map_mutex);
  return shared_->map.size();
}

const FrameCache* handle_frame_cache(const ScreenCaptureHandle& handle) {
  auto* managed = dynamic_cast<const ManagedHandle*>(&handle);
  return managed ? &managed->cache() : nullptr;
}

}  // namespace resource::screen
