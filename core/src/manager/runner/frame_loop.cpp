#include "manager/runner/frame_loop.h"

#include <array>

#include "common/json.h"

#include <algorithm>
#include <limits>

#include "logger/log.h"
#include "manager/layout/tree.h"
#include "plugin/effect/effect.h"

namespace manager::runner {

namespace {

constexpr std::string_view kLogTarget = "core_lib::manager::runner";

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

struct Grid {
  uint64_t width = 0;
  uint64_t height = 0;
};

// Every runner starts its deadlines on one grid, the multiples of the frame period on the
// monotonic clock, and stays on it while its frames are on time. Each device keeps its own
// thread, so a slow one holds back no other, but the threads wake together: the processor is
// woken once per period instead of once per device, and the frames of all devices reach each
// client together, taken in one wake-up of its connection.
Instant frame_grid_floor(Instant t) { return t - t.time_since_epoch() % kFramePeriod; }

// Marks the runner's thread as in a call of its controller while it lives.
class ControllerCall {
 public:
  explicit ControllerCall(RunnerStatus& status) : status_(status) { status_.in_controller_call.store(true); }
  ~ControllerCall() { status_.in_controller_call.store(false); }
  ControllerCall(const ControllerCall&) = delete;
  ControllerCall& operator=(const ControllerCall&) = delete;

 private:
  RunnerStatus& status_;
};

// The port as the event writes it, a JSON string.
std::string quoted_port(std::string_view port) { return common::json::dump_compact(nlohmann::json(std::string(port))); }

Grid grid_of(SegmentType type, uint64_t leds, const std::optional<MatrixMap>& matrix) {
  switch (type) {
    case SegmentType::Single: return {1, 1};
    case SegmentType::Linear: return {leds, 1};
    case SegmentType::Matrix:
    case SegmentType::Preset:
      if (matrix) return {matrix->width, matrix->height};
      return {leds, 1};
  }
  return {leds, 1};
}

}  // namespace

size_t device_led_update_size(std::string_view quoted_port, size_t leds) {
  // {"b":255,"g":255,"r":255}, at most per LED.
  return leds * 27 + quoted_port.size() + 24;
}

void append_device_led_update_json(std::string& out, std::string_view quoted_port, std::span<const uint8_t> colors) {
  // Written by hand into room made once: the event goes out 60 times a second per device, and a
  // JSON value of a few thousand small objects costs far more than the text it turns into.
  struct Digits {
    std::array<char, 3> text{};
    uint8_t size = 0;
  };
  static constexpr auto kDigits = [] {
    std::array<Digits, 256> table{};
    for (unsigned i = 0; i < table.size(); ++i) {
      auto& digits = table[i];
      if (i >= 100) digits.text[digits.size++] = static_cast<char>('0' + i / 100);
      if (i >= 10) digits.text[digits.size++] = static_cast<char>('0' + i / 10 % 10);
      digits.text[digits.size++] = static_cast<char>('0' + i % 10);
    }
    return table;
  }();
  const size_t leds = colors.size() / 3;
  const size_t start = out.size();
  out.resize(start + device_led_update_size(quoted_port, leds));
  char* at = out.data() + start;
  auto put = [&at](std::string_view text) { at = std::copy(text.begin(), text.end(), at); };
  auto put_byte = [&at](uint8_t value) {
    const auto& digits = kDigits[value];
    at = std::copy_n(digits.text.data(), digits.size, at);
  };
  put(R"({"colors":[)");
  for (size_t i = 0; i < leds; ++i) {
    if (i > 0) *at++ = ',';
    put(R"({"b":)");
    put_byte(colors[i * 3 + 2]);
    put(R"(,"g":)");
    put_byte(colors[i * 3 + 1]);
    put(R"(,"r":)");
    put_byte(colors[i * 3]);
    *at++ = '}';
  }
  put(R"(],"port":)");
  put(quoted_port);
  *at++ = '}';
  out.resize(static_cast<size_t>(at - out.data()));
}

DeviceFrameLoop::DeviceFrameLoop(RunnerContext context)
    : ctx_(std::move(context)), quoted_port_(quoted_port(ctx_.port)) {
  if (!ctx_.clock) ctx_.clock = std::make_shared<SteadyRunnerClock>();
  // From here on the controller is reached through the status, which a stopper can empty.
  if (ctx_.controller) ctx_.status->set_controller(std::move(ctx_.controller));
}

void DeviceFrameLoop::expire_previews(Instant now) {
  auto expired = ctx_.edit_previews->take_expired(ctx_.port, now);
  if (expired.empty()) return;
  bool black = true;
  {
    std::lock_guard settings(ctx_.settings->mutex);
    const auto& tree = ctx_.settings->state;
    if (effect_demands_runner(*ctx_.catalog, tree)) {
      black = false;
    } else {
      for (const auto& output : tree.outputs) {
        if (ctx_.led_locks->output_has_locks(ctx_.port, output.id)) {
          black = false;
          break;
        }
      }
    }
  }
  auto controller = ctx_.status->controller();
  if (!controller) return;
  for (const auto& session : expired) {
    ControllerCall in_controller(*ctx_.status);
    auto restored = set_controller_output_led_count(*controller, session.output_id, session.restore_leds_count, black);
    if (!restored) {
      logger::warn(kLogTarget, "[preview] Failed to restore expired LED edit preview session",
                   {{"port", ctx_.port}, {"output_id", session.output_id}, {"err", restored.error()}});
    }
  }
}

std::optional<uint64_t> DeviceFrameLoop::preview_range(size_t output_index) const {
  const auto& preview = previews_[output_index];
  return preview ? std::optional<uint64_t>(preview->range) : std::nullopt;
}

bool DeviceFrameLoop::jobs_current(const DeviceScopeState& tree, std::optional<uint64_t> catalog_generation) const {
  const auto& from = built_from_;
  if (!from.built || !catalog_generation || from.catalog_generation != catalog_generation) return false;
  if (from.preview_ranges.size() != previews_.size()) return false;
  for (size_t i = 0; i < previews_.size(); ++i) {
    if (from.preview_ranges[i] != preview_range(i)) return false;
  }
  return from.tree == tree;
}

void DeviceFrameLoop::build_jobs(Instant now) {
  const auto& catalog = *ctx_.catalog;
  // Asked before the answers are read: a change that lands meanwhile shows as a new number next
  // frame, so the jobs are never kept past it.
  const auto generation = catalog.generation();
  std::lock_guard settings(ctx_.settings->mutex);
  const auto& tree = ctx_.settings->state;
  previews_.resize(tree.outputs.size());
  for (size_t i = 0; i < tree.outputs.size(); ++i) {
    previews_[i] = ctx_.edit_previews->active_colors(ctx_.port, tree.outputs[i].id);
  }
  if (jobs_current(tree, generation)) return;

  outputs_.clear();
  jobs_.clear();
  // `now` stands in only for the instant a scope was switched off when the tree lacks it; the
  // jobs keep the instant they were built at, so such a scope is not taken for a new switch.
  auto add_job = [&](RenderJob job, const ScopeTarget& target) {
    job.config = layout::resolve_segment_effect_config(tree, ctx_.port, target, catalog, now);
    auto brightness = layout::resolve_effective_brightness(tree, ctx_.port, target, catalog);
    job.brightness = brightness ? brightness->value : 100;
    jobs_.push_back(std::move(job));
  };
  for (size_t output_index = 0; output_index < tree.outputs.size(); ++output_index) {
    const auto& output = tree.outputs[output_index];
    if (const auto& preview = previews_[output_index]) {
      if (preview->range != 0) outputs_.push_back({output.id, preview->range, output_index});
      continue;
    }
    const uint64_t n = output.leds_count;
    if (n == 0) continue;
    const size_t index = outputs_.size();
    outputs_.push_back({output.id, n, std::nullopt});
    if (output.is_segmented()) {
      uint64_t offset = 0;
      for (const auto& segment : output.segments) {
        const uint64_t count = segment.leds_count;
        if (count != 0) {
          RenderJob job;
          job.key = {output.id, segment.id};
          job.output_index = index;
          job.offset = offset;
          job.leds_count = count;
          job.matrix = segment.matrix;
          job.flip_horizontal = segment.transform.flip_horizontal;
          job.flip_vertical = segment.transform.flip_vertical;
          job.segment_type = segment.segment_type;
          add_job(std::move(job), ScopeTarget::segment(output.id, segment.id));
        }
        offset = saturating_add(offset, count);
      }
    } else {
      RenderJob job;
      job.key = {output.id, std::nullopt};
      job.output_index = index;
      job.leds_count = n;
      job.matrix = output.matrix;
      job.flip_horizontal = output.transform.flip_horizontal;
      job.flip_vertical = output.transform.flip_vertical;
      job.segment_type = output.output_type;
      add_job(std::move(job), ScopeTarget::output(output.id));
    }
  }

  auto& from = built_from_;
  from.built = true;
  from.tree = tree;
  from.catalog_generation = generation;
  from.preview_ranges.resize(previews_.size());
  for (size_t i = 0; i < previews_.size(); ++i) from.preview_ranges[i] = preview_range(i);
}

void DeviceFrameLoop::render_jobs(Instant now) {
  // Ranges no longer rendered lose their runtime (and their effect instances).
  auto rendered = [&](const RuntimeKey& key) {
    return std::any_of(jobs_.begin(), jobs_.end(), [&](const RenderJob& job) { return job.key == key; });
  };
  std::erase_if(runtimes_, [&](const auto& entry) { return !rendered(entry.first); });
  std::erase_if(creation_failures_, [&](const auto& entry) { return !rendered(entry.first); });

  // Fresh black buffers for this frame, reusing last frame's storage.
  frame_.resize(outputs_.size());
  for (size_t i = 0; i < outputs_.size(); ++i) {
    frame_[i].first = outputs_[i].id;
    frame_[i].second.assign(static_cast<size_t>(outputs_[i].leds_count) * 3, 0);
  }

  const auto& catalog = *ctx_.catalog;
  for (const auto& job : jobs_) {
    if (!job.config) {
      runtimes_.erase(job.key);
      continue;
    }
    const Grid grid = grid_of(job.segment_type, job.leds_count, job.matrix);
    if (grid.width == 0 || grid.height == 0) continue;
    auto wanted = [&] {
      return FailedSwitch{job.config->effect_id, job.config->selected_at, grid.width, grid.height,
                          job.config->revision};
    };
    auto it = runtimes_.find(job.key);
    if (it != runtimes_.end()) {
      if (auto updated = update_segment_runtime(catalog, it->second, *job.config, grid.width, grid.height, now);
          !updated) {
        // The range has left its effect even though the new one cannot start: the old one goes
        // now with all it holds (its state, its open files), which may be what the new one lacks.
        // The range then waits for the new effect as one that has no runtime yet.
        runtimes_.erase(it);
        note_creation_failure(job, wanted(), updated.error(), true);
        continue;
      }
    } else {
      if (!creation_due(job.key, wanted(), now)) continue;
      auto created = create_segment_runtime(catalog, *job.config, grid.width, grid.height, now);
      if (!created) {
        note_creation_failure(job, wanted(), created.error(), false);
        continue;
      }
      creation_failures_.erase(job.key);
      it = runtimes_.emplace(job.key, std::move(*created)).first;
    }
    SegmentRuntime& runtime = it->second;
    runtime.render_frame(now);
    layout::SegmentLayout placement;
    placement.leds_count = job.leds_count;
    placement.offset = job.offset;
    placement.matrix = job.matrix ? &*job.matrix : nullptr;
    placement.brightness = job.brightness;
    placement.segment_type = job.segment_type;
    placement.flip_horizontal = job.flip_horizontal;
    placement.flip_vertical = job.flip_vertical;
    auto& target = frame_[job.output_index].second;
    layout::write_segment_colors(runtime.displayed, placement, std::span<uint8_t>(target.data(), target.size()));
  }
}

bool DeviceFrameLoop::creation_due(const RuntimeKey& key, const FailedSwitch& wanted, Instant now) const {
  const auto failed = creation_failures_.find(key);
  if (failed == creation_failures_.end()) return true;
  const auto& last = failed->second;
  if (last.tried != wanted) return true;
  if (last.held) return false;
  return last.catalog_generation != built_from_.catalog_generation || now >= last.retry_at;
}

void DeviceFrameLoop::note_creation_failure(const RenderJob& job, FailedSwitch wanted, const std::string& error,
                                            bool at_switch) {
  auto& last = creation_failures_[job.key];
  // Tried with something new: the waits start over.
  if (last.tried != wanted || last.catalog_generation != built_from_.catalog_generation) last.backoff.succeeded();
  last.held = error.starts_with(plugin::effect::kLoadCutOffText);
  last.tried = std::move(wanted);
  last.catalog_generation = built_from_.catalog_generation;
  // Counted from after the attempt, so a slow load leaves the device its frames in between.
  last.retry_at = at_switch ? Instant{} : ctx_.clock->now() + last.backoff.failed().delay;
  // Reported only when the cause changes.
  if (last.error == error) return;
  last.error = error;
  // The error is the effect's text: it counts against the effect's share of the log.
  logger::plugin_log(job.config->effect_id, logger::Level::Warn, kLogTarget,
                     "[runner] Failed to create segment runtime",
                     {{"port", ctx_.port},
                      {"output_id", job.key.output_id},
                      {"segment_id", job.key.segment_id.value_or("<output>")},
                      {"err", error}});
}

void DeviceFrameLoop::compose() {
  event_colors_.clear();
  for (size_t i = 0; i < outputs_.size(); ++i) {
    auto& buffer = frame_[i].second;
    if (const auto preview_index = outputs_[i].preview) {
      const auto& preview = previews_[*preview_index];
      std::fill(buffer.begin(), buffer.end(), uint8_t{0});
      const uint64_t range = preview->range;
      if (preview->offset < range) {
        const uint64_t count = std::min<uint64_t>(preview->colors.size(), range - preview->offset);
        for (uint64_t c = 0; c < count; ++c) {
          const auto& color = preview->colors[c];
          const size_t at = static_cast<size_t>(preview->offset + c) * 3;
          buffer[at] = color.r;
          buffer[at + 1] = color.g;
          buffer[at + 2] = color.b;
        }
      }
    } else {
      ctx_.led_locks->apply_to_frame(ctx_.port, outputs_[i].id, std::span<uint8_t>(buffer.data(), buffer.size()));
    }
    event_colors_.insert(event_colors_.end(), buffer.begin(), buffer.end());
  }
}

bool DeviceFrameLoop::write() {
  auto controller = ctx_.status->controller();
  if (!controller) return false;
  common::Status written;
  std::optional<std::string> plugin;
  {
    auto guard = controller->lock();
    // In the call before `abandoned` is asked: a stopper sets it before it looks whether the
    // thread is in its controller, so a thread that goes on into the controller is seen there.
    ControllerCall in_controller(*ctx_.status);
    // A runner given up on leaves the device to its successor; asked under the controller's lock,
    // which the successor's writes take too.
    if (ctx_.status->abandoned.load()) return false;
    if (!guard) {
      written = common::fail(std::string(resource::controller::kControllerLockBroken));
    } else {
      written = (*guard)->update(frame_);
      if (!written && (*guard)->port_gone()) ctx_.status->port_gone.store(true);
      if (!written) plugin = (*guard)->plugin_id();
    }
  }
  if (!written) {
    // A plugin's controller fails with the script's text: it counts against the plugin's share.
    logger::plugin_log(plugin.value_or(""), logger::Level::Warn, kLogTarget, "[runner] Controller update failed",
                       {{"port", ctx_.port}, {"err", written.error()}});
    return false;
  }
  ctx_.status->frames_written.fetch_add(1, std::memory_order_relaxed);
  if (ctx_.emitter) {
    ctx_.emitter->emit_written(
        "device-led-update", device_led_update_size(quoted_port_, event_colors_.size() / 3),
        [this](std::string& out) { append_device_led_update_json(out, quoted_port_, event_colors_); });
  }
  return true;
}

bool DeviceFrameLoop::pause_until(Instant due) {
  for (;;) {
    auto controller = ctx_.status->controller();
    if (!controller) return false;
    resource::controller::Backlog backlog;
    if (auto guard = controller->lock()) backlog = (*guard)->backlog();
    controller.reset();
    // Read after the backlog, so the wake-up is never before the controller is done.
    const Instant now = ctx_.clock->now();
    const Instant idle_at = now + backlog.left;
    const bool busy_past_due = backlog.busy() && idle_at > due;
    // A long backlog is waited for in slices of at most a frame period past `due`, so a stop is
    // seen about as quickly as between frames.
    const Instant wake = busy_past_due ? std::min(idle_at, std::max(due, now) + kFramePeriod) : due;
    if (wake > now) ctx_.clock->sleep_until(wake);
    if (!ctx_.status->running.load(std::memory_order_relaxed)) return false;
    // An idle controller stays idle (only this loop writes to it). One that was busy is asked
    // again, since its backlog is an estimate and a stalled port is still busy past it, unless
    // the time was exact and has passed: asking again costs cold locks and a system call a frame.
    if (!backlog.busy() || (backlog.exact && wake >= idle_at)) return true;
  }
}

bool DeviceFrameLoop::run_frame() {
  const Instant now = ctx_.clock->now();
  expire_previews(now);
  build_jobs(now);
  render_jobs(now);
  compose();
  return write();
}

void DeviceFrameLoop::run() {
  auto& status = *ctx_.status;
  auto& running = status.running;
  // The first frame at once, the next on the grid.
  auto deadline = frame_grid_floor(ctx_.clock->now());
  if (!running.load(std::memory_order_relaxed)) return;
  Instant due = deadline;
  while (true) {
    if (!pause_until(due)) return;
    status.begin_busy();
    const bool written = run_frame();
    status.end_busy();
    if (!written) {
      if (!status.abandoned.load()) status.write_failed.store(true);
      return;
    }
    deadline += kFramePeriod;
    const auto now = ctx_.clock->now();
    if (now < deadline) {
      due = deadline;
    } else {
      // Late: the next frame at once and the one after it a full period later; missed deadlines
      // are not made up. The loop keeps that phase from then on, off the shared grid.
      deadline = now;
      ctx_.clock->yield();
      due = now;
    }
  }
}

}  // namespace manager::runner
