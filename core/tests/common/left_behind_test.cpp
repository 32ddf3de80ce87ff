#include "common/left_behind.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/left_behind.h"

namespace {

using namespace std::chrono_literals;

// A call that does not return until the test lets it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, test_support::kHangGuard, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

std::shared_ptr<const common::PluginRef> plugin(std::string id, std::string version, std::string port = "") {
  return std::make_shared<const common::PluginRef>(
      common::PluginRef{std::move(id), std::move(version), std::move(port)});
}

// A thread stuck in `hook` of the plugin, or outside any plugin call when there is none, left
// behind once it is there.
common::LeftThread leave_stuck(common::LeftBehindThreads& left_behind, const std::shared_ptr<Gate>& gate,
                               std::shared_ptr<const common::PluginRef> in = nullptr, std::string hook = "on_tick") {
  const bool in_call = in != nullptr;
  return test_support::leave_in_call(
      left_behind,
      [gate, in, hook] {
        common::PluginCallScope mark(in, hook, 0ms, 0ms);
        gate->wait();
      },
      in_call);
}

// A thread left behind in a plugin's call holds that version of the plugin, and only that one,
// until it ends; the first thread of a version says that it holds it, later ones do not.
TEST(LeftBehindThreads, AThreadStuckInAPluginCallHoldsThatVersionUntilItEnds) {
  common::LeftBehindThreads left_behind;
  auto gate = std::make_shared<Gate>();

  const auto first = leave_stuck(left_behind, gate, plugin("acme.search", "1.0.0"), "on_validate");
  ASSERT_TRUE(first.call.has_value());
  EXPECT_EQ(first.call->plugin->id, "acme.search");
  EXPECT_EQ(first.call->hook, "on_validate");
  EXPECT_TRUE(first.newly_held);

  const auto second = leave_stuck(left_behind, gate, plugin("acme.search", "1.0.0"));
  EXPECT_FALSE(second.newly_held) << "the version was held already";
  const auto outside = leave_stuck(left_behind, gate);
  EXPECT_FALSE(outside.call.has_value());
  EXPECT_FALSE(outside.newly_held);
  EXPECT_EQ(left_behind.running(), 3u);

  struct Case {
    const char* id;
    const char* version;
    bool held;
  };
  for (const auto& c :
       {Case{"acme.search", "1.0.0", true}, Case{"acme.search", "1.0.1", false}, Case{"acme.other", "1.0.0", false}}) {
    EXPECT_EQ(left_behind.holds(c.id, c.version), c.held) << c.id << " " << c.version;
  }

  gate->open();
  ASSERT_TRUE(test_support::eventually([&] { return left_behind.running() == 0; }));
  EXPECT_FALSE(left_behind.holds("acme.search", "1.0.0")) << "a thread that ended holds nothing";
}

// A thread left behind in a call of an instance that drives a port keeps that port, and only that
// one, until it ends; a thread stuck in an instance without a port keeps none.
TEST(LeftBehindThreads, AThreadStuckInACallOfAPortsInstanceKeepsThatPortUntilItEnds) {
  common::LeftBehindThreads left_behind;
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(leave_stuck(left_behind, gate, plugin("acme.strip", "2.0.0", "/dev/ttyUSB0"), "on_tick").call);
  ASSERT_TRUE(leave_stuck(left_behind, gate, plugin("acme.effect", "1.0.0")).call);

  struct Case {
    const char* port;
    const char* holder;  // plugin and hook; empty: nobody
  };
  for (const auto& c : {Case{"/dev/ttyUSB0", "acme.strip:on_tick"}, Case{"/dev/ttyUSB1", ""}, Case{"", ""}}) {
    const auto call = left_behind.holding_port(c.port);
    EXPECT_EQ(call ? call->plugin->id + ":" + call->hook : "", c.holder) << c.port;
  }

  gate->open();
  ASSERT_TRUE(test_support::eventually([&] { return left_behind.running() == 0; }));
  EXPECT_FALSE(left_behind.holding_port("/dev/ttyUSB0")) << "a thread that ended keeps no port";
}

// A bounded job that does the work of one plugin holds that version and its port wherever it is
// given up, also before it made any call of its own (here it never gets that far while the test
// looks); a job for no plugin holds nothing there.
TEST(LeftBehindThreads, AJobGivenUpBeforeItsFirstCallHoldsThePluginItRunsFor) {
  common::LeftBehindThreads left_behind;
  auto gate = std::make_shared<Gate>();
  auto stuck = [gate] { gate->wait(); };

  const auto run = common::run_bounded(stuck, 0ms, left_behind, plugin("acme.strip", "2.0.0", "/dev/ttyUSB0"),
                                       "controller creation");
  ASSERT_FALSE(run.finished);
  ASSERT_TRUE(run.left.call.has_value());
  EXPECT_EQ(run.left.call->hook, "controller creation");
  EXPECT_TRUE(run.left.newly_held);
  EXPECT_TRUE(left_behind.holds("acme.strip", "2.0.0"));
  const auto port = left_behind.holding_port("/dev/ttyUSB0");
  EXPECT_EQ(port ? port->plugin->id : "", "acme.strip");

  const auto anonymous = common::run_bounded(stuck, 0ms, left_behind);
  ASSERT_FALSE(anonymous.finished);
  EXPECT_FALSE(anonymous.left.call.has_value());

  gate->open();
  ASSERT_TRUE(test_support::eventually([&] { return left_behind.running() == 0; }));
  EXPECT_FALSE(left_behind.holds("acme.strip", "2.0.0")) << "a thread that ended holds nothing";
  EXPECT_FALSE(left_behind.holding_port("/dev/ttyUSB0"));
}

// A thread that is in one plugin's call from its start (a bounded job's) is in it before, between
// and after the calls it marks itself, and in those while they last.
TEST(LeftBehindThreads, AThreadInACallFromItsStartIsInItBetweenItsOwnCalls) {
  common::FinishLatch end(common::PluginCall{plugin("acme.strip", "2"), "controller creation", {}});
  std::vector<std::string> seen;
  auto hook_now = [&] {
    auto call = end.plugin_call();
    seen.push_back(call ? call->plugin->id + ":" + call->hook : "-");
  };
  std::thread([&] {
    common::mark_plugin_calls_on(&end);
    hook_now();
    {
      common::PluginCallScope entry(plugin("acme.strip", "2"), "entry script", 1s);
      hook_now();
    }
    hook_now();
    {
      common::PluginCallScope validate(plugin("acme.strip", "2"), "on_validate", 1s);
      hook_now();
    }
    common::mark_plugin_calls_on(nullptr);
    hook_now();
  }).join();
  EXPECT_EQ(seen, (std::vector<std::string>{"acme.strip:controller creation", "acme.strip:entry script",
                                            "acme.strip:controller creation", "acme.strip:on_validate",
                                            "acme.strip:controller creation"}));
}

// A call marks the thread's end only while it lasts; the call it interrupted is marked again
// after it, and a thread that marks nowhere marks nothing.
TEST(LeftBehindThreads, APluginCallIsMarkedWhileItLasts) {
  common::FinishLatch end;
  std::vector<std::string> seen;
  auto hook_now = [&] {
    auto call = end.plugin_call();
    seen.push_back(call ? call->plugin->id + ":" + call->hook : "-");
  };
  std::thread([&] {
    {
      common::PluginCallScope unmarked(plugin("acme.a", "1"), "on_tick", 1s);
      hook_now();
    }
    common::mark_plugin_calls_on(&end);
    {
      common::PluginCallScope outer(plugin("acme.a", "1"), "on_tick", 1s);
      hook_now();
      {
        common::PluginCallScope inner(plugin("acme.a", "1"), "on_params", 1s);
        hook_now();
      }
      hook_now();
    }
    hook_now();
    common::mark_plugin_calls_on(nullptr);
  }).join();
  EXPECT_EQ(seen, (std::vector<std::string>{"-", "acme.a:on_tick", "acme.a:on_params", "acme.a:on_tick", "-"}));
}

}  // namespace
