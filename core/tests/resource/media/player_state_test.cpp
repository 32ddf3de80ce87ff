// The rules of what the media watcher knows of a player, driven event by event on a clock of the
// test's own, and which player is current by them.

#include "resource/media/player_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "resource/media/selection.h"

namespace resource::media {
namespace {

constexpr std::chrono::milliseconds kBound{2000};
const Instant kStart = Instant{} + std::chrono::hours(1);

// An event at a time, in milliseconds after the start.
struct At {
  int ms;
  PlayerEvent event;
};

// A signal at `order` that sends the status and the title given.
PlayerEvent signal(Order order, std::optional<std::string> status, std::optional<std::string> title = std::nullopt) {
  player_event::Signalled signalled{{}, order};
  if (status) {
    signalled.changes.values.status = status;
    signalled.changes.mark(Property::Status);
  }
  if (title) {
    signalled.changes.values.metadata.title = title;
    signalled.changes.mark(Property::Metadata);
  }
  return signalled;
}
// A Seeked at `order`: a position, and nothing of its status.
PlayerEvent seek(Order order) {
  player_event::Signalled signalled{{}, order};
  signalled.changes.values.position_us = 30'000'000;
  signalled.changes.mark(Property::Position);
  return signalled;
}
PlayerEvent read(Order order) { return player_event::Sent{Call::Properties, order}; }
PlayerEvent answer(std::string status, std::string title) {
  PlayerProperties properties;
  properties.status = std::move(status);
  properties.metadata.title = std::move(title);
  return player_event::PropertiesAnswered{std::move(properties)};
}
// An answer that is an error, or that cannot be read.
PlayerEvent error() { return player_event::PropertiesAnswered{}; }
PlayerEvent silence(Call call = Call::Properties) { return player_event::Unanswered{call}; }
PlayerEvent tick() { return player_event::TimePassed{}; }

// What is known of a player as "<title> <status>".
std::string known(const PlayerState& state) {
  if (!state.known()) return "nothing";
  return fmt::format("{} {}", state.known()->metadata.title.value_or("-"), to_string(state.known()->playback_status()));
}

Instant at_ms(int ms) { return kStart + std::chrono::milliseconds(ms); }

// A player read once: its answer says it plays "T0" (or has the status given). Its read is 1 in
// the order.
std::vector<At> answered_once(const std::string& status = "Playing") {
  return {{0, read(1)}, {10, answer(status, "T0")}};
}

struct Case {
  const char* name;
  std::vector<At> events;
  // What is known at each event that brings news, without repeats: what the current player
  // reports.
  std::vector<std::string> reported;
  Order became_playing;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<At> operator+(std::vector<At> first, const std::vector<At>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

class PlayerStateRules : public ::testing::TestWithParam<Case> {};

TEST_P(PlayerStateRules, Hold) {
  PlayerState state(kBound);
  std::vector<std::string> reported;
  for (const auto& [ms, event] : GetParam().events) {
    if (!state.step(event, at_ms(ms)).news) continue;
    if (reported.empty() || reported.back() != known(state)) reported.push_back(known(state));
  }
  EXPECT_EQ(reported, GetParam().reported);
  EXPECT_EQ(state.became_playing(), GetParam().became_playing);
}

INSTANTIATE_TEST_SUITE_P(
    AnAnswer, PlayerStateRules,
    ::testing::Values(
        Case{"CoversWhatWasSignalledBeforeItsRead",
             answered_once() +
                 std::vector<At>{{100, signal(2, "Playing", "T1")}, {100, read(3)}, {200, answer("Playing", "T2")}},
             {"T0 playing", "T2 playing"},
             1},
        // Titles at 100, 200 and 1900 ms from a player that answers 1.5 s late: T1 was replaced by T2
        // when its answer came, T2 by T3, and each answer comes with the title that replaced its own.
        Case{"NeverTakesBackATitleSignalledAfterItsRead",
             answered_once() + std::vector<At>{{100, signal(2, "Playing", "T1")},
                                               {100, read(3)},
                                               {200, signal(4, "Playing", "T2")},
                                               {1600, answer("Playing", "T1")},
                                               {1600, read(5)},
                                               {1900, signal(6, "Playing", "T3")},
                                               {2100, tick()},
                                               {3100, answer("Playing", "T2")},
                                               {3100, read(7)},
                                               {4600, answer("Playing", "T3")}},
             {"T0 playing", "T2 playing", "T3 playing"},
             1},
        // The same player pauses after its second read was sent: the answer to that read, which says
        // it plays, comes after the pause was taken in.
        Case{"NeverTakesBackAPauseSignalledAfterItsRead",
             answered_once() + std::vector<At>{{100, signal(2, "Playing", "A1")},
                                               {100, read(3)},
                                               {200, signal(4, "Playing", "A2")},
                                               {1600, answer("Playing", "A1")},
                                               {1600, read(5)},
                                               {1900, signal(6, "Paused", "A2")},
                                               {2100, tick()},
                                               {3100, answer("Playing", "A2")}},
             {"T0 playing", "A2 playing", "A2 paused"},
             1},
        // Each property on its own: the title signalled after the read stands and is taken with the
        // answer, the status the answer gives is taken.
        Case{"TakesWhatNoSignalAfterItsReadSaid",
             answered_once() + std::vector<At>{{100, read(2)},
                                               {200, signal(3, std::nullopt, "T2")},
                                               {300, answer("Paused", "T1")},
                                               {2200, tick()}},
             {"T0 playing", "T2 paused"},
             1},
        // A signal after the read says the same status as the answer: no start of its own, the start
        // stays where the player was first heard to play.
        Case{"TakesWhatASignalAfterItsReadSaysToo",
             answered_once("Stopped") + std::vector<At>{{100, signal(2, "Playing", "T0")},
                                                        {100, read(3)},
                                                        {200, signal(4, "Playing", "T1")},
                                                        {300, answer("Playing", "T0")}},
             {"T0 stopped", "T1 playing"},
             2},
        // A newcomer pauses on a new title 300 ms after its first read was sent, and the answer comes
        // 1.5 s late.
        Case{"IsTakenWithWhatWasSignalledAfterItsRead",
             {{0, read(1)}, {300, signal(2, "Paused", "T1")}, {1500, answer("Playing", "T0")}, {2300, tick()}},
             {"T1 paused"},
             0}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(AnErrorAnswer, PlayerStateRules,
                         ::testing::Values(Case{"KeepsWhatWasSignalled",
                                                answered_once() + std::vector<At>{{100, signal(2, "Playing", "T1")},
                                                                                  {100, read(3)},
                                                                                  {200, signal(4, "Playing", "T2")},
                                                                                  {1600, error()},
                                                                                  {2200, tick()}},
                                                {"T0 playing", "T2 playing"},
                                                1},
                                           // It plays all along: its next word that it plays is no start.
                                           Case{"IsNoStop",
                                                answered_once() + std::vector<At>{{100, read(2)},
                                                                                  {200, error()},
                                                                                  {300, signal(3, "Playing", "A2")},
                                                                                  {2200, tick()},
                                                                                  {2200, read(4)},
                                                                                  {2300, answer("Playing", "A2")}},
                                                {"T0 playing", "A2 playing"},
                                                1}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    AStart, PlayerStateRules,
    ::testing::Values(Case{"SignalledCountsWhenHeard",
                           answered_once("Paused") + std::vector<At>{{100, signal(5, "Playing")},
                                                                     {100, read(6)},
                                                                     {200, answer("Playing", "T0")}},
                           {"T0 paused", "T0 playing"},
                           5},
                      Case{"ThatOnlyAnAnswerShowsCountsFromItsRead",
                           answered_once("Paused") + std::vector<At>{{100, read(3)}, {200, answer("Playing", "T0")}},
                           {"T0 paused", "T0 playing"},
                           3},
                      Case{"IsNotAnAnswerThatItStillPlays",
                           answered_once() + std::vector<At>{{100, read(4)}, {200, answer("Playing", "T0")}},
                           {"T0 playing"},
                           1},
                      // A pause and the play after it, both heard while the answer of a read sent before them
                      // was out.
                      Case{"IsAPauseAndAPlayAfterIt",
                           answered_once() + std::vector<At>{{100, read(3)},
                                                             {200, signal(4, "Paused")},
                                                             {300, signal(5, "Playing")},
                                                             {400, answer("Paused", "T0")}},
                           {"T0 playing"},
                           5},
                      Case{"IsNeverAPlayerThatNeverPlays",
                           answered_once("Paused") + std::vector<At>{{100, signal(2, "Stopped")}, {2100, tick()}},
                           {"T0 paused", "T0 stopped"},
                           0}),
    [](const auto& info) { return std::string(info.param.name); });

// What a player signals while a call is out waits for the answer, but no longer than a bound after
// it was heard; then it is published though the call is still out.
TEST(PlayerState, SignalsWaitForTheAnswerNoLongerThanABound) {
  PlayerState state(kBound);
  for (const auto& [ms, event] : answered_once()) state.step(event, at_ms(ms));
  ASSERT_TRUE(state.take_news(true));
  state.step(read(2), at_ms(100));
  EXPECT_FALSE(state.step(signal(3, std::nullopt, "T1"), at_ms(200)).news);
  EXPECT_FALSE(state.step(signal(4, std::nullopt, "T2"), at_ms(300)).news);
  EXPECT_EQ(state.next_due(), at_ms(200) + kBound);
  EXPECT_FALSE(state.step(tick(), at_ms(200) + kBound - std::chrono::milliseconds(1)).news);
  EXPECT_EQ(known(state), "T0 playing");
  EXPECT_TRUE(state.step(tick(), at_ms(200) + kBound).news);
  EXPECT_EQ(known(state), "T2 playing");
  EXPECT_TRUE(state.call_out(Call::Properties));
  EXPECT_TRUE(state.take_news(false));
  EXPECT_FALSE(state.take_news(false));
  EXPECT_EQ(state.next_due(), std::nullopt);
}

// A call left unanswered gives the player up: what it signalled is taken in at once, and it is
// asked again after a pause that doubles each time it stays silent, whatever it signals meanwhile.
TEST(PlayerState, AGivenUpPlayerTakesInItsSignalsAndIsAskedAgainAfterAGrowingPause) {
  PlayerState state(kBound);
  for (const auto& [ms, event] : answered_once()) state.step(event, at_ms(ms));
  state.step(read(2), at_ms(100));
  state.step(signal(3, std::nullopt, "T1"), at_ms(200));
  EXPECT_TRUE(state.step(silence(), at_ms(2100)).news);
  EXPECT_EQ(known(state), "T1 playing");
  EXPECT_FALSE(state.read_due());

  EXPECT_TRUE(state.step(signal(4, "Paused"), at_ms(2200)).news);
  EXPECT_EQ(known(state), "T1 paused");
  EXPECT_FALSE(state.read_due());
  EXPECT_EQ(state.next_due(), at_ms(2100) + kBound);
  state.step(tick(), at_ms(2100) + kBound);
  ASSERT_TRUE(state.read_due());

  state.step(read(5), at_ms(4100));
  state.step(silence(), at_ms(6100));
  EXPECT_EQ(state.next_due(), at_ms(6100) + 2 * kBound);
  state.step(tick(), at_ms(6100) + 2 * kBound);
  state.step(read(6), at_ms(10100));
  state.step(answer("Playing", "T3"), at_ms(10200));
  EXPECT_EQ(known(state), "T3 playing");
  // It answers again: the pause starts again from the bound, and a signal calls for a read.
  state.step(signal(7, std::nullopt, "T4"), at_ms(10300));
  EXPECT_TRUE(state.read_due());
  state.step(read(8), at_ms(10300));
  state.step(silence(), at_ms(12300));
  EXPECT_EQ(state.next_due(), at_ms(12300) + kBound);
}

// A read answered with an error is asked again as one left unanswered is: after the pause, not at
// once.
TEST(PlayerState, AnErrorAnswerIsAskedAgainAfterThePause) {
  PlayerState state(kBound);
  for (const auto& [ms, event] : answered_once()) state.step(event, at_ms(ms));
  state.step(read(2), at_ms(100));
  state.step(error(), at_ms(200));
  EXPECT_FALSE(state.read_due());
  EXPECT_EQ(state.next_due(), at_ms(200) + kBound);
  state.step(tick(), at_ms(200) + kBound);
  EXPECT_TRUE(state.read_due());
}

// A signal heard while a call is out calls for a read once the answer came.
TEST(PlayerState, ASignalWhileACallIsOutCallsForAReadAfterTheAnswer) {
  PlayerState state(kBound);
  EXPECT_TRUE(state.read_due()) << "a new player is read at once";
  state.step(read(1), at_ms(0));
  EXPECT_FALSE(state.read_once());
  state.step(signal(2, "Playing"), at_ms(100));
  EXPECT_FALSE(state.read_due());
  state.step(answer("Playing", "T0"), at_ms(200));
  EXPECT_TRUE(state.read_once());
  EXPECT_TRUE(state.read_due());
  // Its desktop entry is asked for before it is published as current; the read goes out beside it.
  EXPECT_TRUE(state.desktop_entry_due());
  state.step(player_event::Sent{Call::DesktopEntry}, at_ms(200));
  EXPECT_FALSE(state.take_news(true));
  EXPECT_TRUE(state.read_due());
  state.step(player_event::DesktopEntryAnswered{"org.example.Player"}, at_ms(300));
  EXPECT_EQ(state.desktop_entry(), "org.example.Player");
  EXPECT_TRUE(state.take_news(true));
  EXPECT_TRUE(state.read_due());
}

// A newcomer is asked for its desktop entry beside its first read. When that read is answered first
// it cannot be chosen yet, but its answer stays fresh: once its entry comes it is published with it,
// and with what it signalled after its read, without a second read.
TEST(PlayerState, ANewcomerIsReportedWithAnAnswerThatCameBeforeItsEntry) {
  PlayerState state(kBound);
  EXPECT_TRUE(state.desktop_entry_due());
  EXPECT_TRUE(state.read_due());
  state.step(player_event::Sent{Call::DesktopEntry}, at_ms(0));
  state.step(read(1), at_ms(0));
  state.step(signal(2, "Paused", "T1"), at_ms(400));
  state.step(answer("Playing", "T0"), at_ms(1500));
  EXPECT_FALSE(state.can_be_current());
  state.drop_news();  // not chosen: another player is current
  state.step(player_event::DesktopEntryAnswered{"org.example.Player"}, at_ms(1510));
  ASSERT_TRUE(state.can_be_current());
  EXPECT_FALSE(state.fresh_read_due()) << "its answer is read again before its first report";
  EXPECT_TRUE(state.take_news(true));
  EXPECT_EQ(known(state), "T1 paused");
}

// A newcomer whose two reads, out side by side, both go unanswered failed once: it is asked again
// after the first pause, not after a doubled one.
TEST(PlayerState, ANewcomersTwoReadsLeftUnansweredAreOneFailure) {
  PlayerState state(kBound);
  state.step(player_event::Sent{Call::DesktopEntry}, at_ms(0));
  state.step(read(1), at_ms(0));
  state.step(silence(Call::Properties), at_ms(2000));
  state.step(silence(Call::DesktopEntry), at_ms(2001));
  EXPECT_EQ(state.next_due(), at_ms(2000) + kBound);
  state.step(tick(), at_ms(2000) + kBound);
  EXPECT_TRUE(state.read_due());
}

// A player known only by what it signalled, as its reads fail, is asked for its desktop entry at
// once, without waiting out its pause, so that its application is known when it is first published.
// That answer tells nothing of its reads: the pause goes on, and what the player signalled while it
// was asked is taken in with the answer, as while no call is out.
TEST(PlayerState, APlayerKnownOnlyByItsSignalIsAskedForItsDesktopEntryAtOnce) {
  PlayerState state(kBound);
  state.step(read(1), at_ms(0));
  state.step(error(), at_ms(100));
  EXPECT_FALSE(state.desktop_entry_due()) << "nothing is known of it";
  state.step(signal(2, "Playing", "T1"), at_ms(200));
  EXPECT_EQ(known(state), "T1 playing");
  ASSERT_TRUE(state.desktop_entry_due());
  EXPECT_FALSE(state.can_be_current()) << "its application is not known yet";
  state.step(player_event::Sent{Call::DesktopEntry}, at_ms(200));
  state.step(signal(3, "Paused"), at_ms(250));
  EXPECT_TRUE(state.step(player_event::DesktopEntryAnswered{"org.example.Player"}, at_ms(300)).news);
  EXPECT_EQ(state.desktop_entry(), "org.example.Player");
  EXPECT_TRUE(state.can_be_current());
  EXPECT_EQ(known(state), "T1 paused");
  EXPECT_FALSE(state.read_due());
  EXPECT_EQ(state.next_due(), at_ms(100) + kBound);
}

// A desktop entry read left unanswered gives the player up as any call does: it is asked again once
// its pause is over, not before.
TEST(PlayerState, ADesktopEntryLeftUnansweredIsAskedAgainAfterThePause) {
  PlayerState state(kBound);
  state.step(read(1), at_ms(0));
  state.step(error(), at_ms(100));
  state.step(signal(2, "Playing", "T1"), at_ms(200));
  ASSERT_TRUE(state.desktop_entry_due());
  state.step(player_event::Sent{Call::DesktopEntry}, at_ms(200));
  state.step(silence(Call::DesktopEntry), at_ms(2200));
  EXPECT_FALSE(state.can_be_current());
  const Instant pause_over = at_ms(2200) + 2 * kBound;
  EXPECT_EQ(state.next_due(), pause_over);
  state.step(tick(), pause_over - std::chrono::milliseconds(1));
  EXPECT_FALSE(state.desktop_entry_due());
  state.step(tick(), pause_over);
  EXPECT_TRUE(state.desktop_entry_due());
}

// A player is one application from its first report on: whatever a later read of its desktop entry
// answers, the entry of the first report stays, and the entry is not asked for again.
TEST(PlayerState, ItsApplicationIsFixedByItsFirstReport) {
  using player_event::DesktopEntryAnswered;
  struct Row {
    const char* name;
    DesktopEntryAnswered first, later;
  };
  const Row rows[] = {
      {"FirstReadFails", {std::nullopt, true}, {"app-aaa"}},
      {"NoEntryLater", {"app-aaa"}, {std::nullopt}},  // UnknownProperty, or a value of the wrong type
      {"RenamedLater", {"app-aaa"}, {"app-renamed"}},
      {"ErrorLater", {"app-aaa"}, {std::nullopt, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlayerState state(kBound);
    for (const auto& [ms, event] : answered_once("Paused")) state.step(event, at_ms(ms));
    state.step(player_event::Sent{Call::DesktopEntry}, at_ms(20));
    state.step(row.first, at_ms(30));
    const auto reported = state.desktop_entry();
    ASSERT_TRUE(state.can_be_current());
    ASSERT_TRUE(state.take_news(true));

    state.step(read(2), at_ms(100));
    state.step(answer("Playing", "T1"), at_ms(200));
    EXPECT_FALSE(state.desktop_entry_due());
    // An answer to a read sent all the same.
    state.step(player_event::Sent{Call::DesktopEntry}, at_ms(300));
    state.step(row.later, at_ms(400));
    EXPECT_EQ(state.desktop_entry(), reported);
  }
}

// Players by name, each driven by its events, and the one that is current among them.
struct Choice {
  const char* name;
  std::map<std::string, std::vector<At>> players;
  std::string current;
};

void PrintTo(const Choice& c, std::ostream* os) { *os << c.name; }

class CurrentPlayer : public ::testing::TestWithParam<Choice> {};

TEST_P(CurrentPlayer, IsChosen) {
  std::map<std::string, PlayerState> players;
  for (const auto& [name, events] : GetParam().players) {
    auto& state = players.emplace(name, kBound).first->second;
    for (const auto& [ms, event] : events) state.step(event, at_ms(ms));
  }
  EXPECT_EQ(choose_current(players, [](const PlayerState& state) -> const PlayerState& { return state; }),
            GetParam().current);
}

// Its desktop entry read and answered, after its first answer.
const std::vector<At> kApplicationRead = {{20, player_event::Sent{Call::DesktopEntry}},
                                          {30, player_event::DesktopEntryAnswered{"org.example.Player"}}};
// bbb, first by name, plays but its read fails; then only its seek is heard, which says no status.
const std::vector<At> kKnownBySeekAlone = std::vector<At>{{0, read(1)},
                                                          {10, error()},
                                                          {200, seek(4)},
                                                          {210, player_event::Sent{Call::DesktopEntry}},
                                                          {220, player_event::DesktopEntryAnswered{"app-bbb"}}};

INSTANTIATE_TEST_SUITE_P(
    OfPlayers, CurrentPlayer,
    ::testing::Values(
        Choice{"NoneWhenNothingIsKnownOfAny", {{"aaa", {{0, read(1)}, {10, error()}}}, {"bbb", {{0, read(2)}}}}, ""},
        Choice{"TheFirstByNameOfThoseKnown",
               {{"aaa", {{0, read(1)}, {10, error()}}},
                {"bbb", std::vector<At>{{0, read(2)}, {10, answer("Paused", "B")}} + kApplicationRead},
                {"ccc", std::vector<At>{{0, read(3)}, {10, answer("Stopped", "C")}} + kApplicationRead}},
               "bbb"},
        // The last to start, ccc, is known by its signal alone, and not its application yet.
        Choice{
            "TheLastToStartOfThoseWhoseApplicationIsKnown",
            {{"aaa", std::vector<At>{{0, read(1)}, {10, answer("Playing", "A")}} + kApplicationRead},
             {"bbb", std::vector<At>{{0, read(2)}, {10, answer("Paused", "B")}} + kApplicationRead +
                         std::vector<At>{{100, signal(4, "Playing")}, {100, read(5)}, {110, answer("Playing", "B")}}},
             {"ccc", {{0, read(3)}, {10, error()}, {200, signal(6, "Playing")}}}},
            "bbb"},
        Choice{"NotOneKnownBySeekAlone",
               {{"bbb", kKnownBySeekAlone},
                {"zzz", std::vector<At>{{0, read(2)}, {10, answer("Paused", "Z")}} + kApplicationRead}},
               "zzz"},
        Choice{"NoneWhenOnlyASeekIsKnown", {{"bbb", kKnownBySeekAlone}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace resource::media
