#pragma once
// One connection to the PulseAudio server: the main-loop thread ("audio-capture") that carries it
// and every stream made on it, the device lists taken when it was made, the default sink as the
// server announces it, and the recording streams. A connection that fails or ends stays ended
// (`ended()`), and so do its streams; whoever holds it makes a new one to go on.
//
// Every call that waits for the server waits at most the bound it is given, and close() ends any
// such wait at once: a server that accepts but never answers holds up no caller for longer.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "resource/audio/ring.h"

namespace resource::audio {

// A sink or a source that monitors no sink, as the server listed it.
struct ServerDevice {
  std::string name;
  std::optional<std::string> description;
  std::string identifier;   // the sink or source name
  std::string record_from;  // the source a capture records: the source itself or the sink's monitor
  pa_sample_spec spec{};
};

// What a capture records and how: the source, the sink or source it stands for, and its format.
struct RecordTarget {
  std::string record_from;
  std::string identifier;
  pa_sample_spec spec{};
  bool output = true;
};

class ServerConnection;

// A running recording stream that writes its blocks, as mono samples, to a ring. Destroying it
// stops the stream; it keeps its connection alive until then.
class RecordStream {
 public:
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Whether the stream ended while it ran: its device went away, or the server ended it. It
  // records nothing more; a new stream has to take its place.
  bool failed() const { return failed_.load(); }

 private:
  friend class ServerConnection;
  RecordStream() = default;
  static void on_state(pa_stream* s, void* self);
  static void on_read(pa_stream* s, size_t, void* self);

  std::shared_ptr<ServerConnection> connection_;
  pa_stream* stream_ = nullptr;
  std::shared_ptr<AudioRing> ring_;  // set once the stream runs
  SampleFormat format_ = SampleFormat::F32;
  uint32_t channels_ = 1;
  std::vector<float> mono_;  // reused by every block
  std::atomic<bool> failed_{false};
};

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  // A connection not made yet, with its main-loop thread running.
  static common::Result<std::shared_ptr<ServerConnection>> create();
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Sources that monitor no sink, and sinks, in the server's order.
  const std::vector<ServerDevice>& inputs() const { return inputs_; }
  const std::vector<ServerDevice>& outputs() const { return outputs_; }
  std::optional<std::string> default_sink() const;

  // Connects to `server` (empty: the client's default; never started on demand) and takes the
  // device lists and the default sink. The server's error text when it cannot; once only.
  common::Status connect(const std::string& server, std::chrono::milliseconds bound);

  // What recording the sink (`output`) or the source named `name` takes on the server now:
  // nothing when it has no such device, an error when it does not answer.
  common::Result<std::optional<RecordTarget>> find(const std::string& name, bool output,
                                                   std::chrono::milliseconds bound);

  // Whether the connection failed, ended or was closed: nothing made on it hears anything again.
  bool ended() const { return ended_.load(); }
  // Whether a wait on the server ran out: the server accepts but does not answer.
  bool unanswered() const { return unanswered_.load(); }

  // Connects a recording stream and waits until it runs; from then on its blocks go to `ring`,
  // and should the stream fail, the ring reads silence and the stream says so. The error text
  // otherwise.
  common::Result<std::unique_ptr<RecordStream>> record(const RecordTarget& target, std::shared_ptr<AudioRing> ring,
                                                       std::chrono::milliseconds bound);

  // Disconnects for good, ends every wait on the server and stops the main-loop thread; later
  // streams fail. Not logged as a loss.
  void close();

 private:
  ServerConnection() = default;
  using Deadline = std::chrono::steady_clock::time_point;
  // With the loop locked: waits until `done()` holds, at most until `deadline`. "" when it held,
  // else why not (closed, or the server did not answer).
  template <class Done>
  std::string wait_until(Done&& done, Deadline deadline);
  // The same for an operation's answer; the operation is cancelled when none comes.
  std::string wait(pa_operation* op, Deadline deadline);

  static void on_context_state(pa_context* context, void* self);
  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* self);
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* self);
  static void on_server(pa_context*, const pa_server_info* info, void* self);
  static void on_event(pa_context* context, pa_subscription_event_type_t type, uint32_t, void* self);

  friend class RecordStream;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;   // guarded by the loop's lock: it reached READY once
  bool closed_ = false;  // guarded by the loop's lock
  std::atomic<bool> ended_{false};
  std::atomic<bool> unanswered_{false};

  std::vector<ServerDevice> inputs_;  // written only while connecting
  std::vector<ServerDevice> outputs_;

  mutable std::mutex default_mutex_;
  std::optional<std::string> default_sink_;
};

}  // namespace resource::audio
