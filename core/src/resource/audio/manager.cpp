#include "resource/audio/manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "logger/log.h"
#include "resource/audio/connection.h"
#include "resource/audio/ring.h"

namespace resource::audio {
namespace {

constexpr std::string_view kLogTarget = "audio::manager";
// A lost or missing server is tried again on a later use, at most this often.
constexpr auto kRetryInterval = std::chrono::seconds(1);

}  // namespace

struct PulseAudioCapture::Impl {
  struct Entry {
    std::shared_ptr<ServerConnection> connection;  // the one the stream was made on
    std::unique_ptr<RecordStream> stream;
    std::optional<std::string> identifier;
    std::shared_ptr<AudioRing> ring;
    uint32_t rate = 0;
    uint64_t attached = 0;
  };

  std::string server;
  std::atomic<bool> shut_down{false};

  // The connection in use and the retry policy around it. Held while a connection is made, so
  // callers that come meanwhile wait for that one try rather than make their own.
  std::mutex link_mutex;
  std::shared_ptr<ServerConnection> connection;
  std::optional<std::chrono::steady_clock::time_point> last_try;
  bool outage = false;  // the server is missing or was lost, and that is logged

  mutable std::shared_mutex map_mutex;
  std::map<uint64_t, Entry> captures;

  // The live connection; a missing, failed or ended one is made again, at most once per
  // kRetryInterval. Nothing while there is none.
  std::shared_ptr<ServerConnection> live() {
    std::shared_ptr<ServerConnection> dropped;  // a lost connection is let go outside the lock
    std::lock_guard lock(link_mutex);
    if (shut_down.load()) return nullptr;
    if (connection && !connection->ended()) return connection;
    if (connection) {
      outage = true;  // the connection logged its own loss
      dropped = std::move(connection);
    }
    auto now = std::chrono::steady_clock::now();
    if (last_try && now - *last_try < kRetryInterval) return nullptr;
    last_try = now;
    auto made = ServerConnection::open(server);
    if (!made) {
      if (!outage) logger::warn(kLogTarget, "[audio] Sound server unavailable", {{"err", made.error()}});
      outage = true;
      return nullptr;
    }
    if (outage) logger::info(kLogTarget, "[audio] Sound server available again");
    outage = false;
    connection = std::move(*made);
    return connection;
  }

  common::Result<RecordTarget> choose(ServerConnection& link, uint64_t index) {
    const auto& inputs = link.inputs();
    const auto& outputs = link.outputs();
    if (index == kDefaultOutputIndex) {
      auto sink = link.default_sink();
      if (!sink) return common::fail("No default output device available");
      // The default may be a sink that came after the list was taken: ask the server about it.
      auto target = link.sink_target(*sink);
      if (!target) return common::fail(fmt::format("No default output config: sink {} not found", *sink));
      return *target;
    }
    if (index < inputs.size()) {
      const ServerDevice& d = inputs[index];
      return RecordTarget{d.record_from, d.identifier, d.spec, false};
    }
    if (index < inputs.size() + outputs.size()) {
      const ServerDevice& d = outputs[index - inputs.size()];
      return RecordTarget{d.record_from, d.identifier, d.spec, true};
    }
    return common::fail(fmt::format("Invalid audio device index: {}", index));
  }

  // A capture runs on a connection that still lives and, for the default output, follows its
  // default sink. One made on a lost connection is stale, so the next analysis rebuilds it.
  bool is_current(uint64_t index) const {
    std::shared_lock lock(map_mutex);
    auto it = captures.find(index);
    if (it == captures.end()) return false;
    if (it->second.connection->ended()) return false;
    if (index != kDefaultOutputIndex) return true;
    auto current = it->second.connection->default_sink();
    return !it->second.identifier || !current || *it->second.identifier == *current;
  }

  common::Status build(uint64_t index) {
    if (shut_down.load()) return common::fail("Audio capture stopped");
    auto link = live();
    if (!link) {
      // With no server there are no devices, only the default output that none stands for.
      if (index == kDefaultOutputIndex) return common::fail("No default output device available");
      return common::fail(fmt::format("Invalid audio device index: {}", index));
    }
    if (is_current(index)) return {};
    auto target = choose(*link, index);
    if (!target) return std::move(target).take_error();
    auto ring = std::make_shared<AudioRing>(target->spec.rate);
    auto stream = link->record(*target, ring);
    if (!stream) return std::move(stream).take_error();
    Entry replaced;
    {
      std::unique_lock lock(map_mutex);
      Entry entry{link, std::move(*stream), target->identifier, ring, target->spec.rate, 0};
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
  std::shared_ptr<ServerConnection> connection;
  {
    std::lock_guard lock(impl_->link_mutex);
    connection = std::move(impl_->connection);
  }
  // A capture racing this shutdown may still hold the connection: closed, it builds nothing more.
  if (connection) connection->close();
}

std::vector<AudioDeviceInfo> PulseAudioCapture::list_devices() const {
  std::vector<AudioDeviceInfo> out;
  out.push_back(AudioDeviceInfo{"Default Output", std::nullopt, kDefaultOutputIndex, AudioDeviceKind::Output});
  auto link = impl_->live();
  if (!link) return out;
  const auto& inputs = link->inputs();
  const auto& outputs = link->outputs();
  for (size_t j = 0; j < outputs.size(); ++j) {
    const auto& d = outputs[j];
    std::string name = d.name.empty() ? fmt::format("Output Device {}", j) : d.name;
    out.push_back(AudioDeviceInfo{name, d.description, inputs.size() + j, AudioDeviceKind::Output});
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& d = inputs[i];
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
  auto link = impl_->live();
  if (!link) return std::nullopt;
  return link->default_sink();
}

}  // namespace resource::audio
