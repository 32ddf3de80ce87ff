#include "resource/audio/manager.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/thread_name.h"
#include "logger/log.h"
#include "resource/audio/connection.h"
#include "resource/audio/ring.h"

namespace resource::audio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "audio::manager";
// A lost or missing server, and a capture that could not be built, are tried again on a later
// use, at most this often.
constexpr auto kRetryInterval = std::chrono::seconds(1);
constexpr std::string_view kServerUnavailable = "Sound server unavailable";

}  // namespace

struct PulseAudioCapture::Impl {
  struct Entry {
    std::shared_ptr<ServerConnection> connection;  // the one the stream was made on
    std::unique_ptr<RecordStream> stream;          // none until the first build
    std::optional<std::string> identifier;
    std::shared_ptr<AudioRing> ring;
    uint32_t rate = 0;
    uint64_t attached = 0;
    bool wanted = false;               // asked for while not current: the thread builds it
    std::optional<std::string> error;  // why the last build gave no capture
    Clock::time_point next_try{};
  };
  // The devices of the first connection that worked: an index names one device for the run.
  struct Lists {
    std::vector<ServerDevice> inputs;
    std::vector<ServerDevice> outputs;
  };

  std::string server;
  std::chrono::milliseconds wait_bound{};

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread worker;
  std::shared_ptr<ServerConnection> connection;  // the one in use, live or lost
  std::shared_ptr<ServerConnection> attempt;     // one being made
  bool demand = false;                           // a connection was asked for since the last try
  Clock::time_point next_connect{};
  bool outage = false;              // the server is missing or was lost since the last connection
  bool unavailable_logged = false;  // this outage's "unavailable" line is written
  std::optional<Lists> lists;
  std::map<uint64_t, Entry> captures;
  std::set<uint64_t> missing;  // indexes whose device the server lacks, each logged once
  bool first_tried = false;    // the first connection attempt is over
  std::condition_variable first_try;
  std::vector<std::function<void()>> listed;  // called once the first attempt is over

  // --- what callers do, with `mutex` held; none waits for the server ---

  void start_worker() {
    if (!worker.joinable() && !stopping) worker = std::thread([this] { run(); });
  }

  std::optional<std::string> invalid(uint64_t index) const {
    if (!lists || index == kDefaultOutputIndex || index < lists->inputs.size() + lists->outputs.size()) {
      return std::nullopt;
    }
    return fmt::format("Invalid audio device index: {}", index);
  }

  bool current(const Entry& entry, uint64_t index) const {
    // A stream that failed, most often because its device left the server, is made again.
    if (!entry.stream || entry.stream->failed() || entry.connection->ended()) return false;
    if (index != kDefaultOutputIndex) return true;
    auto sink = entry.connection->default_sink();
    return !entry.identifier || !sink || *entry.identifier == *sink;
  }

  void want(Entry& entry, uint64_t index) {
    if (entry.wanted || current(entry, index)) return;
    entry.wanted = true;
    start_worker();
    wake.notify_one();
  }

  // "Default Output", then the devices of the first lists. Asked for before any server answered:
  // the thread tries, and a later call lists them.
  std::vector<AudioDeviceInfo> devices() {
    std::vector<AudioDeviceInfo> out;
    out.push_back(AudioDeviceInfo{"Default Output", std::nullopt, kDefaultOutputIndex, AudioDeviceKind::Output});
    if (!lists) {
      if (!stopping) {
        demand = true;
        start_worker();
        wake.notify_one();
      }
      return out;
    }
    for (size_t j = 0; j < lists->outputs.size(); ++j) {
      const auto& d = lists->outputs[j];
      std::string name = d.name.empty() ? fmt::format("Output Device {}", j) : d.name;
      out.push_back(AudioDeviceInfo{name, d.description, lists->inputs.size() + j, AudioDeviceKind::Output});
    }
    for (size_t i = 0; i < lists->inputs.size(); ++i) {
      const auto& d = lists->inputs[i];
      std::string name = d.name.empty() ? fmt::format("Input Device {}", i) : d.name;
      out.push_back(AudioDeviceInfo{name, d.description, i, AudioDeviceKind::Input});
    }
    return out;
  }

  // --- the thread ---

  void run() {
    common::set_thread_name("audio-connect");
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (connection && connection->ended()) {
        // The connection logged its loss; its captures are stale now.
        outage = true;
        auto lost = std::move(connection);
        lock.unlock();
        lost.reset();
        lock.lock();
        continue;
      }
      const auto now = Clock::now();
      if (!connection) {
        bool needed =
            demand || std::any_of(captures.begin(), captures.end(), [](const auto& c) { return c.second.wanted; });
        if (!needed) {
          wake.wait(lock);
        } else if (now < next_connect) {
          wake.wait_until(lock, next_connect);
        } else {
          connect(lock);
        }
        continue;
      }
      std::optional<uint64_t> due;
      std::optional<Clock::time_point> later;
      for (const auto& [index, entry] : captures) {
        if (!entry.wanted) continue;
        if (entry.next_try <= now) {
          due = index;
          break;
        }
        later = later ? std::min(*later, entry.next_try) : entry.next_try;
      }
      if (due) {
        build(lock, *due);
      } else if (later) {
        wake.wait_until(lock, *later);
      } else {
        wake.wait(lock);
      }
    }
  }

  void connect(std::unique_lock<std::mutex>& lock) {
    next_connect = Clock::now() + kRetryInterval;
    demand = false;
    auto created = ServerConnection::create();
    common::Status made = created ? common::Status{} : common::Status{common::fail(created.error())};
    if (created) {
      attempt = *created;
      lock.unlock();
      made = (*created)->connect(server, wait_bound);
      lock.lock();
      attempt.reset();
    }
    if (stopping) return;
    if (!made) {
      auto listed_calls = tried_first();
      // One line an outage, whether it began with a loss or with no server at all.
      if (!unavailable_logged) logger::warn(kLogTarget, "[audio] Sound server unavailable", {{"err", made.error()}});
      unavailable_logged = true;
      outage = true;
      for (auto& [index, entry] : captures) {
        if (!entry.wanted) continue;
        entry.wanted = false;
        entry.error = std::string(kServerUnavailable);
      }
      lock.unlock();
      for (auto& call : listed_calls) call();
      if (created) (*created)->close();
      lock.lock();
      return;
    }
    if (outage) logger::info(kLogTarget, "[audio] Sound server available again");
    outage = false;
    unavailable_logged = false;
    if (!lists) lists = Lists{(*created)->inputs(), (*created)->outputs()};
    connection = std::move(*created);
    auto listed_calls = tried_first();
    lock.unlock();
    for (auto& call : listed_calls) call();
    lock.lock();
  }

  // Whoever waits for the lists of the first attempt goes on, with or without them. Returns the
  // calls back, for the caller to make once the state is complete and the lock let go.
  std::vector<std::function<void()>> tried_first() {
    first_tried = true;
    first_try.notify_all();
    return std::exchange(listed, {});
  }

  // Finds the index's device on the server: the default sink, or the listed device by its name.
  // `recorded`: the sink the default output recorded last, which is missing while the server has
  // no default sink.
  common::Result<RecordTarget> resolve(ServerConnection& link, uint64_t index,
                                       const std::optional<ServerDevice>& listed, bool output,
                                       const std::optional<std::string>& recorded) {
    std::string name;
    if (index == kDefaultOutputIndex) {
      auto sink = link.default_sink();
      if (!sink && recorded) return common::fail(fmt::format("{}{}", kDeviceMissing, *recorded));
      if (!sink) return common::fail("No default output device available");
      name = *sink;
    } else {
      name = listed->identifier;
    }
    auto found = link.find(name, output, wait_bound);
    if (!found) return std::move(found).take_error();
    if (!*found) return common::fail(fmt::format("{}{}", kDeviceMissing, name));
    return **found;
  }

  void build(std::unique_lock<std::mutex>& lock, uint64_t index) {
    auto& entry = captures.at(index);
    entry.wanted = false;
    // Asked for again while an earlier build of it was under way.
    if (current(entry, index)) return;
    entry.next_try = Clock::now() + kRetryInterval;
    if (auto error = invalid(index)) {
      entry.error = *error;
      return;
    }
    std::optional<ServerDevice> listed;
    bool output = true;
    if (index != kDefaultOutputIndex) {
      output = index >= lists->inputs.size();
      listed = output ? lists->outputs[index - lists->inputs.size()] : lists->inputs[index];
    }
    auto link = connection;
    auto recorded = entry.identifier;
    lock.unlock();
    auto target = resolve(*link, index, listed, output, recorded);
    std::shared_ptr<AudioRing> ring;
    common::Result<std::unique_ptr<RecordStream>> stream = common::fail(std::string());
    if (target) {
      ring = std::make_shared<AudioRing>(target->spec.rate);
      stream = link->record(*target, ring, wait_bound);
    }
    std::unique_ptr<RecordStream> replaced;  // stops after the lock is let go
    lock.lock();
    if (stopping) return;
    if (target) missing.erase(index);
    auto it = captures.find(index);
    if (!target || !stream) {
      std::string error = !target ? target.error() : stream.error();
      if (link->unanswered() && !link->ended()) {
        // A server that stopped answering: let it go, and connect again.
        logger::warn(kLogTarget, "[audio] Sound server connection lost", {{"err", "Sound server did not answer"}});
        link->close();
        error = std::string(kServerUnavailable);
      } else if (link->ended()) {
        error = std::string(kServerUnavailable);
      } else if (error.starts_with(kDeviceMissing) && missing.insert(index).second) {
        logger::warn(kLogTarget, "[audio] Audio device missing",
                     {{"device", error.substr(kDeviceMissing.size())},
                      {"name", listed ? listed->name : std::string("Default Output")},
                      {"device_index", index}});
      }
      if (it != captures.end()) it->second.error = std::move(error);
      return;
    }
    if (it == captures.end()) {
      // Released while it was built.
      lock.unlock();
      stream->reset();
      lock.lock();
      return;
    }
    Entry& e = it->second;
    replaced = std::move(e.stream);
    e.connection = link;
    e.stream = std::move(*stream);
    e.identifier = target->identifier;
    e.ring = std::move(ring);
    e.rate = target->spec.rate;
    e.error.reset();
    e.wanted = false;
    lock.unlock();
    replaced.reset();
    lock.lock();
  }
};

PulseAudioCapture::PulseAudioCapture(std::string server, std::chrono::milliseconds wait_bound)
    : impl_(std::make_unique<Impl>()) {
  impl_->server = std::move(server);
  impl_->wait_bound = wait_bound;
  // The lists are asked for at once, so the first client to ask normally gets them.
  std::lock_guard lock(impl_->mutex);
  impl_->demand = true;
  impl_->start_worker();
}

PulseAudioCapture::~PulseAudioCapture() { shutdown(); }

void PulseAudioCapture::shutdown() {
  std::shared_ptr<ServerConnection> connection;
  std::shared_ptr<ServerConnection> attempt;
  std::vector<std::function<void()>> listed;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    connection = impl_->connection;
    attempt = impl_->attempt;
    listed.swap(impl_->listed);
  }
  impl_->wake.notify_all();
  impl_->first_try.notify_all();
  for (auto& call : listed) call();
  // Closing ends the thread's wait on the server, if it waits.
  if (connection) connection->close();
  if (attempt) attempt->close();
  if (impl_->worker.joinable()) impl_->worker.join();
  std::map<uint64_t, Impl::Entry> captures;
  {
    std::lock_guard lock(impl_->mutex);
    captures.swap(impl_->captures);
    impl_->connection.reset();
  }
}

std::vector<AudioDeviceInfo> PulseAudioCapture::list_devices() const {
  std::unique_lock lock(impl_->mutex);
  // The first attempt starts with the capture, as Core starts: a server that answers gives its
  // lists in moments, and one that is missing fails at once; the wait is bounded as one on the
  // server is, for one that does not answer.
  impl_->first_try.wait_for(lock, std::min(impl_->wait_bound, kServerWaitBound),
                            [&] { return impl_->first_tried || impl_->stopping; });
  return impl_->devices();
}

std::vector<AudioDeviceInfo> PulseAudioCapture::known_devices() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->devices();
}

void PulseAudioCapture::when_listed(std::function<void()> listed) const {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->first_tried && !impl_->stopping) {
      impl_->listed.push_back(std::move(listed));
      return;
    }
  }
  listed();
}

common::Status PulseAudioCapture::ensure_capture(uint64_t device_index) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopping) return common::fail(std::string(kCaptureStopped));
  if (auto error = impl_->invalid(device_index)) return common::fail(std::move(*error));
  // Counted at once, also before a server answers: the stream comes when it can.
  auto& entry = impl_->captures[device_index];
  if (entry.attached < std::numeric_limits<uint64_t>::max()) ++entry.attached;
  impl_->want(entry, device_index);
  return {};
}

void PulseAudioCapture::release_capture(uint64_t device_index) {
  Impl::Entry removed;  // stops its stream outside the lock
  std::unique_lock lock(impl_->mutex);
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

common::Status PulseAudioCapture::build_stream(uint64_t device_index) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopping) return common::fail(std::string(kCaptureStopped));
  if (auto error = impl_->invalid(device_index)) return common::fail(std::move(*error));
  auto& entry = impl_->captures[device_index];
  if (impl_->current(entry, device_index)) return {};
  impl_->want(entry, device_index);
  return common::fail(entry.error ? *entry.error : std::string(kCaptureStarting));
}

bool PulseAudioCapture::is_capture_current(uint64_t device_index) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->captures.find(device_index);
  return it != impl_->captures.end() && impl_->current(it->second, device_index);
}

void PulseAudioCapture::read_latest_samples(uint64_t device_index, std::span<float> out) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->captures.find(device_index);
  if (it == impl_->captures.end() || !it->second.ring) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  it->second.ring->read_latest(out);
}

std::optional<uint32_t> PulseAudioCapture::sample_rate(uint64_t device_index) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->captures.find(device_index);
  if (it == impl_->captures.end() || !it->second.ring) return std::nullopt;
  return it->second.rate;
}

uint64_t PulseAudioCapture::attach_count(uint64_t device_index) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->captures.find(device_index);
  return it == impl_->captures.end() ? 0 : it->second.attached;
}

std::optional<std::string> PulseAudioCapture::capture_identifier(uint64_t device_index) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->captures.find(device_index);
  if (it == impl_->captures.end() || !it->second.stream) return std::nullopt;
  return it->second.identifier;
}

std::optional<std::string> PulseAudioCapture::default_output() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->connection && !impl_->connection->ended()) return impl_->connection->default_sink();
  if (!impl_->stopping) {
    impl_->demand = true;
    impl_->start_worker();
    impl_->wake.notify_one();
  }
  return std::nullopt;
}

}  // namespace resource::audio
