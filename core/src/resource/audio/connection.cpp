#include "resource/audio/connection.h"

#include <limits>

#include <fmt/format.h>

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

common::Result<std::shared_ptr<ServerConnection>> ServerConnection::open(const std::string& server) {
  std::shared_ptr<ServerConnection> connection(new ServerConnection());
  if (auto error = connection->connect(server); !error.empty()) return common::fail(std::move(error));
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
  if (!already && context_ != nullptr) pa_context_disconnect(context_);
  pa_threaded_mainloop_unlock(loop_);
  // The context stays allocated until destruction: a stream racing this finds it disconnected
  // rather than gone.
  if (!already) pa_threaded_mainloop_stop(loop_);
}

std::string ServerConnection::connect(const std::string& server) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return "pa_threaded_mainloop_new failed";
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "core audio capture");
  if (context_ == nullptr) return "pa_context_new failed";
  pa_context_set_state_callback(context_, &ServerConnection::on_context_state, this);
  pa_context_set_subscribe_callback(context_, &ServerConnection::on_event, this);
  if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return pa_strerror(pa_context_errno(context_));
  }
  if (pa_threaded_mainloop_start(loop_) < 0) return "pa_threaded_mainloop_start failed";
  pa_threaded_mainloop_set_name(loop_, "audio-capture");
  pa_threaded_mainloop_lock(loop_);
  std::string error;
  for (;;) {
    auto state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      error = pa_strerror(pa_context_errno(context_));
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  if (error.empty()) {
    wait(pa_context_get_sink_info_list(context_, &ServerConnection::on_sink, this));
    wait(pa_context_get_source_info_list(context_, &ServerConnection::on_source, this));
    wait(pa_context_get_server_info(context_, &ServerConnection::on_server, this));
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
  return error;
}

void ServerConnection::wait(pa_operation* op) {
  if (op == nullptr) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(op);
}

std::optional<std::string> ServerConnection::default_sink() const {
  std::lock_guard lock(default_mutex_);
  return default_sink_;
}

std::optional<RecordTarget> ServerConnection::sink_target(const std::string& name) {
  struct Answer {
    ServerConnection* connection;
    std::optional<RecordTarget> target;
  } answer{this, std::nullopt};
  pa_threaded_mainloop_lock(loop_);
  wait(pa_context_get_sink_info_by_name(
      context_, name.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* a = static_cast<Answer*>(data);
        if (eol == 0 && info != nullptr) {
          a->target = RecordTarget{text_or_empty(info->monitor_source_name), text_or_empty(info->name),
                                   info->sample_spec, true};
        }
        pa_threaded_mainloop_signal(a->connection->loop_, 0);
      },
      &answer));
  pa_threaded_mainloop_unlock(loop_);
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
                                                                       std::shared_ptr<AudioRing> ring) {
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
    for (;;) {
      auto state = pa_stream_get_state(stream->stream_);
      if (state == PA_STREAM_READY) {
        // From here on a failure is the stream's error, and blocks go to the ring.
        stream->ring_ = std::move(ring);
        break;
      }
      if (!PA_STREAM_IS_GOOD(state)) {
        error = pa_strerror(pa_context_errno(context_));
        break;
      }
      pa_threaded_mainloop_wait(loop_);
    }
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
    stream->failed_ = true;
    stream->ring_->fail();
    // A stream that fails with its connection is the connection's loss, logged once for all.
    pa_context* context = pa_stream_get_context(s);
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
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
