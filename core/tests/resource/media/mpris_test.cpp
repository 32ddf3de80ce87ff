// The media watcher against a private session bus and the fake player of tests/support.

#include <gtest/gtest.h>
#include <poll.h>
#include <stb_image_write.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "resource/media/service.h"
#include "support/capture_log.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/failing_poll.h"
#include "support/recording_emitter.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace resource::media {
namespace {

using test_support::PipedChild;
using test_support::RecordingEmitter;

std::unique_ptr<PipedChild> start_player(const std::string& bus_address) {
  auto p = std::make_unique<PipedChild>(FAKE_MPRIS_PLAYER, std::vector<std::string>{},
                                        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_address}});
  EXPECT_TRUE(p->started());
  return p;
}

// A watching media service that reports to `emitter`. Its watcher waits on the bus only once the
// emitter is set: a first report made before would go to nobody, and the test would wait for it.
std::unique_ptr<MediaService> watching(MediaOptions options, std::shared_ptr<RecordingEmitter> emitter) {
  auto gate = std::make_shared<std::promise<void>>();
  options.poll = [open = gate->get_future().share(), poll = options.poll ? options.poll : common::PollFunction(::poll)](
                     pollfd* fds, nfds_t count, int timeout_ms) {
    open.wait();
    return poll(fds, count, timeout_ms);
  };
  auto service = std::make_unique<MediaService>(std::move(options));
  service->set_event_emitter(std::move(emitter));
  gate->set_value();
  return service;
}

std::vector<std::string> names(const std::vector<RecordingEmitter::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.first);
  return out;
}

const std::vector<std::string> kAllThree = {"system.media.changed", "system.media.playback_changed",
                                            "system.media.timeline_changed"};

// Each event as "<event> <title> <status>", or "<event> null" when it reports no session.
std::vector<std::string> reported(const std::vector<RecordingEmitter::Event>& events) {
  std::vector<std::string> out;
  for (const auto& [event, payload] : events) {
    out.push_back(payload.is_null() ? event + " null"
                                    : event + " " + payload["title"].dump() + " " + payload["playback_status"].dump());
  }
  return out;
}

// Each event as "<event> <title> <status> <application>".
std::vector<std::string> reported_with_app(const std::vector<RecordingEmitter::Event>& events) {
  std::vector<std::string> out;
  for (const auto& [event, payload] : events) {
    out.push_back(fmt::format("{} {} {} {}", event, payload["title"].dump(), payload["playback_status"].dump(),
                              payload["source_app_id"].dump()));
  }
  return out;
}

// What reported_with_app() gives for the three events of one session.
std::vector<std::string> all_three_of(const std::string& title, const std::string& status, const std::string& app) {
  std::vector<std::string> out;
  for (const auto& event : kAllThree) out.push_back(fmt::format(R"({} "{}" "{}" "{}")", event, title, status, app));
  return out;
}

// What reported() gives for the three events of one session.
std::vector<std::string> all_three(const std::string& title, const std::string& status) {
  std::vector<std::string> out;
  for (const auto& event : kAllThree) out.push_back(fmt::format(R"({} "{}" "{}")", event, title, status));
  return out;
}

// A bound on a player's answer that a player kept from answering soon passes, while one that
// answers at once is well within it even on a slow machine.
constexpr std::chrono::milliseconds kShortCallTimeout{500};

class MprisTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_STARTED(bus.not_started()); }
  std::unique_ptr<PipedChild> player() { return start_player(bus.address()); }
  // Two stopped players on the bus, titled "A" and "B", A's name first in order.
  void two_players(std::unique_ptr<PipedChild>& a, std::unique_ptr<PipedChild>& b) {
    a = player();
    b = player();
    ASSERT_TRUE(a->command("title A"));
    ASSERT_TRUE(b->command("title B"));
    ASSERT_TRUE(a->command("own aaa"));
    ASSERT_TRUE(b->command("own bbb"));
  }
  std::unique_ptr<MediaService> service(std::chrono::milliseconds call_timeout = MediaOptions{}.call_timeout) {
    return watching(MediaOptions{true, bus.address(), {}, call_timeout}, emitter);
  }
  // What reported() gives for the events up to the first that reads `last`, and any that came with
  // it; short of it when none comes within the hang guard.
  std::vector<std::string> reported_until(const std::string& last) {
    std::vector<std::string> seen;
    while (std::find(seen.begin(), seen.end(), last) == seen.end()) {
      const auto more = reported(emitter->wait_take(1));
      if (more.empty()) break;
      seen.insert(seen.end(), more.begin(), more.end());
    }
    return seen;
  }

  test_support::SessionBus bus;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
};

TEST_F(MprisTest, SessionAppearsChangesAndGoesAway) {
  test_support::TempDir dir;
  const unsigned char rgba[] = {10, 20, 30, 255, 40, 50, 60, 255};
  ASSERT_TRUE(stbi_write_png((dir / "cover.png").c_str(), 2, 1, 4, rgba, 8));

  auto p = player();
  ASSERT_TRUE(p->command("title   Night Drive  "));
  ASSERT_TRUE(p->command("artist Band;Guest"));
  ASSERT_TRUE(p->command("albumartist Band"));
  ASSERT_TRUE(p->command("album Roads"));
  ASSERT_TRUE(p->command("length 215000000"));
  ASSERT_TRUE(p->command("position 1500000"));
  ASSERT_TRUE(p->command("art file://" + (dir / "cover.png").string()));
  ASSERT_TRUE(p->command("status Playing"));
  auto s = service();
  ASSERT_TRUE(p->command("own fakeplayer"));

  // The player appears: three events with the whole snapshot.
  auto events = emitter->wait_take(3);
  ASSERT_EQ(names(events), kAllThree);
  auto payload = events[0].second;
  ASSERT_TRUE(payload["timeline"]["last_updated_unix_ms"].is_number());
  payload["timeline"].erase("last_updated_unix_ms");
  EXPECT_EQ(payload.dump(),
            R"({"album_artist":"Band","album_title":"Roads","artist":"Band, Guest","duration_ms":215000,)"
            R"("has_artwork":true,"playback_status":"playing","position_ms":1500,"source_app_id":"fakeplayer",)"
            R"("timeline":{"duration_ms":215000,"end_time_ms":215000,"max_seek_time_ms":null,"min_seek_time_ms":null,)"
            R"("position_ms":1500,"start_time_ms":0},"title":"Night Drive"})");
  // The artwork as effects and extensions read it: blue, green, red, alpha; packed 0xRRGGBB.
  auto art = s->album_art();
  ASSERT_NE(art, nullptr);
  EXPECT_EQ(art->bgra, (std::vector<uint8_t>{30, 20, 10, 255, 60, 50, 40, 255}));
  auto value = s->current_media_value();
  ASSERT_TRUE(value && value->artwork);
  EXPECT_EQ(value->artwork->pixels, (std::vector<uint32_t>{0x0A141E, 0x28323C}));

  // Only the position moves.
  ASSERT_TRUE(p->command("seeked 30000000"));
  events = emitter->wait_take(1);
  ASSERT_EQ(names(events), std::vector<std::string>{"system.media.timeline_changed"});
  EXPECT_EQ(events[0].second["position_ms"], 30000);

  // Status mapping, then a desktop entry gained later, which leaves the application of the first
  // report as it was.
  const std::pair<const char*, const char*> statuses[] = {
      {"Paused", "paused"}, {"Stopped", "stopped"}, {"Playing", "playing"}, {"Buffering", "stopped"}};
  for (const auto& [status, expected] : statuses) {
    ASSERT_TRUE(p->command(std::string("status ") + status));
    ASSERT_TRUE(p->command("emit"));
    events = emitter->wait_take(1);
    ASSERT_EQ(names(events), std::vector<std::string>{"system.media.playback_changed"}) << status;
    EXPECT_EQ(events[0].second["playback_status"], expected);
  }
  ASSERT_TRUE(p->command("desktop org.example.Player"));
  ASSERT_TRUE(p->command("title Next"));
  ASSERT_TRUE(p->command("emit"));
  events = emitter->wait_take(1);
  ASSERT_EQ(names(events), std::vector<std::string>{"system.media.changed"});
  EXPECT_EQ(events[0].second["source_app_id"], "fakeplayer");
  EXPECT_EQ(events[0].second["title"], "Next");

  // The player goes away: three events with null.
  ASSERT_TRUE(p->command("release"));
  EXPECT_EQ(RecordingEmitter::lines(emitter->wait_take(3)),
            (std::vector<std::string>{"system.media.changed null", "system.media.playback_changed null",
                                      "system.media.timeline_changed null"}));
  EXPECT_EQ(s->current_media_value(), std::nullopt);
  EXPECT_EQ(s->album_art(), nullptr);
}

TEST_F(MprisTest, ThePlayerThatLastStartedPlayingIsCurrent) {
  std::unique_ptr<PipedChild> a, b;
  ASSERT_NO_FATAL_FAILURE(two_players(a, b));
  auto s = service();
  // Neither plays: the first by name.
  auto events = emitter->wait_take(3);
  ASSERT_EQ(names(events), kAllThree);
  EXPECT_EQ(events[0].second["title"], "A") << events[0].second;
  // B starts playing.
  ASSERT_TRUE(b->command("status Playing"));
  ASSERT_TRUE(b->command("emit"));
  // Another session: its timeline starts anew too.
  events = emitter->wait_take(3);
  ASSERT_EQ(names(events), kAllThree);
  EXPECT_EQ(events[0].second["title"], "B");
  EXPECT_EQ(events[0].second["playback_status"], "playing");
  // B quits: back to A.
  b.reset();
  events = emitter->wait_take(3);
  ASSERT_EQ(names(events), kAllThree);
  EXPECT_EQ(events[0].second["title"], "A");
  EXPECT_EQ(events[0].second["playback_status"], "stopped");
}

// A player that does not answer within the bound is not taken for stopped: what was known of it
// holds until it is asked again and answers, and then only what changed is reported.
TEST_F(MprisTest, AHungPlayerKeepsWhatWasKnownAndIsAskedAgain) {
  auto p = player();
  ASSERT_TRUE(p->command("title Song"));
  ASSERT_TRUE(p->command("status Playing"));
  ASSERT_TRUE(p->command("own stuck"));
  auto s = service(kShortCallTimeout);
  ASSERT_EQ(names(emitter->wait_take(3)), kAllThree);
  // The player sends a change and keeps back its answer to the read that follows; the next read
  // is answered at once.
  ASSERT_TRUE(p->command("hold 1"));
  ASSERT_TRUE(p->command("title Song 2"));
  ASSERT_TRUE(p->command("emit"));
  ASSERT_TRUE(p->command("asked"));
  EXPECT_EQ(reported(emitter->wait_take(1)), std::vector<std::string>{R"(system.media.changed "Song 2" "playing")"});
  // The answer given up on comes after all and changes nothing: the next event is the seek.
  ASSERT_TRUE(p->command("answer"));
  ASSERT_TRUE(p->command("seeked 30000000"));
  EXPECT_EQ(reported(emitter->wait_take(1)),
            std::vector<std::string>{R"(system.media.timeline_changed "Song 2" "playing")"});
}

// A player that keeps its answer back past the bound holds up no other: one that starts playing
// meanwhile is reported, and stays current when the slow one answers, whose start came first.
TEST_F(MprisTest, APlayerSlowToAnswerHoldsUpNoOther) {
  std::unique_ptr<PipedChild> a, b;
  ASSERT_NO_FATAL_FAILURE(two_players(a, b));
  auto s = service(kShortCallTimeout);
  ASSERT_EQ(names(emitter->wait_take(3)), kAllThree);

  ASSERT_TRUE(a->command("hold"));
  ASSERT_TRUE(a->command("status Playing"));
  ASSERT_TRUE(a->command("title A2"));
  ASSERT_TRUE(a->command("emit"));
  ASSERT_TRUE(a->command("asked"));
  ASSERT_TRUE(b->command("status Playing"));
  ASSERT_TRUE(b->command("emit"));
  EXPECT_EQ(reported(emitter->wait_take(3)), all_three("B", "playing"));

  // A answers, and signals once more after its answers: it started playing before B, so B's seek
  // is the next event.
  ASSERT_TRUE(a->command("answer"));
  ASSERT_TRUE(a->command("emit"));
  ASSERT_TRUE(b->command("seeked 30000000"));
  EXPECT_EQ(reported(emitter->wait_take(1)),
            std::vector<std::string>{R"(system.media.timeline_changed "B" "playing")"});
}

// The current player quits while the one that takes over keeps its answer back: that one is
// reported as it was last known.
TEST_F(MprisTest, APlayerTakingOverWithoutAnAnswerIsReportedAsLastKnown) {
  std::unique_ptr<PipedChild> a, b;
  ASSERT_NO_FATAL_FAILURE(two_players(a, b));
  auto s = service(kShortCallTimeout);
  ASSERT_EQ(names(emitter->wait_take(3)), kAllThree);
  ASSERT_TRUE(b->command("status Playing"));
  ASSERT_TRUE(b->command("emit"));
  ASSERT_EQ(names(emitter->wait_take(3)), kAllThree);

  ASSERT_TRUE(a->command("hold"));
  b.reset();
  EXPECT_EQ(reported(emitter->wait_take(3)), all_three("A", "stopped"));
}

// Players that keep every answer back while they go on signalling, as players do while they
// play: another player's change is reported without waiting for them, however many there are.
class SlowPlayersSignalling : public MprisTest, public ::testing::WithParamInterface<int> {};

TEST_P(SlowPlayersSignalling, HoldUpNoOtherPlayersReport) {
  // The bound of a real desktop: slow players asked one after another would hold the report up
  // for at least one bound each, on top of the one being asked when the change comes.
  constexpr std::chrono::milliseconds kBound{2000};
  std::vector<std::unique_ptr<PipedChild>> slow;
  for (int i = 0; i < GetParam(); ++i) {
    slow.push_back(player());
    ASSERT_TRUE(slow.back()->command(fmt::format("title Slow {}", i)));
    ASSERT_TRUE(slow.back()->command("status Playing"));
    ASSERT_TRUE(slow.back()->command(fmt::format("own late{}", i)));
  }
  // Named after the slow ones, so that reading the players in turn would read it last.
  auto b = player();
  ASSERT_TRUE(b->command("title B"));
  ASSERT_TRUE(b->command("own prompt"));
  auto s = service(kBound);
  ASSERT_EQ(names(emitter->wait_take(3)), kAllThree);

  // Each is given up once and asked again, signalling all the while.
  for (auto& p : slow) {
    ASSERT_TRUE(p->command("hold"));
    ASSERT_TRUE(p->command("repeat 500"));
  }
  for (auto& p : slow) ASSERT_TRUE(p->command("asked 2"));
  emitter->take();

  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(b->command("status Playing"));
  ASSERT_TRUE(b->command("emit"));
  const auto events = emitter->wait_take(3);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
  EXPECT_EQ(reported(events), all_three("B", "playing"));
  EXPECT_LT(waited, kBound) << "B was reported " << waited.count() << " ms after its change";
}

INSTANTIATE_TEST_SUITE_P(MediaWatcher, SlowPlayersSignalling, ::testing::Values(1, 3),
                         [](const auto& info) { return fmt::format("{}SlowPlayers", info.param); });

// What a player that keeps its answers back signals is what is known of it, whether its first call
// is still out or it was given up and asked again: reported while it keeps every answer back, and
// enough to make it the current player.
struct GivenUpPlayerSignal {
  const char* name;
  bool current;  // it plays and is the current player; else the other one is
  std::vector<std::string> signal;
  std::vector<std::string> reported;  // "<event> <title> <status> <position ms>"
};

void PrintTo(const GivenUpPlayerSignal& c, std::ostream* os) { *os << c.name; }

class SignalOfASlowPlayer : public MprisTest, public ::testing::WithParamInterface<GivenUpPlayerSignal> {
 protected:
  // Twice the short bound: the signals of a case all come within the call they follow, and the
  // first reads are answered within it, even while the machine is very busy.
  static constexpr std::chrono::milliseconds kBound = 2 * kShortCallTimeout;

  // The player signals while `calls` calls to it, each kept from an answer, were made.
  void signal_while_asked(int calls) {
    auto slow = player();
    auto other = player();
    ASSERT_TRUE(slow->command("title Song"));
    ASSERT_TRUE(slow->command("position 1000000"));
    ASSERT_TRUE(other->command("title Other"));
    ASSERT_TRUE((GetParam().current ? slow : other)->command("status Playing"));
    ASSERT_TRUE(slow->command("own given"));
    ASSERT_TRUE(other->command("own other"));
    auto s = service(kBound);
    ASSERT_EQ(names(emitter->wait_take(3)), kAllThree);

    ASSERT_TRUE(slow->command("hold"));
    ASSERT_TRUE(slow->command("emit"));
    ASSERT_TRUE(slow->command(fmt::format("asked {}", calls)));
    // All at once: the player carries them out one after another without waiting for the test.
    for (const auto& line : GetParam().signal) ASSERT_TRUE(slow->write_line(line));
    for (const auto& line : GetParam().signal) ASSERT_EQ(slow->read_line(), "ok") << line;

    std::vector<std::string> seen;
    for (const auto& [event, payload] : emitter->wait_take(GetParam().reported.size())) {
      seen.push_back(fmt::format("{} {} {} {}", event, payload["title"].dump(), payload["playback_status"].dump(),
                                 payload["position_ms"].dump()));
    }
    EXPECT_EQ(seen, GetParam().reported);
  }
};

// Asked again after its pause, it has been given up.
class SignalOfAGivenUpPlayer : public SignalOfASlowPlayer {};
TEST_P(SignalOfAGivenUpPlayer, IsReportedWithoutAnAnswer) { signal_while_asked(2); }

// Not given up yet: the first call that it keeps back is still out.
class SignalWhileTheFirstCallIsOut : public SignalOfASlowPlayer {};
TEST_P(SignalWhileTheFirstCallIsOut, IsReportedWithoutAnAnswer) { signal_while_asked(1); }

const std::vector<GivenUpPlayerSignal> kSignalsOfASlowPlayer = {
    {"NewTitle", true, {"title Song 2", "emit"}, {R"(system.media.changed "Song 2" "playing" 1000)"}},
    {"Paused", true, {"status Paused", "emit"}, {R"(system.media.playback_changed "Song" "paused" 1000)"}},
    {"Seeked", true, {"seeked 30000000"}, {R"(system.media.timeline_changed "Song" "playing" 30000)"}},
    {"TwoTitlesThenPaused",
     true,
     {"title Song 2", "emit", "title Song 3", "status Paused", "emit"},
     {R"(system.media.changed "Song 3" "paused" 1000)", R"(system.media.playback_changed "Song 3" "paused" 1000)"}},
    {"StartsPlaying",
     false,
     {"status Playing", "emit"},
     {R"(system.media.changed "Song" "playing" 1000)", R"(system.media.playback_changed "Song" "playing" 1000)",
      R"(system.media.timeline_changed "Song" "playing" 1000)"}},
};

INSTANTIATE_TEST_SUITE_P(MediaWatcher, SignalOfAGivenUpPlayer, ::testing::ValuesIn(kSignalsOfASlowPlayer),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(MediaWatcher, SignalWhileTheFirstCallIsOut, ::testing::ValuesIn(kSignalsOfASlowPlayer),
                         [](const auto& info) { return std::string(info.param.name); });

// A change heard while the watcher awaits a player's answer is reported though nothing more comes
// on the bus: another player's at once, the awaited player's own with its answer. The player that
// changed last, by the order the changes were heard, is current after it whatever order the
// answers came in: its seek is the next event.
struct HeardWhileAwaiting {
  const char* name;
  bool by_the_awaited_player;  // else by the other one
  std::vector<std::string> change;
  std::vector<std::string> reported_while_awaiting;  // "<event> <title> <status>"
  std::vector<std::string> reported;                 // after the awaited answer
  const char* title_after;                           // of the player that changed
};

void PrintTo(const HeardWhileAwaiting& c, std::ostream* os) { *os << c.name; }

class ChangeHeardWhileAwaiting : public MprisTest, public ::testing::WithParamInterface<HeardWhileAwaiting> {};

TEST_P(ChangeHeardWhileAwaiting, IsReported) {
  std::unique_ptr<PipedChild> a, b;
  ASSERT_NO_FATAL_FAILURE(two_players(a, b));
  auto s = service();
  ASSERT_EQ(names(emitter->wait_take(3)), kAllThree);

  // A starts playing and keeps its answer back; the change comes while the watcher waits for it.
  ASSERT_TRUE(a->command("hold"));
  ASSERT_TRUE(a->command("status Playing"));
  ASSERT_TRUE(a->command("emit"));
  ASSERT_TRUE(a->command("asked"));
  auto& changer = GetParam().by_the_awaited_player ? a : b;
  for (const auto& line : GetParam().change) ASSERT_TRUE(changer->command(line));
  EXPECT_EQ(reported(emitter->wait_take(GetParam().reported_while_awaiting.size())),
            GetParam().reported_while_awaiting);
  ASSERT_TRUE(a->command("answer"));
  EXPECT_EQ(reported(emitter->wait_take(GetParam().reported.size())), GetParam().reported);

  // A signal of A after its answer has that answer taken up before the seek.
  ASSERT_TRUE(a->command("emit"));
  ASSERT_TRUE(changer->command("seeked 30000000"));
  EXPECT_EQ(
      reported(emitter->wait_take(1)),
      std::vector<std::string>{fmt::format(R"(system.media.timeline_changed "{}" "playing")", GetParam().title_after)});
}

INSTANTIATE_TEST_SUITE_P(
    MediaWatcher, ChangeHeardWhileAwaiting,
    ::testing::Values(
        HeardWhileAwaiting{
            "ANewTitleOfThatPlayer",
            true,
            {"title A2", "emit"},
            {},
            {R"(system.media.changed "A2" "playing")", R"(system.media.playback_changed "A2" "playing")"},
            "A2"},
        // B started playing after A, though A's answer comes after B's.
        HeardWhileAwaiting{
            "AnotherPlayerStartsPlaying", false, {"status Playing", "emit"}, all_three("B", "playing"), {}, "B"}),
    [](const auto& info) { return std::string(info.param.name); });

// A player found playing by its first read started playing when it was asked: one that starts
// after that is current, though its answer comes first.
TEST_F(MprisTest, APlayerFoundPlayingByItsFirstReadStartedWhenItWasAsked) {
  std::unique_ptr<PipedChild> a, b;
  ASSERT_NO_FATAL_FAILURE(two_players(a, b));
  auto s = service();
  ASSERT_EQ(names(emitter->wait_take(3)), kAllThree);

  auto late = player();
  ASSERT_TRUE(late->command("title Late"));
  ASSERT_TRUE(late->command("status Playing"));
  ASSERT_TRUE(late->command("hold"));
  ASSERT_TRUE(late->command("own late"));
  ASSERT_TRUE(late->command("asked"));
  ASSERT_TRUE(b->command("hold 1"));
  ASSERT_TRUE(b->command("status Playing"));
  ASSERT_TRUE(b->command("emit"));
  ASSERT_TRUE(b->command("asked"));
  // B's answer and a signal after it are on their way before the late one's answer.
  ASSERT_TRUE(b->command("answer"));
  ASSERT_TRUE(b->command("emit"));
  ASSERT_TRUE(late->command("answer"));
  ASSERT_TRUE(late->command("emit"));
  ASSERT_EQ(reported(emitter->wait_take(3)), all_three("B", "playing"));
  ASSERT_TRUE(b->command("seeked 30000000"));
  EXPECT_EQ(reported(emitter->wait_take(1)),
            std::vector<std::string>{R"(system.media.timeline_changed "B" "playing")"});
}

// Players that never answer keep coming, each while the one before still awaits its first answer,
// as another player starts playing: the switch to it waits for first answers one bound in all, not
// one bound from each newcomer, so it is reported while they still come.
TEST_F(MprisTest, NewcomersThatNeverAnswerHoldUpASwitchOneBoundInAll) {
  constexpr std::chrono::milliseconds kBound{1000};
  // Newcomers come this often, far more often than one is given up; as many as come in four bounds.
  constexpr std::chrono::milliseconds kPace = kBound / 4;
  constexpr size_t kNewcomers = 16;
  std::unique_ptr<PipedChild> a, b;
  ASSERT_NO_FATAL_FAILURE(two_players(a, b));
  ASSERT_TRUE(a->command("status Playing"));
  auto s = service(kBound);
  ASSERT_EQ(reported(emitter->wait_take(3)), all_three("A", "playing"));

  std::vector<std::unique_ptr<PipedChild>> newcomers;
  auto newcomer_is_asked = [&] {
    newcomers.push_back(player());
    auto& n = *newcomers.back();
    return n.command("hold") && n.command(fmt::format("own new{}", newcomers.size())) && n.command("asked");
  };
  ASSERT_TRUE(newcomer_is_asked());
  ASSERT_TRUE(b->command("status Playing"));
  ASSERT_TRUE(b->command("emit"));
  std::vector<RecordingEmitter::Event> events;
  while (events.size() < 3 && newcomers.size() < kNewcomers) {
    ASSERT_TRUE(newcomer_is_asked());
    for (auto& event : emitter->wait_take(3 - events.size(), kPace)) events.push_back(std::move(event));
  }
  EXPECT_EQ(reported(events), all_three("B", "playing"))
      << "B was not reported while " << newcomers.size() << " newcomers came";
}

// Newcomers that never answer are on the bus when a player slow to answer starts playing: the
// switch to it waits for their first answers, but its own answer is reported within one bound of
// coming, as it answered, without a read of it afresh that would cost it its slowness once more.
// The newcomers come first; the slow player then starts playing and answers half a bound after the
// last newcomer was asked, and keeps back every answer after that.
class NewcomersThatNeverAnswer : public MprisTest, public ::testing::WithParamInterface<int> {};

TEST_P(NewcomersThatNeverAnswer, DelayASlowPlayersReportOneBoundFromItsAnswer) {
  // The bound of a real desktop: the report is expected half of it after the answer.
  constexpr std::chrono::milliseconds kBound{2000};
  std::unique_ptr<PipedChild> a, slow;
  ASSERT_NO_FATAL_FAILURE(two_players(a, slow));
  ASSERT_TRUE(a->command("status Playing"));
  auto s = service(kBound);
  ASSERT_EQ(reported(emitter->wait_take(3)), all_three("A", "playing"));

  std::vector<std::unique_ptr<PipedChild>> newcomers;
  for (int i = 0; i < GetParam(); ++i) {
    newcomers.push_back(player());
    auto& n = *newcomers.back();
    ASSERT_TRUE(n.command("hold"));
    ASSERT_TRUE(n.command(fmt::format("own new{}", i)));
  }
  for (auto& n : newcomers) ASSERT_TRUE(n->command("asked"));
  const auto last_asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow->command("hold"));
  ASSERT_TRUE(slow->command("status Playing"));
  ASSERT_TRUE(slow->command("emit"));
  ASSERT_TRUE(slow->command("asked"));
  std::this_thread::sleep_until(last_asked + kBound / 2);
  ASSERT_TRUE(slow->command("answer 1"));
  EXPECT_EQ(reported(emitter->wait_take(3)), all_three("B", "playing"));
  // Its answer was published as it came: a read afresh, which it keeps back too, would have cost
  // it its slowness once more.
  EXPECT_TRUE(slow->command("reads 1")) << "the slow player was read again before its report";
}

INSTANTIATE_TEST_SUITE_P(MediaWatcher, NewcomersThatNeverAnswer, ::testing::Values(1, 6),
                         [](const auto& info) { return fmt::format("{}Newcomers", info.param); });

// A slow player's answer was read before a change that the player signalled: it never takes that
// change back, though it comes after the change was reported. The player keeps its answers back
// while it changes its title to T1, T2 and T3; the answer to the read that T1 called for comes
// half a bound after T2 was heard, the one read with T2 after T3 was reported a bound after T2.
TEST_F(MprisTest, ALateAnswerNeverTakesBackWhatWasSignalledAfterItsRead) {
  constexpr std::chrono::milliseconds kBound = 2 * kShortCallTimeout;
  auto p = player();
  ASSERT_TRUE(p->command("title T0"));
  ASSERT_TRUE(p->command("status Playing"));
  ASSERT_TRUE(p->command("own slow"));
  auto s = service(kBound);
  ASSERT_EQ(reported(emitter->wait_take(3)), all_three("T0", "playing"));

  ASSERT_TRUE(p->command("hold"));
  ASSERT_TRUE(p->command("title T1"));
  ASSERT_TRUE(p->command("emit"));
  ASSERT_TRUE(p->command("asked"));
  const auto t2_heard = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->command("title T2"));
  ASSERT_TRUE(p->command("emit"));
  std::this_thread::sleep_until(t2_heard + kBound / 2);
  ASSERT_TRUE(p->command("answer 1"));
  ASSERT_TRUE(p->command("asked"));
  ASSERT_TRUE(p->command("title T3"));
  ASSERT_TRUE(p->command("emit"));
  auto seen = reported_until(R"(system.media.changed "T3" "playing")");
  // The answer read with T2, then all answers at once.
  ASSERT_TRUE(p->command("answer 1"));
  ASSERT_TRUE(p->command("answer"));
  ASSERT_TRUE(p->command("seeked 30000000"));
  const auto rest = reported_until(R"(system.media.timeline_changed "T3" "playing")");
  seen.insert(seen.end(), rest.begin(), rest.end());
  // The titles reported never go back: T2 never after T3, nor T1 after T2. (Which came before T3
  // depends on whether the first answer came within the bound.)
  const auto title = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [&](const auto& a, const auto& b) {
    return title(a) < title(b);
  })) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.back(), R"(system.media.timeline_changed "T3" "playing")");
}

// A late answer that says a player plays, read while it was known to play, is no new start: the
// player that started playing before that read stays current. A plays and is current, and keeps
// its answers back; it signals A2 while its first read is out, B starts playing, A's answer comes
// half a bound after A2 and A is read again, A pauses, and the answer of that read (A2, playing)
// comes after A2 and the pause were taken in without it, a bound after A2.
TEST_F(MprisTest, ALateAnswerMakesNoPlayerCurrentAgain) {
  constexpr std::chrono::milliseconds kBound = 2 * kShortCallTimeout;
  std::unique_ptr<PipedChild> a, b;
  ASSERT_NO_FATAL_FAILURE(two_players(a, b));
  ASSERT_TRUE(a->command("status Playing"));
  auto s = service(kBound);
  ASSERT_EQ(reported(emitter->wait_take(3)), all_three("A", "playing"));

  ASSERT_TRUE(a->command("hold"));
  ASSERT_TRUE(a->command("title A1"));
  ASSERT_TRUE(a->command("emit"));
  ASSERT_TRUE(a->command("asked"));
  const auto a2_heard = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->command("title A2"));
  ASSERT_TRUE(a->command("emit"));
  ASSERT_TRUE(b->command("status Playing"));
  ASSERT_TRUE(b->command("emit"));
  ASSERT_EQ(reported(emitter->wait_take(3)), all_three("B", "playing"));
  std::this_thread::sleep_until(a2_heard + kBound / 2);
  ASSERT_TRUE(a->command("answer 1"));
  ASSERT_TRUE(a->command("asked"));
  ASSERT_TRUE(a->command("status Paused"));
  ASSERT_TRUE(a->command("emit"));
  std::this_thread::sleep_until(a2_heard + kBound * 5 / 4);
  ASSERT_TRUE(a->command("answer 1"));
  ASSERT_TRUE(a->command("answer"));
  ASSERT_TRUE(b->command("seeked 30000000"));
  EXPECT_EQ(reported(emitter->wait_take(1)),
            std::vector<std::string>{R"(system.media.timeline_changed "B" "playing")"});
}

// A read answered with an error tells nothing of the player: what it signalled meanwhile is
// reported as it said, never a stopped player without a title. A plays T0 and is current; it
// signals T1, which calls for a read that it keeps back, then T2, and answers that read with an
// error.
TEST_F(MprisTest, AnErrorAnswerKeepsWhatThePlayerSignalled) {
  auto p = player();
  ASSERT_TRUE(p->command("title T0"));
  ASSERT_TRUE(p->command("status Playing"));
  ASSERT_TRUE(p->command("own failing"));
  auto s = service();
  ASSERT_EQ(reported(emitter->wait_take(3)), all_three("T0", "playing"));

  ASSERT_TRUE(p->command("hold"));
  ASSERT_TRUE(p->command("title T1"));
  ASSERT_TRUE(p->command("emit"));
  ASSERT_TRUE(p->command("asked"));
  ASSERT_TRUE(p->command("title T2"));
  ASSERT_TRUE(p->command("emit"));
  ASSERT_TRUE(p->command("fail"));
  ASSERT_TRUE(p->command("seeked 30000000"));
  EXPECT_EQ(reported_until(R"(system.media.timeline_changed "T2" "playing")"),
            (std::vector<std::string>{R"(system.media.changed "T2" "playing")",
                                      R"(system.media.timeline_changed "T2" "playing")"}));
}

// An error answer says nothing of the player's playing either: a player that plays all along is
// not taken to start again when it next signals that it plays. A plays; B starts after it and is
// current; A answers a read with an error and then signals a new title, still playing: B's seek is
// the next event.
TEST_F(MprisTest, AnErrorAnswerMakesNoPlayerCurrent) {
  std::unique_ptr<PipedChild> a, b;
  ASSERT_NO_FATAL_FAILURE(two_players(a, b));
  ASSERT_TRUE(a->command("status Playing"));
  auto s = service();
  ASSERT_EQ(reported(emitter->wait_take(3)), all_three("A", "playing"));
  ASSERT_TRUE(b->command("status Playing"));
  ASSERT_TRUE(b->command("emit"));
  ASSERT_EQ(reported(emitter->wait_take(3)), all_three("B", "playing"));

  ASSERT_TRUE(a->command("hold 1"));
  ASSERT_TRUE(a->command("emit"));
  ASSERT_TRUE(a->command("asked"));
  ASSERT_TRUE(a->command("fail"));
  ASSERT_TRUE(a->command("title A2"));
  ASSERT_TRUE(a->command("emit"));
  ASSERT_TRUE(b->command("seeked 30000000"));
  EXPECT_EQ(reported(emitter->wait_take(1)),
            std::vector<std::string>{R"(system.media.timeline_changed "B" "playing")"});
}

// An answer read before the player signalled is taken with what the player signalled after the
// read: a newcomer that pauses on a new title while its first read is out is reported paused on
// that title when the answer comes, never as the state that the answer and no signal describe.
TEST_F(MprisTest, AnAnswerIsReportedWithWhatWasSignalledAfterItsRead) {
  auto s = service();
  auto n = player();
  ASSERT_TRUE(n->command("title N0"));
  ASSERT_TRUE(n->command("status Playing"));
  ASSERT_TRUE(n->command("hold"));
  ASSERT_TRUE(n->command("own newcomer"));
  ASSERT_TRUE(n->command("asked"));
  ASSERT_TRUE(n->command("title N1"));
  ASSERT_TRUE(n->command("status Paused"));
  ASSERT_TRUE(n->command("emit"));
  ASSERT_TRUE(n->command("answer"));
  EXPECT_EQ(reported(emitter->wait_take(3)), all_three("N1", "paused"));
}

// B, paused, is the current player, and another player comes that keeps its answers back.
class BesideAPausedPlayer : public MprisTest {
 protected:
  // B under the name `own`, reported before anything else comes.
  void paused_current(const std::string& own) {
    b = player();
    ASSERT_TRUE(b->command("title B"));
    ASSERT_TRUE(b->command("status Paused"));
    ASSERT_TRUE(b->command("own " + own));
    s = service(kShortCallTimeout);
    ASSERT_EQ(reported(emitter->wait_take(3)), all_three("B", "paused"));
  }
  // The other player, set up by `lines` before it takes the name `own`; once its first read is out.
  void newcomer(std::unique_ptr<PipedChild>& p, const std::vector<std::string>& lines, const std::string& own) {
    p = player();
    for (const auto& line : lines) ASSERT_TRUE(p->command(line));
    ASSERT_TRUE(p->command("hold"));
    ASSERT_TRUE(p->command("own " + own));
    ASSERT_TRUE(p->command("asked"));
  }

  std::unique_ptr<PipedChild> b;
  std::unique_ptr<MediaService> s;
};

// A player that Core heard nothing of, as its reads fail, go unanswered or are answered only past
// the bound, is neither current nor reported: not beside the current player, nor in its place when
// that one goes, which leaves no session. The other player plays, and its first read ends as the
// case says before B seeks or goes.
struct UnheardPlayer {
  const char* name;
  const char* own;                 // the other player's name: first by name, or last
  std::vector<std::string> reads;  // done once its first read is out; over once the watcher ended that read
  bool current_goes;               // B goes; else it seeks
  std::vector<std::string> reported;
};

void PrintTo(const UnheardPlayer& c, std::ostream* os) { *os << c.name; }

class AnUnheardPlayer : public BesideAPausedPlayer, public ::testing::WithParamInterface<UnheardPlayer> {};

TEST_P(AnUnheardPlayer, IsNeitherCurrentNorReported) {
  ASSERT_NO_FATAL_FAILURE(paused_current("bbb"));
  std::unique_ptr<PipedChild> other;
  ASSERT_NO_FATAL_FAILURE(newcomer(other, {"title Other", "status Playing"}, GetParam().own));
  // Each way ends once a later read is out: the watcher asks again only after it ended the first.
  for (const auto& line : GetParam().reads) ASSERT_TRUE(other->command(line));
  ASSERT_TRUE(b->command(GetParam().current_goes ? "release" : "seeked 30000000"));
  EXPECT_EQ(reported(emitter->wait_take(GetParam().reported.size())), GetParam().reported);
}

const std::vector<std::string> kNoSession = {"system.media.changed null", "system.media.playback_changed null",
                                             "system.media.timeline_changed null"};
const std::vector<std::string> kBSeeked = {R"(system.media.timeline_changed "B" "paused")"};

INSTANTIATE_TEST_SUITE_P(
    MediaWatcher, AnUnheardPlayer,
    ::testing::Values(
        UnheardPlayer{"ReadsFailBesideTheCurrentPlayer", "aaa", {"fail 1", "asked"}, false, kBSeeked},
        UnheardPlayer{"ReadsUnansweredBesideTheCurrentPlayer", "aaa", {"asked 2"}, false, kBSeeked},
        UnheardPlayer{"ReadsFailWhenTheCurrentPlayerGoes", "zzz", {"fail 1", "asked"}, true, kNoSession},
        UnheardPlayer{
            "ReadsAnsweredPastTheBoundWhenTheCurrentPlayerGoes", "zzz", {"asked 2", "answer 1"}, true, kNoSession}),
    [](const auto& info) { return std::string(info.param.name); });

// A player made current by its signal while its reads fail or go unanswered is reported as one
// application from its first report on: its desktop entry, never its bus name until its reads are
// answered. B is first by name; E plays once its first read failed, or once it was given up and
// asked again; then its reads are answered and it changes its title.
struct HeardOnlyBySignal {
  const char* name;
  std::vector<std::string> reads;  // done once its first read is out
  std::vector<std::string> later;  // done once it was first reported, before its reads are answered
};

void PrintTo(const HeardOnlyBySignal& c, std::ostream* os) { *os << c.name; }

class APlayerHeardOnlyBySignal : public BesideAPausedPlayer, public ::testing::WithParamInterface<HeardOnlyBySignal> {};

TEST_P(APlayerHeardOnlyBySignal, IsOneApplicationFromItsFirstReport) {
  ASSERT_NO_FATAL_FAILURE(paused_current("ddd"));
  std::unique_ptr<PipedChild> e;
  ASSERT_NO_FATAL_FAILURE(newcomer(e, {"title E", "desktop app-eee"}, "eee"));
  for (const auto& line : GetParam().reads) ASSERT_TRUE(e->command(line));
  ASSERT_TRUE(e->command("status Playing"));
  ASSERT_TRUE(e->command("emit"));
  EXPECT_EQ(reported_with_app(emitter->wait_take(3)), all_three_of("E", "playing", "app-eee"));

  for (const auto& line : GetParam().later) ASSERT_TRUE(e->command(line));
  ASSERT_TRUE(e->command("answer"));
  ASSERT_TRUE(e->command("title E2"));
  ASSERT_TRUE(e->command("emit"));
  // Up to the new title, once its reads are answered.
  std::vector<std::string> later;
  const auto has_new_title = [&] {
    return std::any_of(later.begin(), later.end(),
                       [](const std::string& line) { return line.starts_with(R"(system.media.changed "E2")"); });
  };
  while (!has_new_title()) {
    const auto more = reported_with_app(emitter->wait_take(1));
    if (more.empty()) break;
    later.insert(later.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(!later.empty() && std::all_of(later.begin(), later.end(), [](const std::string& line) {
    return line.ends_with(R"( "app-eee")");
  })) << ::testing::PrintToString(later);
}

INSTANTIATE_TEST_SUITE_P(MediaWatcher, APlayerHeardOnlyBySignal,
                         ::testing::Values(HeardOnlyBySignal{"ReadsFail", {"fail 1"}, {}},
                                           HeardOnlyBySignal{"ReadsUnanswered", {"asked 2"}, {}},
                                           HeardOnlyBySignal{"ItsDesktopEntryGoesLater", {"fail 1"}, {"desktop"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A player whose status Core never heard, as its reads fail, go unanswered or are answered only past
// the bound, and that then only seeks, is not published with a status it never said: it takes not
// the place of Z, paused and current, though its name comes first, and alone it is no session.
struct SeekAlone {
  const char* name;
  std::vector<std::string> reads;  // done once its first read is out
  bool alone;                      // Z goes; else Z seeks
  std::vector<std::string> reported;
};

void PrintTo(const SeekAlone& c, std::ostream* os) { *os << c.name; }

class APlayerKnownBySeekAlone : public BesideAPausedPlayer, public ::testing::WithParamInterface<SeekAlone> {};

TEST_P(APlayerKnownBySeekAlone, IsNoSession) {
  ASSERT_NO_FATAL_FAILURE(paused_current("zzz"));
  std::unique_ptr<PipedChild> other;
  ASSERT_NO_FATAL_FAILURE(newcomer(other, {"title Other", "status Playing", "desktop app-bbb"}, "bbb"));
  for (const auto& line : GetParam().reads) ASSERT_TRUE(other->command(line));
  ASSERT_TRUE(other->command("seeked 5000000"));
  // Its application is read by the time Z moves, whenever the watcher asks for it.
  ASSERT_TRUE(test_support::eventually([&] { return other->command("entry-reads 1"); }));
  ASSERT_TRUE(b->command(GetParam().alone ? "release" : "seeked 30000000"));
  EXPECT_EQ(reported(emitter->wait_take(GetParam().reported.size())), GetParam().reported);
}

INSTANTIATE_TEST_SUITE_P(
    MediaWatcher, APlayerKnownBySeekAlone,
    ::testing::Values(
        SeekAlone{"ReadsFail", {"fail 1", "asked"}, false, {R"(system.media.timeline_changed "B" "paused")"}},
        SeekAlone{"ReadsUnanswered", {"asked 2"}, false, {R"(system.media.timeline_changed "B" "paused")"}},
        SeekAlone{"ReadsFailAndAlone", {"fail 1", "asked"}, true, kNoSession},
        SeekAlone{"ReadsAnsweredPastTheBoundAndAlone", {"asked 2", "answer 1"}, true, kNoSession}),
    [](const auto& info) { return std::string(info.param.name); });

// A player's application is the one of its first report for as long as it stays, whatever its
// desktop entry says later; gone and back, it is another session that takes the entry it has then.
struct FirstApplication {
  const char* name;
  std::vector<std::string> setup;  // before it takes its name
  const char* first;               // its application in its first report
  std::vector<std::string> later;  // once it was first reported
  const char* back;                // its application when it is back
};

void PrintTo(const FirstApplication& c, std::ostream* os) { *os << c.name; }

class AnApplication : public MprisTest, public ::testing::WithParamInterface<FirstApplication> {};

TEST_P(AnApplication, StaysFromTheFirstReportWhileThePlayerStays) {
  auto p = player();
  for (const auto& line : GetParam().setup) ASSERT_TRUE(p->command(line));
  ASSERT_TRUE(p->command("title T"));
  ASSERT_TRUE(p->command("status Playing"));
  ASSERT_TRUE(p->command("own aaa"));
  auto s = service();
  EXPECT_EQ(reported_with_app(emitter->wait_take(3)), all_three_of("T", "playing", GetParam().first));

  for (const auto& line : GetParam().later) ASSERT_TRUE(p->command(line));
  ASSERT_TRUE(p->command("title T2"));
  ASSERT_TRUE(p->command("emit"));
  EXPECT_EQ(reported_with_app(emitter->wait_take(1)),
            std::vector<std::string>{fmt::format(R"(system.media.changed "T2" "playing" "{}")", GetParam().first)});

  ASSERT_TRUE(p->command("release"));
  ASSERT_EQ(reported(emitter->wait_take(3)), kNoSession);
  ASSERT_TRUE(p->command("own aaa"));
  EXPECT_EQ(reported_with_app(emitter->wait_take(3)), all_three_of("T2", "playing", GetParam().back));
}

INSTANTIATE_TEST_SUITE_P(
    MediaWatcher, AnApplication,
    ::testing::Values(
        FirstApplication{"FirstEntryReadFails", {"desktop app-aaa", "desktop-error 1"}, "aaa", {}, "app-aaa"},
        FirstApplication{"EntryGoesLater", {"desktop app-aaa"}, "app-aaa", {"desktop"}, "aaa"},
        FirstApplication{"EntryRenamedLater", {"desktop app-aaa"}, "app-aaa", {"desktop app-renamed"}, "app-renamed"}),
    [](const auto& info) { return std::string(info.param.name); });

// A newcomer's desktop entry is asked for beside its first read, not after its answer: its first
// report waits for one read's time, however late the player answers within the bound. Its first
// read is kept back while it pauses on a new title.
TEST_F(MprisTest, ANewcomersReadsGoOutSideBySide) {
  auto s = service();
  auto n = player();
  ASSERT_TRUE(n->command("title N0"));
  ASSERT_TRUE(n->command("status Playing"));
  ASSERT_TRUE(n->command("desktop app-nnn"));
  ASSERT_TRUE(n->command("hold"));
  ASSERT_TRUE(n->command("own newcomer"));
  ASSERT_TRUE(n->command("asked"));
  // The watcher sends the read of the entry first: the player has it by the time it holds the other.
  EXPECT_TRUE(n->command("entry-reads 1")) << "its desktop entry was not asked while its first read was out";
  ASSERT_TRUE(n->command("title N1"));
  ASSERT_TRUE(n->command("status Paused"));
  ASSERT_TRUE(n->command("emit"));
  ASSERT_TRUE(n->command("answer"));
  EXPECT_EQ(reported_with_app(emitter->wait_take(3)), all_three_of("N1", "paused", "app-nnn"));
  EXPECT_TRUE(n->command("entry-reads 1")) << "its desktop entry was asked again before its first report";
}

// A newcomer whose first read is answered before its desktop entry is reported with that answer
// once its entry comes: its properties are not read a second time before its first report.
TEST_F(MprisTest, ANewcomerAnsweredBeforeItsEntryIsNotReadAgainBeforeItsFirstReport) {
  auto s = service();
  auto n = player();
  ASSERT_TRUE(n->command("title N0"));
  ASSERT_TRUE(n->command("status Playing"));
  ASSERT_TRUE(n->command("desktop app-nnn"));
  ASSERT_TRUE(n->command("hold-entry"));
  ASSERT_TRUE(n->command("own newcomer"));
  ASSERT_TRUE(test_support::eventually([&] { return n->command("reads 1"); }));
  ASSERT_TRUE(n->command("answer-entry"));
  EXPECT_EQ(reported_with_app(emitter->wait_take(3)), all_three_of("N0", "playing", "app-nnn"));
  EXPECT_TRUE(n->command("reads 1")) << "its properties were read again before its first report";
}

TEST_F(MprisTest, AFailedWaitIsLoggedOnceAndTheWatcherGoesOn) {
  auto& log = test_support::capture_log();
  test_support::FailingPoll poll;
  auto p = player();
  ASSERT_TRUE(p->command("title One"));
  ASSERT_TRUE(p->command("own waiting"));
  auto s = watching(MediaOptions{true, bus.address(), poll.function()}, emitter);
  ASSERT_EQ(names(emitter->wait_take(3)), kAllThree);
  log.take_entries();

  // The next waits fail: the change that ends the current one is still reported.
  poll.fail(true);
  ASSERT_TRUE(p->command("title Two"));
  ASSERT_TRUE(p->command("emit"));
  auto events = emitter->wait_take(1);
  ASSERT_EQ(names(events), std::vector<std::string>{"system.media.changed"});
  EXPECT_EQ(events[0].second["title"], "Two");
  ASSERT_TRUE(test_support::eventually([&] { return log.count("[media] Waiting for the session bus failed") > 0; }));

  // Waits work again: the watcher is still there to hear the next change.
  poll.fail(false);
  ASSERT_TRUE(p->command("title Three"));
  ASSERT_TRUE(p->command("emit"));
  events = emitter->wait_take(1);
  ASSERT_EQ(names(events), std::vector<std::string>{"system.media.changed"});
  EXPECT_EQ(events[0].second["title"], "Three");
  auto entries = log.take_entries();
  auto failures = std::count_if(entries.begin(), entries.end(), [](const auto& e) {
    return e.message == "[media] Waiting for the session bus failed" && e.level == logger::Level::Error &&
           !e.fields.at("err").empty();
  });
  EXPECT_EQ(failures, 1);
}

// The session bus restarts at its address: the players of the old bus go with it, and one on the
// new bus is reported.
TEST(MediaWatcher, ABusStartedAgainAtItsAddressIsFollowed) {
  auto& log = test_support::capture_log();
  test_support::TempDir dir;
  const std::string socket = (dir / "bus").string();
  std::optional<test_support::SessionBus> bus(std::in_place, socket);
  REQUIRE_STARTED(bus->not_started());
  auto emitter = std::make_shared<RecordingEmitter>();
  auto before = start_player(bus->address());
  ASSERT_TRUE(before->command("title Before"));
  ASSERT_TRUE(before->command("status Playing"));
  ASSERT_TRUE(before->command("own before"));
  // The address without the daemon's id, as a desktop session gives it: the next daemon has
  // another one.
  auto service = watching(MediaOptions{true, "unix:path=" + socket}, emitter);
  auto events = emitter->wait_take(3);
  ASSERT_EQ(names(events), kAllThree);
  EXPECT_EQ(events[0].second["title"], "Before");
  log.take_entries();

  bus.reset();
  EXPECT_EQ(RecordingEmitter::lines(emitter->wait_take(3)),
            (std::vector<std::string>{"system.media.changed null", "system.media.playback_changed null",
                                      "system.media.timeline_changed null"}));
  EXPECT_EQ(service->current_media_value(), std::nullopt);
  EXPECT_EQ(log.count("[media] Session bus connection lost"), 1u);
  before.reset();

  bus.emplace(socket);
  ASSERT_TRUE(bus->available()) << bus->error();
  auto after = start_player(bus->address());
  ASSERT_TRUE(after->command("title After"));
  ASSERT_TRUE(after->command("own after"));
  // Only a hang guard: the watcher's attempts to connect again come at growing intervals.
  events = emitter->wait_take(3, test_support::kHangGuard);
  ASSERT_EQ(names(events), kAllThree);
  EXPECT_EQ(events[0].second["title"], "After");
  EXPECT_EQ(events[0].second["source_app_id"], "after");
}

// A bus that takes the connection but never answers, not even the hand-shake: the watcher still
// stops at once. The bus's own time-out is set far beyond the hang guard.
TEST(MediaWatcher, ABusThatNeverAnswersHoldsUpNoStop) {
  test_support::ScopedEnv timeout("SYSTEMD_BUS_TIMEOUT", "1h");
  test_support::SessionBus bus;
  REQUIRE_STARTED(bus.not_started());
  if (!bus.queued_connections()) GTEST_SKIP() << "ss cannot list the bus's connections";
  bus.freeze();
  auto service = std::make_unique<MediaService>(MediaOptions{true, bus.address()});
  ASSERT_TRUE(test_support::eventually([&] { return bus.queued_connections().value_or(0) >= 1; }));
  auto stopped = std::async(std::launch::async, [&] { service.reset(); });
  const bool in_time = stopped.wait_for(test_support::kHangGuard) == std::future_status::ready;
  bus.stop();  // ends a wait that the stop did not
  EXPECT_TRUE(in_time) << "the watcher never stopped";
}

// A bus missing at start is waited for, not a failure: one line says so.
TEST(MediaWatcher, NoBusLogsAndEnds) {
  auto& log = test_support::capture_log();
  log.take_entries();
  { MediaService service(MediaOptions{true, "unix:path=/nonexistent/bus"}); }
  auto entries = log.take_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "[media] Session bus not available yet; waiting for it");
  EXPECT_EQ(entries[0].level, logger::Level::Warn);
  EXPECT_FALSE(entries[0].fields["err"].empty());
}

}  // namespace
}  // namespace resource::media
