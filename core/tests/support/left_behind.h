#pragma once
// A thread given up on inside a call into plugin code, as a bounded run gives one up past its
// bound, but without racing that bound: it is left behind only once it is known to be in its call,
// however late a busy machine lets it get there.

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "common/left_behind.h"
#include "support/eventually.h"

namespace test_support {

// Runs `job` on a thread that marks its calls into plugin code, and leaves that thread behind in
// `left_behind` once it has marked one (or has ended). With `in_call` false it is left behind at
// once, wherever it is: for a job that makes no such call.
inline common::LeftThread leave_in_call(common::LeftBehindThreads& left_behind, std::function<void()> job,
                                        bool in_call = true) {
  auto end = std::make_shared<common::FinishLatch>();
  std::thread thread([end, job = std::move(job)]() mutable {
    common::mark_plugin_calls_on(end.get());
    job();
    // What the job holds goes before the end is told, as on every thread that may be given up.
    job = nullptr;
    common::mark_plugin_calls_on(nullptr);
    end->finish();
  });
  if (in_call) (void)eventually([&] { return end->plugin_call().has_value() || end->finished(); });
  return left_behind.leave(thread, end);
}

}  // namespace test_support
