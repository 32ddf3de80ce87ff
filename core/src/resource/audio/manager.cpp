#include "resource/audio/manager.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include "logger/log.h"
#include "resource/audio/ring.h"

namespace resource::audio {
namespace {

constexpr std::string_view kLogTarget = "audio::manager";
// The server delivers a block about this often.
constexpr pa_usec_t kFragmentUsec = 10'000;

struct Device {
  std::string name;
  std::optional<std::string> description;
  std::string identifier;   // the sink or source name
  std::string record_from;  // the source the capture records: the source itself or the sink's monitor
  pa_sample_spec spec{};
};

std::optional<std::string> product_description(const pa_proplist* props) {
  for (const char* key : {"device.product.name", "alsa.card_name"}) {
    if (const char* value = pa_proplist_gets(props, key); value != nullptr) return std::string(value);
  }
  return std::nullopt;
}

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

struct PulseAudioCapture::Impl {
  // One running capture stream. Its callbacks run on the main-loop thread and touch only the
  // stream's own state and ring.
  struct Stream {
    Impl* owner = nullptr;
    pa_stream* stream = nullptr;
    std::shared_ptr<AudioRing> ring;
    SampleFormat format = SampleFormat::F32;
    uint32_t channels = 1;
    std::vector<float> mono;  // reused by every block
    bool failed = false;

    ~Stream() {
      if (stream == nullptr) return;
      pa_threaded_mainloop_lock(owner->loop);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      pa_threaded_mainloop_unlock(owner->loop);
    }
  };

  struct Entry {
    std::unique_ptr<Stream> stream;
    std::optional<std::string> identifier;
    std::shared_ptr<AudioRing> ring;
    uint32_t rate = 0;
    uint64_t attached = 0;
  };

  std::string server;
  std::once_flag started;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool connected = false;  // set once at start
  bool stopped = false;    // guarded by loop's lock
  std::atomic<bool> shut_down{false};

  std::vector<Device> inputs;
  std::vector<Device> outputs;

  mutable std::mutex default_mutex;
  std::optional<std::string> default_sink;

  mutable std::shared_mutex map_mutex;
  std::map<uint64_t, Entry> captures;

  ~Impl() {
    if (context != nullptr) pa_context_unref(context);
    if (loop != nullptr) pa_threaded_mainloop_free(loop);
  }

  // --- start-up, on the caller's thread ---

  void start() {
    std::call_once(started, [this] {
      if (auto error = connect(); !error.empty()) {
        logger::warn(kLogTarget, "[audio] Sound server unavailable", {{"err", error}});
        return;
      }
      connected = true;
    });
  }

  std::string connect() {
    loop = pa_threaded_mainloop_new();
    if (loop == nullptr) return "pa_threaded_mainloop_new failed";
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "core audio capture");
    if (context == nullptr) return "pa_context_new failed";
    pa_context_set_state_callback(context, &Impl::on_context_state, this);
    pa_context_set_subscribe_callback(context, &Impl::on_event, this);
    if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return pa_strerror(pa_context_errno(context));
    }
    if (pa_threaded_mainloop_start(loop) < 0) return "pa_threaded_mainloop_start failed";
    pa_threaded_mainloop_set_name(loop, "audio-capture");
    pa_threaded_mainloop_lock(loop);
    std::string error;
    for (;;) {
      auto state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        error = pa_strerror(pa_context_errno(context));
        break;
      }
      pa_threaded_mainloop_wait(loop);
    }
    if (error.empty()) {
      wait(pa_context_get_sink_info_list(context, &Impl::on_sink, this));
      wait(pa_context_get_source_info_list(context, &Impl::on_source, this));
      wait(pa_context_get_server_info(context, &Impl::on_server, this));
      pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
      if (op != nullptr) pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop);
    return error;
  }

  // Waits, with the loop locked, until the operation has answered.
  void wait(pa_operation* op) {
    if (op == nullptr) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
  }

  // --- main-loop callbacks ---

  static void on_context_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0);
  }

  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (eol != 0 || info == nullptr) {
      pa_threaded_mainloop_signal(impl->loop, 0);
      return;
    }
    impl->outputs.push_back(Device{text_or_empty(info->description), product_description(info->proplist),
                                   text_or_empty(info->name), text_or_empty(info->monitor_source_name),
                                   info->sample_spec});
  }

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (eol != 0 || info == nullptr) {
      pa_threaded_mainloop_signal(impl->loop, 0);
      return;
    }
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    impl->inputs.push_back(Device{text_or_empty(info->description), product_description(info->proplist),
                                  text_or_empty(info->name), text_or_empty(info->name), info->sample_spec});
  }

  static void on_server(pa_context*, const pa_server_info* info, void* self) {
    auto* impl = static_cast<Impl*>(self);
    {
      std::lock_guard lock(impl->default_mutex);
      if (info != nullptr && info->default_sink_name != nullptr) {
        impl->default_sink = info->default_sink_name;
      } else {
        impl->default_sink.reset();
      }
    }
    pa_threaded_mainloop_signal(impl->loop, 0);
  }

  static void on_event(pa_context* context, pa_subscription_event_type_t type, uint32_t, void* self) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    pa_operation* op = pa_context_get_server_info(context, &Impl::on_server, self);
    if (op != nullptr) pa_operation_unref(op);
  }

  static void on_stream_state(pa_stream* s, void* self) {
    auto* stream = static_cast<Stream*>(self);
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      if (!stream->failed && stream->ring) {
        stream->failed = true;
        stream->ring->fail();
        std::string err = state == PA_STREAM_FAILED ? pa_strerror(pa_context_errno(pa_stream_get_context(s)))
                                                    : std::string("stream terminated");
        logger::error(kLogTarget, "[audio] Stream error", {{"err", err}});
      }
    }
    pa_threaded_mainloop_signal(stream->owner->loop, 0);
  }

  static void on_stream_read(pa_stream* s, size_t, void* self) {
    auto* stream = static_cast<Stream*>(self);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data != nullptr && stream->ring) {
        downmix_block(stream->format, data, bytes, stream->channels, stream->mono);
        stream->ring->write(stream->mono);
      }
      pa_stream_drop(s);
    }
  }

  // --- capture ---

  struct Choice {
    std::string record_from;
    std::string identifier;
    pa_sample_spec spec{};
    bool output = true;
  };

  common::Result<Choice> choose(uint64_t index) {
    uint64_t inputs_count = inputs.size();
    if (index == kDefaultOutputIndex) {
      auto sink = default_output();
      if (!sink) return common::fail("No default output device available");
      // The default may be a sink that came after the list was taken: ask the server about it.
      struct Answer {
        Impl* impl;
        std::optional<Choice> choice;
      } answer{this, std::nullopt};
      pa_threaded_mainloop_lock(loop);
      wait(pa_context_get_sink_info_by_name(
          context, sink->c_str(),
          [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* a = static_cast<Answer*>(data);
            if (eol == 0 && info != nullptr) {
              a->choice =
                  Choice{text_or_empty(info->monitor_source_name), text_or_empty(info->name), info->sample_spec, true};
            }
            pa_threaded_mainloop_signal(a->impl->loop, 0);
          },
          &answer));
      pa_threaded_mainloop_unlock(loop);
      if (!answer.choice) return common::fail(fmt::format("No default output config: sink {} not found", *sink));
      return *answer.choice;
    }
    if (index < inputs_count) {
      const Device& d = inputs[index];
      return Choice{d.record_from, d.identifier, d.spec, false};
    }
    if (index < inputs_count + outputs.size()) {
      const Device& d = outputs[index - inputs_count];
      return Choice{d.record_from, d.identifier, d.spec, true};
    }
    return common::fail(fmt::format("Invalid audio device index: {}", index));
  }

  std::optional<std::string> default_output() const {
    std::lock_guard lock(default_mutex);
    return default_sink;
  }

  // Connects a recording stream and waits until it runs.
  common::Result<std::unique_ptr<Stream>> open_stream(const Choice& choice, const std::shared_ptr<AudioRing>& ring) {
    const char* what = choice.output ? "Failed to build loopback stream: {}" : "Failed to build input stream: {}";
    // The source's own format when it is one we read; otherwise float, which the server converts to.
    pa_sample_spec spec = choice.spec;
    if (spec.format != PA_SAMPLE_S16NE && spec.format != PA_SAMPLE_FLOAT32NE) spec.format = PA_SAMPLE_FLOAT32NE;
    auto stream = std::make_unique<Stream>();
    stream->owner = this;
    stream->format = spec.format == PA_SAMPLE_S16NE ? SampleFormat::S16 : SampleFormat::F32;
    stream->channels = spec.channels;
    pa_threaded_mainloop_lock(loop);
    if (stopped) {
      pa_threaded_mainloop_unlock(loop);
      return common::fail(fmt::format(fmt::runtime(what), "audio capture stopped"));
    }
    stream->stream = pa_stream_new(context, "core capture", &spec, nullptr);
    if (stream->stream == nullptr) {
      std::string err = pa_strerror(pa_context_errno(context));
      pa_threaded_mainloop_unlock(loop);
      return common::fail(fmt::format(fmt::runtime(what), err));
    }
    pa_stream_set_state_callback(stream->stream, &Impl::on_stream_state, stream.get());
    pa_stream_set_read_callback(stream->stream, &Impl::on_stream_read, stream.get());
    pa_buffer_attr attr;
    attr.maxlength = std::numeric_limits<uint32_t>::max();
    attr.tlength = attr.prebuf = attr.minreq = std::numeric_limits<uint32_t>::max();
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    // A stream may not move: should its source go, it fails rather than follow the server to
    // another source (a loopback must never turn into a microphone).
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    std::string error;
    if (pa_stream_connect_record(stream->stream, choice.record_from.c_str(), &attr, flags) < 0) {
      error = pa_strerror(pa_context_errno(context));
    } else {
      for (;;) {
        auto state = pa_stream_get_state(stream->stream);
        if (state == PA_STREAM_READY) {
          // From here on a failure is the stream's error, and blocks go to the ring.
          stream->ring = ring;
          break;
        }
        if (!PA_STREAM_IS_GOOD(state)) {
          error = pa_strerror(pa_context_errno(context));
          break;
        }
        pa_threaded_mainloop_wait(loop);
      }
    }
    pa_threaded_mainloop_unlock(loop);
    if (!error.empty()) return common::fail(fmt::format(fmt::runtime(what), error));
    return stream;
  }

  bool is_current(uint64_t index) const {
    std::shared_lock lock(map_mutex);
    auto it = captures.find(index);
    if (it == captures.end()) return false;
    if (index != kDefaultOutputIndex) return true;
    auto current = default_output();
    return !it->second.identifier || !current || *it->second.identifier == *current;
  }

  common::Status build(uint64_t index) {
    if (shut_down.load()) return common::fail("Audio capture stopped");
    start();
    if (!connected) {
      if (index == kDefaultOutputIndex) return common::fail("No default output device available");
      return common::fail(fmt::format("Invalid audio device index: {}", index));
    }
    if (is_current(index)) return {};
    auto choice = choose(index);
    if (!choice) return std::move(choice).take_error();
    auto ring = std::make_shared<AudioRing>(choice->spec.rate);
    auto stream = open_stream(*choice, ring);
    if (!stream) return std::move(stream).take_error();
    Entry replaced;
    {
      std::unique_lock lock(map_mutex);
      Entry entry{std::move(*stream), choice->identifier, ring, choice->spec.rate, 0};
      auto it = captures.find(index);
      if (it != captures.end()) {
        // The count is the one of the entry replaced, read now: attaches made while this stream
        // was being built are kept.
        entry.attached = it->second.attached;
        replaced = std::move(it->second);
        it->second = std::move(entry);
      } else {
        captures.emplace(index, std::move(entry));
      }
    }
    return {};  // `replaced` stops its stream here, outside the map's lock
  }
};

PulseAudioCapture::PulseAudioCapture(std::string server) : impl_(std::make_unique<Impl>()) {
  impl_->server = std::move(server);
}

PulseAudioCapture::~PulseAudioCapture() { shutdown(); }

void PulseAudioCapture::shutdown() {
  impl_->shut_down.store(true);
  std::map<uint64_t, Impl::Entry> captures;
  {
    std::unique_lock lock(impl_->map_mutex);
    captures.swap(impl_->captures);
  }
  captures.clear();
  if (impl_->loop == nullptr) return;
  pa_threaded_mainloop_lock(impl_->loop);
  bool already = impl_->stopped;
  impl_->stopped = true;
  if (!already && impl_->context != nullptr) pa_context_disconnect(impl_->context);
  pa_threaded_mainloop_unlock(impl_->loop);
  if (already) return;
  // The context stays allocated until destruction: a capture racing this shutdown finds it
  // disconnected rather than gone.
  pa_threaded_mainloop_stop(impl_->loop);
}

std::vector<AudioDeviceInfo> PulseAudioCapture::list_devices() const {
  impl_->start();
  std::vector<AudioDeviceInfo> out;
  out.push_back(AudioDeviceInfo{"Default Output", std::nullopt, kDefaultOutputIndex, AudioDeviceKind::Output});
  uint64_t inputs = impl_->inputs.size();
  for (size_t j = 0; j < impl_->outputs.size(); ++j) {
    const auto& d = impl_->outputs[j];
    std::string name = d.name.empty() ? fmt::format("Output Device {}", j) : d.name;
    out.push_back(AudioDeviceInfo{name, d.description, inputs + j, AudioDeviceKind::Output});
  }
  for (size_t i = 0; i < impl_->inputs.size(); ++i) {
    const auto& d = impl_->inputs[i];
    std::string name = d.name.empty() ? fmt::format("Input Device {}", i) : d.name;
    out.push_back(AudioDeviceInfo{name, d.description, i, AudioDeviceKind::Input});
  }
  return out;
}

common::Status PulseAudioCapture::ensure_capture(uint64_t device_index) {
  // A release may remove the capture between its start and the count; start it again then.
  for (;;) {
    if (auto built = impl_->build(device_index); !built) return built;
    std::unique_lock lock(impl_->map_mutex);
    auto it = impl_->captures.find(device_index);
    if (it == impl_->captures.end()) continue;
    if (it->second.attached < std::numeric_limits<uint64_t>::max()) ++it->second.attached;
    return {};
  }
}

void PulseAudioCapture::release_capture(uint64_t device_index) {
  Impl::Entry removed;
  std::unique_lock lock(impl_->map_mutex);
  auto it = impl_->captures.find(device_index);
  if (it == impl_->captures.end()) return;
  uint64_t count = it->second.attached;
  it->second.attached = count == 0 ? 0 : count - 1;
  if (count <= 1) {
    removed = std::move(it->second);
    impl_->captures.erase(it);
  }
  lock.unlock();
}

common::Status PulseAudioCapture::build_stream(uint64_t device_index) { return impl_->build(device_index); }

bool PulseAudioCapture::is_capture_current(uint64_t device_index) const { return impl_->is_current(device_index); }

void PulseAudioCapture::read_latest_samples(uint64_t device_index, std::span<float> out) const {
  std::shared_lock lock(impl_->map_mutex);
  auto it = impl_->captures.find(device_index);
  if (it == impl_->captures.end()) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  it->second.ring->read_latest(out);
}

std::optional<uint32_t> PulseAudioCapture::sample_rate(uint64_t device_index) const {
  std::shared_lock lock(impl_->map_mutex);
  auto it = impl_->captures.find(device_index);
  if (it == impl_->captures.end()) return std::nullopt;
  return it->second.rate;
}

uint64_t PulseAudioCapture::attach_count(uint64_t device_index) const {
  std::shared_lock lock(impl_->map_mutex);
  auto it = impl_->captures.find(device_index);
  return it == impl_->captures.end() ? 0 : it->second.attached;
}

std::optional<std::string> PulseAudioCapture::capture_identifier(uint64_t device_index) const {
  std::shared_lock lock(impl_->map_mutex);
  auto it = impl_->captures.find(device_index);
  if (it == impl_->captures.end()) return std::nullopt;
  return it->second.identifier;
}

std::optional<std::string> PulseAudioCapture::default_output() const {
  impl_->start();
  return impl_->default_output();
}

}  // namespace resource::audio
