#include "resource/audio/connection.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/thread_name.h"
#include "logger/log.h"

namespace resource::audio {
namespace {

// Lines about the sound server belong to the capture manager, whose part this connection is.
constexpr std::string_view kLogTarget = "audio::manager";
// The server delivers a block about this often.
constexpr pa_usec_t kFragmentUsec = 10'000;

std::optional<std::string> product_description(const pa_proplist* props) {
  for (const char* key : {"device.product.name", "alsa.card_name"}) {
    if (const char* value = pa_proplist_gets(props, key); value != nullptr) return std::string(value);
  }
  return std::nullopt;
}

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// --- the connection ---

common::Result<std::shared_ptr<ServerConnection>> ServerConnection::create() {
  std::shared_ptr<ServerConnection> connection(new ServerConnection());
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) return common::fail("pa_threaded_mainloop_new failed");
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection->loop_);
  connection->context_ = pa_context_new(api, "core audio capture");
  if (connection->context_ == nullptr) return common::fail("pa_context_new failed");
  if (pa_threaded_mainloop_start(connection->loop_) < 0) return common::fail("pa_threaded_mainloop_start failed");
  // Named from inside: the library's own naming call renames whichever thread makes it.
  pa_threaded_mainloop_lock(connection->loop_);
  pa_mainloop_api_once(
      api, [](pa_mainloop_api*, void*) { common::set_thread_name("audio-capture"); }, nullptr);
  pa_threaded_mainloop_unlock(connection->loop_);
  return connection;
}

ServerConnection::~ServerConnection() {
  close();
  if (context_ != nullptr) pa_context_unref(context_);
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

void ServerConnection::close() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  bool already = closed_;
  closed_ = true;
  ended_.store(true);
  if (!already && context_ != nullptr) pa_context_disconnect(context_);
  // Whoever waits for the server wakes and finds the connection closed.
  pa_threaded_mainloop_signal(loop_, 0);
  pa_threaded_mainloop_unlock(loop_);
  // The context stays allocated until destruction: a stream racing this finds it disconnected
  // rather than gone.
  if (!already) pa_threaded_mainloop_stop(loop_);
}

template <class Done>
std::string ServerConnection::wait_until(Done&& done, Deadline deadline) {
  struct Timer {
    pa_threaded_mainloop* loop;
    bool expired = false;
  } timer{loop_};
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  timeval when{};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(std::max<int64_t>(left.count(), 0)));
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  pa_time_event* event = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
        auto* t = static_cast<Timer*>(data);
        t->expired = true;
        pa_threaded_mainloop_signal(t->loop, 0);
      },
      &timer);
  std::string error;
  while (!done()) {
    if (closed_) {
      error = "audio capture stopped";
      break;
    }
    if (timer.expired) {
      unanswered_.store(true);
      error = "Sound server did not answer";
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  if (event != nullptr) api->time_free(event);
  return error;
}

std::string ServerConnection::wait(pa_operation* op, Deadline deadline) {
  if (op == nullptr) return pa_strerror(pa_context_errno(context_));
  std::string error = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
  // Cancelled, its callback never runs on an answer that comes too late.
  if (!error.empty()) pa_operation_cancel(op);
  pa_operation_unref(op);
  return error;
}

common::Status ServerConnection::connect(const std::string& server, std::chrono::milliseconds bound) {
  const Deadline deadline = std::chrono::steady_clock::now() + bound;
  pa_threaded_mainloop_lock(loop_);
  std::string error;
  if (closed_) {
    error = "audio capture stopped";
  } else {
    pa_context_set_state_callback(context_, &ServerConnection::on_context_state, this);
    pa_context_set_subscribe_callback(context_, &ServerConnection::on_event, this);
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      error = pa_strerror(pa_context_errno(context_));
    }
  }
  if (error.empty()) {
    error = wait_until(
        [&] {
          auto state = pa_context_get_state(context_);
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        deadline);
    if (error.empty() && pa_context_get_state(context_) != PA_CONTEXT_READY) {
      error = pa_strerror(pa_context_errno(context_));
    }
  }
  if (error.empty()) error = wait(pa_context_get_sink_info_list(context_, &ServerConnection::on_sink, this), deadline);
  if (error.empty()) {
    error = wait(pa_context_get_source_info_list(context_, &ServerConnection::on_source, this), deadline);
  }
  if (error.empty()) error = wait(pa_context_get_server_info(context_, &ServerConnection::on_server, this), deadline);
  if (error.empty()) {
    pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
    if (op != nullptr) pa_operation_unref(op);
    // Lost while the lists were taken: they may be short, so this connection does not count.
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      ready_ = true;
    } else {
      error = pa_strerror(pa_context_errno(context_));
    }
  }
  pa_threaded_mainloop_unlock(loop_);
  if (!error.empty()) return common::fail(std::move(error));
  return {};
}

std::optional<std::string> ServerConnection::default_sink() const {
  std::lock_guard lock(default_mutex_);
  return default_sink_;
}

common::Result<std::optional<RecordTarget>> ServerConnection::find(const std::string& name, bool output,
                                                                   std::chrono::milliseconds bound) {
  struct Answer {
    pa_threaded_mainloop* loop;
    std::optional<RecordTarget> target;
  } answer{loop_, std::nullopt};
  const Deadline deadline = std::chrono::steady_clock::now() + bound;
  pa_threaded_mainloop_lock(loop_);
  pa_operation* op = nullptr;
  if (closed_) {
    pa_threaded_mainloop_unlock(loop_);
    return common::fail("audio capture stopped");
  }
  if (output) {
    op = pa_context_get_sink_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* a = static_cast<Answer*>(data);
          if (eol == 0 && info != nullptr) {
            a->target = RecordTarget{text_or_empty(info->monitor_source_name), text_or_empty(info->name),
                                     info->sample_spec, true};
          }
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &answer);
  } else {
    op = pa_context_get_source_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* a = static_cast<Answer*>(data);
          if (eol == 0 && info != nullptr) {
            a->target = RecordTarget{text_or_empty(info->name), text_or_empty(info->name), info->sample_spec, false};
          }
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &answer);
  }
  // A server without such a device answers with an error: no target, and no failure.
  std::string error = wait(op, deadline);
  bool live = PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
  pa_threaded_mainloop_unlock(loop_);
  if (!error.empty()) return common::fail(std::move(error));
  if (!live) return common::fail("Sound server connection lost");
  return answer.target;
}

// --- main-loop callbacks ---

void ServerConnection::on_context_state(pa_context* context, void* self) {
  auto* connection = static_cast<ServerConnection*>(self);
  auto state = pa_context_get_state(context);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    bool was_live = connection->ready_ && !connection->ended_.exchange(true);
    // Its streams fail right after this; this one line stands for them all.
    if (was_live && !connection->closed_) {
      std::string err = state == PA_CONTEXT_FAILED ? pa_strerror(pa_context_errno(context)) : "connection ended";
      logger::warn(kLogTarget, "[audio] Sound server connection lost", {{"err", err}});
    }
  }
  pa_threaded_mainloop_signal(connection->loop_, 0);
}

void ServerConnection::on_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
  auto* connection = static_cast<ServerConnection*>(self);
  if (eol != 0 || info == nullptr) {
    pa_threaded_mainloop_signal(connection->loop_, 0);
    return;
  }
  connection->outputs_.push_back(ServerDevice{text_or_empty(info->description), product_description(info->proplist),
                                              text_or_empty(info->name), text_or_empty(info->monitor_source_name),
                                              info->sample_spec});
}

void ServerConnection::on_source(pa_context*, const pa_source_info* info, int eol, void* self) {
  auto* connection = static_cast<ServerConnection*>(self);
  if (eol != 0 || info == nullptr) {
    pa_threaded_mainloop_signal(connection->loop_, 0);
    return;
  }
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;
  connection->inputs_.push_back(ServerDevice{text_or_empty(info->description), product_description(info->proplist),
                                             text_or_empty(info->name), text_or_empty(info->name), info->sample_spec});
}

void ServerConnection::on_server(pa_context*, const pa_server_info* info, void* self) {
  auto* connection = static_cast<ServerConnection*>(self);
  {
    std::lock_guard lock(connection->default_mutex_);
    if (info != nullptr && info->default_sink_name != nullptr) {
      connection->default_sink_ = info->default_sink_name;
    } else {
      connection->default_sink_.reset();
    }
  }
  pa_threaded_mainloop_signal(connection->loop_, 0);
}

void ServerConnection::on_event(pa_context* context, pa_subscription_event_type_t type, uint32_t, void* self) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
  pa_operation* op = pa_context_get_server_info(context, &ServerConnection::on_server, self);
  if (op != nullptr) pa_operation_unref(op);
}

// --- recording streams ---

common::Result<std::unique_ptr<RecordStream>> ServerConnection::record(const RecordTarget& target,
                                                                       std::shared_ptr<AudioRing> ring,
                                                                       std::chrono::milliseconds bound) {
  const Deadline deadline = std::chrono::steady_clock::now() + bound;
  const char* what = target.output ? "Failed to build loopback stream: {}" : "Failed to build input stream: {}";
  // The source's own format when it is one we read; otherwise float, which the server converts to.
  pa_sample_spec spec = target.spec;
  if (spec.format != PA_SAMPLE_S16NE && spec.format != PA_SAMPLE_FLOAT32NE) spec.format = PA_SAMPLE_FLOAT32NE;
  std::unique_ptr<RecordStream> stream(new RecordStream());
  stream->connection_ = shared_from_this();
  stream->format_ = spec.format == PA_SAMPLE_S16NE ? SampleFormat::S16 : SampleFormat::F32;
  stream->channels_ = spec.channels;
  pa_threaded_mainloop_lock(loop_);
  if (closed_) {
    pa_threaded_mainloop_unlock(loop_);
    return common::fail(fmt::format(fmt::runtime(what), "audio capture stopped"));
  }
  stream->stream_ = pa_stream_new(context_, "core capture", &spec, nullptr);
  if (stream->stream_ == nullptr) {
    std::string err = pa_strerror(pa_context_errno(context_));
    pa_threaded_mainloop_unlock(loop_);
    return common::fail(fmt::format(fmt::runtime(what), err));
  }
  pa_stream_set_state_callback(stream->stream_, &RecordStream::on_state, stream.get());
  pa_stream_set_read_callback(stream->stream_, &RecordStream::on_read, stream.get());
  pa_buffer_attr attr;
  attr.maxlength = std::numeric_limits<uint32_t>::max();
  attr.tlength = attr.prebuf = attr.minreq = std::numeric_limits<uint32_t>::max();
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
  // A stream may not move: should its source go, it fails rather than follow the server to
  // another source (a loopback must never turn into a microphone).
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  std::string error;
  if (pa_stream_connect_record(stream->stream_, target.record_from.c_str(), &attr, flags) < 0) {
    error = pa_strerror(pa_context_errno(context_));
  } else {
    error = wait_until(
        [&] {
          auto state = pa_stream_get_state(stream->stream_);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        deadline);
    if (error.empty() && pa_stream_get_state(stream->stream_) != PA_STREAM_READY) {
      error = pa_strerror(pa_context_errno(context_));
    }
    // From here on a failure is the stream's error, and blocks go to the ring.
    if (error.empty()) stream->ring_ = std::move(ring);
  }
  pa_threaded_mainloop_unlock(loop_);
  if (!error.empty()) return common::fail(fmt::format(fmt::runtime(what), error));
  return stream;
}

RecordStream::~RecordStream() {
  if (stream_ == nullptr) return;
  pa_threaded_mainloop* loop = connection_->loop_;
  pa_threaded_mainloop_lock(loop);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  pa_threaded_mainloop_unlock(loop);
}

void RecordStream::on_state(pa_stream* s, void* self) {
  auto* stream = static_cast<RecordStream*>(self);
  auto state = pa_stream_get_state(s);
  if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !stream->failed_ && stream->ring_) {
    stream->ring_->fail();
    stream->failed_.store(true);
    // A stream that fails with its connection is the connection's loss, logged once for all; one
    // the server ended because its device went away is not a fault: its capture, made again,
    // finds the device missing and says so.
    pa_context* context = pa_stream_get_context(s);
    bool killed = state == PA_STREAM_FAILED && pa_context_errno(context) == PA_ERR_KILLED;
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && !killed) {
      std::string err =
          state == PA_STREAM_FAILED ? pa_strerror(pa_context_errno(context)) : std::string("stream terminated");
      logger::error(kLogTarget, "[audio] Stream error", {{"err", err}});
    }
  }
  pa_threaded_mainloop_signal(stream->connection_->loop_, 0);
}

void RecordStream::on_read(pa_stream* s, size_t, void* self) {
  auto* stream = static_cast<RecordStream*>(self);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    if (data != nullptr && stream->ring_) {
      downmix_block(stream->format_, data, bytes, stream->channels_, stream->mono_);
      stream->ring_->write(stream->mono_);
    }
    pa_stream_drop(s);
  }
}

}  // namespace resource::audio
