#pragma once
// The process-wide global-shortcut state shared by the runtime thread and the tray thread: the
// normalised bindings behind a mutex, and the channel that carries updates to the tray thread,
// which registers them and answers.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "model/settings.h"

namespace shortcut {

class ShortcutRuntime;

// One update on its way to the tray. The tray claims it before registering; a requester that
// gave up first has marked it abandoned, and then the tray leaves it untouched. Dropping a
// request without an answer tells the requester that nobody will answer.
class ShortcutUpdateRequest {
 public:
  using Bindings = std::vector<api::dto::ShortcutBindingDto>;

  ShortcutUpdateRequest(ShortcutUpdateRequest&&) noexcept = default;
  ShortcutUpdateRequest& operator=(ShortcutUpdateRequest&&) noexcept = default;
  ~ShortcutUpdateRequest();

  // The normalised bindings to register.
  const Bindings& bindings() const;
  // True when the tray may go on; false when the requester has given up.
  bool claim();
  // The tray's answer to a claimed request. On success the bindings are stored first, so the
  // stored list follows the order in which the tray registers.
  void answer(common::Status result);

  struct State;

 private:
  friend class ShortcutRuntime;
  explicit ShortcutUpdateRequest(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

using UpdateSender = common::Sender<ShortcutUpdateRequest>;
using UpdateReceiver = common::Receiver<ShortcutUpdateRequest>;

class ShortcutRuntime : public std::enable_shared_from_this<ShortcutRuntime> {
 public:
  using Bindings = std::vector<api::dto::ShortcutBindingDto>;

  struct Created {
    std::shared_ptr<ShortcutRuntime> runtime;
    UpdateReceiver updates;
  };
  // Five bindings, one per action in order, none with an accelerator, and the receiver of the
  // update requests (for the tray thread).
  static Created create(std::chrono::milliseconds reply_timeout = std::chrono::seconds(5));

  explicit ShortcutRuntime(UpdateSender updates, std::chrono::milliseconds reply_timeout);

  // A copy of the stored, normalised list (always five bindings).
  Bindings current_bindings() const;
  Bindings bindings() const { return current_bindings(); }

  // Normalises and stores; registers nothing. Used when core.json is applied at start-up.
  void set_bindings(const Bindings& bindings);

  // Sends the normalised bindings to the tray and waits for its answer (blocking the caller);
  // the stored list changes only when the tray registered them.
  common::Result<Bindings> apply_update(const Bindings& bindings);

 private:
  friend class ShortcutUpdateRequest;

  mutable std::mutex mutex_;
  Bindings bindings_;
  UpdateSender updates_;
  std::chrono::milliseconds reply_timeout_;
};

}  // namespace shortcut
