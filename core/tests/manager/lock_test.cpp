#include "manager/lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace manager {
namespace {

using Indices = std::vector<uint64_t>;

// The store never looks inside a settings tree; it asks the accessor it was given. The fixture's
// accessor maps a tree's address back to the output ids the test assigned to it.
struct FakeTrees {
  std::map<const void*, std::vector<std::string>> outputs;
  unsigned char storage[4] = {};

  const DeviceScopeState& tree(int n, std::vector<std::string> output_ids) {
    const void* address = &storage[n];
    outputs[address] = std::move(output_ids);
    return *reinterpret_cast<const DeviceScopeState*>(address);
  }
  runner::OutputIdsOf accessor() {
    return [this](const DeviceScopeState& tree) { return outputs.at(&tree); };
  }
};

class LedLockStoreTest : public ::testing::Test {
 protected:
  LedLockStoreTest() : store(trees.accessor()) {
    store.set_change_callback([this](const std::vector<std::string>& ports) { notified.push_back(ports); });
  }

  LockLedsOutcome lock(const std::string& owner, const std::string& port, const std::string& output,
                       const Indices& indices) {
    return store.lock_leds(owner, port, output, indices, Color{});
  }
  std::vector<uint8_t> frame_of(const std::string& port, const std::string& output, size_t leds) {
    std::vector<uint8_t> frame(leds * 3, 7);
    store.apply_to_frame(port, output, frame);
    return frame;
  }
  // (port, output id, locked count) of every listed output.
  std::vector<std::tuple<std::string, std::string, uint64_t>> listing(std::optional<std::string> port = {},
                                                                      std::optional<std::string> output = {}) {
    std::vector<std::tuple<std::string, std::string, uint64_t>> out;
    for (const auto& state : store.get_led_locks(port, output)) {
      EXPECT_EQ(state.locked_led_count, state.locked_leds.size());
      out.emplace_back(state.port, state.output_id, state.locked_led_count);
    }
    return out;
  }

  FakeTrees trees;
  LedLockStore store;
  std::vector<std::vector<std::string>> notified;
};

using Ports = std::vector<std::string>;

TEST_F(LedLockStoreTest, LockRequestsAreAcceptedOrRefusedByOwnership) {
  struct Step {
    const char* owner;
    Indices indices;
    Indices accepted;
    Indices rejected;
    bool notifies;
  };
  const std::vector<Step> steps = {
      {"ext.a", {1, 2}, {1, 2}, {}, true},
      {"ext.b", {2, 3}, {3}, {2}, true},        // index 2 belongs to ext.a
      {"ext.a", {2, 2}, {2, 2}, {}, true},      // held already, and asked twice: answered twice
      {"ext.b", {1, 2}, {}, {1, 2}, false},     // nothing accepted, nothing announced
      {"ext.b", {}, {}, {}, false},             // an empty request
      {"ext.c", {9, 3, 1}, {9}, {3, 1}, true},  // answers keep request order
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    notified.clear();
    auto outcome = lock(steps[i].owner, "COM3", "out1", steps[i].indices);
    EXPECT_EQ(outcome.accepted, steps[i].accepted);
    EXPECT_EQ(outcome.rejected, steps[i].rejected);
    EXPECT_EQ(notified, steps[i].notifies ? std::vector<Ports>{{"COM3"}} : std::vector<Ports>{});
  }
  auto locks = store.get_led_locks(std::nullopt, std::nullopt);
  ASSERT_EQ(locks.size(), 1u);
  std::vector<std::pair<uint64_t, std::string>> owners;
  for (const auto& led : locks[0].locked_leds) owners.emplace_back(led.led_index, led.owner);
  EXPECT_EQ(owners,
            (std::vector<std::pair<uint64_t, std::string>>{{1, "ext.a"}, {2, "ext.a"}, {3, "ext.b"}, {9, "ext.c"}}));
}

TEST_F(LedLockStoreTest, ContestedLedKeepsFirstOwnersColourUntilReleased) {
  lock("ext.a", "COM3", "out1", {0});
  store.set_leds("ext.a", "COM3", "out1", std::vector<std::pair<uint64_t, Color>>{{0, Color{255, 0, 0}}});
  EXPECT_EQ(lock("ext.b", "COM3", "out1", {0}).rejected, Indices{0});
  store.set_leds("ext.b", "COM3", "out1", std::vector<std::pair<uint64_t, Color>>{{0, Color{0, 0, 255}}});
  EXPECT_EQ(frame_of("COM3", "out1", 2), (std::vector<uint8_t>{255, 0, 0, 7, 7, 7}));

  notified.clear();
  store.unlock_leds("ext.b", "COM3", "out1", Indices{0});  // not ext.b's to free
  EXPECT_TRUE(notified.empty());
  store.unlock_leds("ext.a", "COM3", "out1", Indices{0});
  EXPECT_EQ(notified, std::vector<Ports>{{"COM3"}});
  EXPECT_TRUE(listing().empty());

  EXPECT_EQ(lock("ext.b", "COM3", "out1", {0}).accepted, Indices{0});
}

TEST_F(LedLockStoreTest, NewLockShowsBlackAndOnlyTheOwnerRecolours) {
  lock("ext.a", "COM3", "out1", {1});
  EXPECT_EQ(frame_of("COM3", "out1", 2), (std::vector<uint8_t>{7, 7, 7, 0, 0, 0}));

  notified.clear();
  const std::vector<std::pair<uint64_t, Color>> colours = {
      {0, Color{9, 9, 9}},     // not locked at all
      {1, Color{10, 20, 30}},  // ext.a's
      {5, Color{9, 9, 9}},     // not locked at all
  };
  store.set_leds("ext.a", "COM3", "out1", colours);
  store.set_leds("ext.a", "COM3", "out2", colours);  // no entry: nothing is created
  EXPECT_EQ(frame_of("COM3", "out1", 2), (std::vector<uint8_t>{7, 7, 7, 10, 20, 30}));
  EXPECT_EQ(listing(), (std::vector<std::tuple<std::string, std::string, uint64_t>>{{"COM3", "out1", 1}}));
  EXPECT_TRUE(notified.empty());

  // Locking again does not reset the colour.
  lock("ext.a", "COM3", "out1", {1});
  EXPECT_EQ(frame_of("COM3", "out1", 2), (std::vector<uint8_t>{7, 7, 7, 10, 20, 30}));
}

TEST_F(LedLockStoreTest, EmptyEntryIsListedButDemandsNothingUntilCleanedUp) {
  lock("ext.a", "COM3", "out1", {4});
  lock("ext.b", "COM3", "out1", {4});  // refused
  lock("ext.b", "COM4", "out1", {});   // empty request
  EXPECT_EQ(listing(),
            (std::vector<std::tuple<std::string, std::string, uint64_t>>{{"COM3", "out1", 1}, {"COM4", "out1", 0}}));
  EXPECT_FALSE(store.output_has_locks("COM4", "out1"));
  EXPECT_FALSE(store.demands_runner("COM4", trees.tree(0, {"out1"})));

  // Unlocking nothing still drops the empty entry, silently.
  notified.clear();
  store.unlock_leds("ext.b", "COM4", "out1", Indices{});
  EXPECT_TRUE(notified.empty());
  EXPECT_EQ(listing(), (std::vector<std::tuple<std::string, std::string, uint64_t>>{{"COM3", "out1", 1}}));

  // release_owner of any extension drops every empty entry.
  lock("ext.b", "COM4", "out1", {});
  store.release_owner("ext.nobody");
  EXPECT_TRUE(notified.empty());
  EXPECT_EQ(listing(), (std::vector<std::tuple<std::string, std::string, uint64_t>>{{"COM3", "out1", 1}}));
}

TEST_F(LedLockStoreTest, LockBeyondTheFrameIsKeptButNeverPainted) {
  lock("ext.a", "COM3", "out1", {300, 1});
  store.set_leds("ext.a", "COM3", "out1", std::vector<std::pair<uint64_t, Color>>{{1, Color{1, 2, 3}}});
  std::vector<uint8_t> frame(120 * 3, 7);
  store.apply_to_frame("COM3", "out1", frame);
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 7), 119 * 3);  // only LED 1 painted
  EXPECT_EQ(frame[3], 1);

  // A frame whose length is not a whole number of LEDs gets no partial LED written.
  EXPECT_EQ(frame_of("COM3", "out1", 0), std::vector<uint8_t>{});
  std::vector<uint8_t> ragged = {7, 7, 7, 7, 7};
  store.apply_to_frame("COM3", "out1", ragged);
  EXPECT_EQ(ragged, (std::vector<uint8_t>{7, 7, 7, 7, 7}));

  EXPECT_EQ(listing(), (std::vector<std::tuple<std::string, std::string, uint64_t>>{{"COM3", "out1", 2}}));
  store.unlock_leds("ext.a", "COM3", "out1", Indices{1});
  EXPECT_TRUE(store.demands_runner("COM3", trees.tree(0, {"out1"})));
}

TEST_F(LedLockStoreTest, ReleaseOwnerFreesEveryLockAndNotifiesSortedPortsOnce) {
  lock("ext.a", "b", "out1", {1});
  lock("ext.a", "a", "out2", {1});
  lock("ext.a", "a", "out1", {2});
  lock("ext.b", "a", "out1", {3});
  lock("ext.b", "c", "out1", {3});
  notified.clear();

  store.release_owner("ext.a");
  EXPECT_EQ(notified, (std::vector<Ports>{{"a", "b"}}));
  EXPECT_EQ(listing(),
            (std::vector<std::tuple<std::string, std::string, uint64_t>>{{"a", "out1", 1}, {"c", "out1", 1}}));
  notified.clear();
  store.release_owner("ext.a");
  EXPECT_TRUE(notified.empty());
}

TEST_F(LedLockStoreTest, ListingFiltersAndSortsByBytes) {
  // Byte order: upper case before lower case, and bytes above 0x7f after ASCII.
  for (const char* port : {"b", "\xc3\xa9", "B", "a"}) {
    for (const char* output : {"z", "Z", "1"}) lock("ext.a", port, output, {0});
  }
  using Row = std::tuple<std::string, std::string, uint64_t>;
  struct Case {
    std::optional<std::string> port;
    std::optional<std::string> output;
    std::vector<Row> expected;
  };
  const std::vector<Case> cases = {
      {"a", std::nullopt, {{"a", "1", 1}, {"a", "Z", 1}, {"a", "z", 1}}},
      {std::nullopt, "Z", {{"B", "Z", 1}, {"a", "Z", 1}, {"b", "Z", 1}, {"\xc3\xa9", "Z", 1}}},
      {"b", "z", {{"b", "z", 1}}},
      {"b", "missing", {}},
      {"missing", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port.value_or("*") + "/" + c.output.value_or("*"));
    EXPECT_EQ(listing(c.port, c.output), c.expected);
  }
  EXPECT_EQ(listing().size(), 12u);
  EXPECT_EQ(std::get<0>(listing().front()), "B");
  EXPECT_EQ(std::get<0>(listing().back()), "\xc3\xa9");
}

TEST_F(LedLockStoreTest, LocksForPortsListsOnlyTheGivenPorts) {
  lock("ext.a", "a", "out1", {0});
  lock("ext.a", "b", "out1", {0});
  lock("ext.a", "c", "out1", {0});
  EXPECT_TRUE(store.locks_for_ports({}).empty());
  const Ports ports = {"c", "a", "missing"};
  auto locks = store.locks_for_ports(ports);
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0].port, "a");
  EXPECT_EQ(locks[1].port, "c");
}

TEST_F(LedLockStoreTest, RunnerDemandFollowsTheOutputsOfTheTree) {
  lock("ext.a", "COM3", "out2", {0});
  lock("ext.a", "COM3", "gone", {0});
  const runner::RunnerDemand& demand = store;
  EXPECT_TRUE(demand.demands_runner("COM3", trees.tree(0, {"out1", "out2"})));
  EXPECT_FALSE(demand.demands_runner("COM3", trees.tree(1, {"out1"})));  // a lock on an output it lacks
  EXPECT_FALSE(demand.demands_runner("COM4", trees.tree(2, {"out2"})));
  EXPECT_FALSE(demand.demands_runner("COM3", trees.tree(3, {})));
}

TEST_F(LedLockStoreTest, CallbackRunsAfterTheStoreIsUnlockedAndCanBeReplaced) {
  std::vector<uint64_t> seen_counts;
  store.set_change_callback([&](const std::vector<std::string>& ports) {
    // Reading the store again from inside the callback must not block.
    for (const auto& state : store.locks_for_ports(ports)) seen_counts.push_back(state.locked_led_count);
  });
  lock("ext.a", "COM3", "out1", {0, 1});
  store.unlock_leds("ext.a", "COM3", "out1", Indices{0});
  store.release_owner("ext.a");
  EXPECT_EQ(seen_counts, (std::vector<uint64_t>{2, 1}));
  EXPECT_TRUE(notified.empty());  // the fixture's callback was replaced
}

TEST_F(LedLockStoreTest, RacingExtensionsNeverShareAnLed) {
  constexpr uint64_t kLeds = 200;
  Indices all(kLeds);
  for (uint64_t i = 0; i < kLeds; ++i) all[i] = i;
  std::vector<LockLedsOutcome> outcomes(4);
  {
    std::vector<std::jthread> extensions;
    for (size_t e = 0; e < outcomes.size(); ++e) {
      extensions.emplace_back(
          [&, e] { outcomes[e] = store.lock_leds("ext." + std::to_string(e), "COM3", "out1", all, Color{}); });
    }
  }
  // Every LED went to exactly one extension, and the store agrees with what each was told.
  std::vector<int> owners_per_led(kLeds, 0);
  for (size_t e = 0; e < outcomes.size(); ++e) {
    EXPECT_EQ(outcomes[e].accepted.size() + outcomes[e].rejected.size(), kLeds);
    for (uint64_t index : outcomes[e].accepted) ++owners_per_led[index];
  }
  EXPECT_EQ(std::count(owners_per_led.begin(), owners_per_led.end(), 1), static_cast<long>(kLeds));
  const auto locks = store.get_led_locks("COM3", "out1");
  ASSERT_EQ(locks.size(), 1u);
  for (const auto& led : locks[0].locked_leds) {
    const auto& accepted = outcomes[std::stoul(led.owner.substr(4))].accepted;
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), led.led_index), accepted.end());
  }
}

}  // namespace
}  // namespace manager
