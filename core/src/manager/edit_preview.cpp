#include "manager/edit_preview.h"

#include <algorithm>
#include <mutex>

namespace manager {

EditPreviewStore::EditPreviewStore(PreviewNow now) : now_(std::move(now)) {}

common::Result<EditPreviewStore::SessionMap::iterator> EditPreviewStore::find_session(std::string_view port,
                                                                                      std::string_view output_id,
                                                                                      std::string_view session_id) {
  auto it = sessions_.find(KeyView(port, output_id));
  if (it == sessions_.end()) return common::fail(std::string(kPreviewSessionNotFound));
  if (it->second.session_id != session_id) return common::fail(std::string(kPreviewSessionIdMismatch));
  return it;
}

std::optional<EditPreviewSession> EditPreviewStore::begin(std::string_view port, std::string_view output_id,
                                                          std::string_view session_id, uint64_t restore_leds_count,
                                                          uint64_t range) {
  const PreviewInstant now = now_();
  std::unique_lock guard(sessions_mutex_);
  auto it = sessions_.find(KeyView(port, output_id));
  if (it != sessions_.end() && it->second.session_id == session_id) {
    it->second.last_touch = now;
    return it->second;
  }
  EditPreviewSession fresh{
      std::string(session_id), std::string(output_id), std::nullopt, now, restore_leds_count, range};
  if (it == sessions_.end()) {
    sessions_.emplace(Key(port, output_id), std::move(fresh));
    session_count_.store(sessions_.size(), std::memory_order_release);
    return std::nullopt;
  }
  return std::exchange(it->second, std::move(fresh));
}

common::Result<EditPreviewFrame> EditPreviewStore::update(std::string_view port, std::string_view output_id,
                                                          std::string_view session_id, uint64_t offset,
                                                          std::vector<Color> colors) {
  const PreviewInstant now = now_();
  EditPreviewFrame frame;
  bool first_frame = false;
  {
    std::unique_lock guard(sessions_mutex_);
    auto found = find_session(port, output_id, session_id);
    if (!found) return std::move(found).take_error();
    EditPreviewSession& session = (*found)->second;
    // Every check comes before the first change: a refused update leaves the session untouched.
    if (offset > session.range) return common::fail(std::string(kPreviewOffsetExceedsRange));
    if (colors.size() > session.range - offset) return common::fail(std::string(kPreviewColorsExceedRange));
    first_frame = !session.frame.has_value();
    session.frame = EditPreviewFrame{std::move(colors), session.range, offset};
    session.last_touch = now;
    frame = *session.frame;
  }
  if (first_frame) notify(port);
  return frame;
}

common::Status EditPreviewStore::keepalive(std::string_view port, std::string_view output_id,
                                           std::string_view session_id) {
  const PreviewInstant now = now_();
  std::unique_lock guard(sessions_mutex_);
  auto found = find_session(port, output_id, session_id);
  if (!found) return std::move(found).take_error();
  (*found)->second.last_touch = now;
  return {};
}

common::Result<EditPreviewSession> EditPreviewStore::end(std::string_view port, std::string_view output_id,
                                                         std::string_view session_id) {
  EditPreviewSession removed;
  {
    std::unique_lock guard(sessions_mutex_);
    auto found = find_session(port, output_id, session_id);
    if (!found) return std::move(found).take_error();
    removed = std::move((*found)->second);
    sessions_.erase(*found);
    session_count_.store(sessions_.size(), std::memory_order_release);
  }
  notify(port);
  return removed;
}

std::vector<EditPreviewSession> EditPreviewStore::take_expired(std::string_view port, PreviewInstant now) {
  std::vector<EditPreviewSession> expired;
  if (session_count_.load(std::memory_order_acquire) == 0) return expired;
  {
    std::unique_lock guard(sessions_mutex_);
    for (auto it = sessions_.lower_bound(KeyView(port, std::string_view()));
         it != sessions_.end() && it->first.first == port;) {
      // A touch stamped after `now` (a caller's instant taken just before a touch) counts as idle 0.
      const auto idle = std::max(now - it->second.last_touch, PreviewClock::duration::zero());
      if (idle >= kEditPreviewIdleLimit) {
        expired.push_back(std::move(it->second));
        it = sessions_.erase(it);
        session_count_.store(sessions_.size(), std::memory_order_release);
      } else {
        ++it;
      }
    }
  }
  if (!expired.empty()) notify(port);
  return expired;
}

std::optional<EditPreviewFrame> EditPreviewStore::active_colors(std::string_view port,
                                                                std::string_view output_id) const {
  if (session_count_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::shared_lock guard(sessions_mutex_);
  auto it = sessions_.find(KeyView(port, output_id));
  if (it == sessions_.end()) return std::nullopt;
  return it->second.frame;
}

void EditPreviewStore::set_restore_leds_count(std::string_view port, std::string_view output_id, uint64_t leds_count) {
  std::unique_lock guard(sessions_mutex_);
  auto it = sessions_.find(KeyView(port, output_id));
  if (it != sessions_.end()) it->second.restore_leds_count = leds_count;
}

bool EditPreviewStore::port_has_frame(std::string_view port) const {
  std::shared_lock guard(sessions_mutex_);
  for (auto it = sessions_.lower_bound(KeyView(port, std::string_view()));
       it != sessions_.end() && it->first.first == port; ++it) {
    if (it->second.frame) return true;
  }
  return false;
}

bool EditPreviewStore::demands_runner(std::string_view port, const DeviceScopeState& /*settings*/) const {
  return port_has_frame(port);
}

void EditPreviewStore::set_change_callback(PortsChangedCallback callback) {
  PortsChangedCallback previous;
  {
    std::unique_lock guard(callback_mutex_);
    previous = std::exchange(change_callback_, std::move(callback));
  }
}

void EditPreviewStore::notify(std::string_view port) const {
  std::shared_lock guard(callback_mutex_);
  if (change_callback_) change_callback_({std::string(port)});
}

}  // namespace manager
