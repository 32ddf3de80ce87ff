#include "resource/media/service.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "resource/media/artwork.h"
#include "support/recording_emitter.h"
#include "support/temp_dir.h"

namespace resource::media {
namespace {

using test_support::RecordingEmitter;

MediaOptions no_watcher() { return MediaOptions{false, {}}; }

MediaSnapshot song() {
  MediaSnapshot s;
  s.title = "Song";
  s.artist = "Band, Guest";
  s.album_title = "Album";
  s.source_app_id = "player";
  s.playback_status = MediaPlaybackStatus::Playing;
  s.timeline.start_time_ms = 0;
  s.timeline.end_time_ms = 200000;
  s.timeline.duration_ms = 200000;
  s.timeline.position_ms = 1000;
  s.timeline.last_updated_unix_ms = 1700000000000;
  s.duration_ms = 200000;
  s.position_ms = 1000;
  return s;
}

const std::string kSongJson =
    R"({"album_artist":null,"album_title":"Album","artist":"Band, Guest","duration_ms":200000,"has_artwork":false,)"
    R"("playback_status":"playing","position_ms":1000,"source_app_id":"player",)"
    R"("timeline":{"duration_ms":200000,"end_time_ms":200000,"last_updated_unix_ms":1700000000000,)"
    R"("max_seek_time_ms":null,"min_seek_time_ms":null,"position_ms":1000,"start_time_ms":0},"title":"Song"})";

TEST(MediaSnapshot, JsonForm) {
  EXPECT_EQ(song().to_value().dump(), kSongJson);
  MediaSnapshot empty;
  EXPECT_EQ(empty.to_value().dump(),
            R"({"album_artist":null,"album_title":null,"artist":null,"duration_ms":null,"has_artwork":false,)"
            R"("playback_status":"stopped","position_ms":null,"source_app_id":null,"timeline":{"duration_ms":null,)"
            R"("end_time_ms":null,"last_updated_unix_ms":null,"max_seek_time_ms":null,"min_seek_time_ms":null,)"
            R"("position_ms":null,"start_time_ms":null},"title":null})");
}

struct Case {
  std::string name;
  std::optional<MediaSnapshot> before;
  std::function<std::optional<MediaSnapshot>()> next;
  std::vector<std::string> events;  // event names; payloads checked apart
  bool new_session = false;
};

TEST(MediaService, EventsFollowWhatChanged) {
  auto with = [](std::function<void(MediaSnapshot&)> edit) {
    return [edit] {
      auto s = song();
      edit(s);
      return std::optional<MediaSnapshot>(s);
    };
  };
  const std::vector<Case> table = {
      {"a session appears",
       std::nullopt,
       [] { return std::optional(song()); },
       {"system.media.changed", "system.media.playback_changed", "system.media.timeline_changed"}},
      {"the session goes away",
       song(),
       [] { return std::optional<MediaSnapshot>(); },
       {"system.media.changed", "system.media.playback_changed", "system.media.timeline_changed"}},
      {"nothing before and after", std::nullopt, [] { return std::optional<MediaSnapshot>(); }, {}},
      {"the same session", song(), [] { return std::optional(song()); }, {}},
      // Players that switch within one millisecond can give equal snapshots; the new session's
      // events still go out, its timeline included.
      {"another player with an equal snapshot",
       song(),
       [] { return std::optional(song()); },
       {"system.media.changed", "system.media.playback_changed", "system.media.timeline_changed"},
       true},
      {"only the timeline moves",
       song(),
       with([](auto& s) { s.timeline.position_ms = 5000; }),
       {"system.media.timeline_changed"}},
      {"only the status",
       song(),
       with([](auto& s) { s.playback_status = MediaPlaybackStatus::Paused; }),
       {"system.media.playback_changed"}},
      {"a title gone", song(), with([](auto& s) { s.title.reset(); }), {"system.media.changed"}},
      {"new artwork", song(), with([](auto& s) { s.artwork_hash = 7; }), {"system.media.changed"}},
      {"the snapshot's own position copy alone is no change", song(), with([](auto& s) { s.position_ms = 9; }), {}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    MediaService service(no_watcher());
    auto emitter = std::make_shared<RecordingEmitter>();
    if (c.before) service.publish_changes(c.before, nullptr);
    service.set_event_emitter(emitter);
    auto next = c.next();
    service.publish_changes(next, nullptr, c.new_session);
    auto events = emitter->take();
    std::vector<std::string> names;
    for (const auto& [name, payload] : events) {
      names.push_back(name);
      EXPECT_EQ(payload, next ? next->to_value() : nlohmann::json()) << name;
    }
    EXPECT_EQ(names, c.events);
  }
}

TEST(MediaService, PayloadsAreExactAndCarryNoArtwork) {
  MediaService service(no_watcher());
  auto emitter = std::make_shared<RecordingEmitter>();
  service.set_event_emitter(emitter);
  auto art = std::make_shared<AlbumArt>(AlbumArt{std::vector<uint8_t>(16, 0x40), 2, 2, 8});
  service.publish_changes(song(), art);
  auto events = emitter->take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second.dump(), kSongJson);
  service.publish_changes(std::nullopt, nullptr);
  EXPECT_EQ(RecordingEmitter::lines(emitter->take()),
            (std::vector<std::string>{"system.media.changed null", "system.media.playback_changed null",
                                      "system.media.timeline_changed null"}));
  EXPECT_EQ(service.current_media_value(), std::nullopt);
  EXPECT_EQ(service.album_art(), nullptr);
}

TEST(MediaService, WithoutEmitterTheStateIsStoredOnly) {
  MediaService service(no_watcher());
  service.publish_changes(song(), nullptr);
  auto emitter = std::make_shared<RecordingEmitter>();
  service.set_event_emitter(emitter);
  EXPECT_TRUE(emitter->take().empty());
  ASSERT_NE(service.current_snapshot(), nullptr);
  EXPECT_EQ(service.current_snapshot()->title, "Song");
}

// A picture whose pixel (x, y) has blue x, green y and red 7.
std::shared_ptr<AlbumArt> gradient(uint32_t w, uint32_t h) {
  auto art = std::make_shared<AlbumArt>();
  art->width = w;
  art->height = h;
  art->stride = size_t{w} * 4;
  art->bgra.resize(art->stride * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &art->bgra[y * art->stride + x * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  }
  return art;
}

TEST(MediaService, ArtworkScaling) {
  struct {
    uint32_t w, h;
    std::optional<uint32_t> max_side;
    uint32_t out_w, out_h;
  } table[] = {
      {1000, 500, std::nullopt, 192, 96},
      {1000, 500, 50, 50, 25},
      {100, 80, std::nullopt, 100, 80},
      {100, 80, 0, 1, 1},
      {3, 300, 10, 1, 10},
  };
  for (const auto& row : table) {
    MediaService service(no_watcher());
    service.publish_changes(song(), gradient(row.w, row.h));
    auto value = service.current_media_value(row.max_side);
    ASSERT_TRUE(value && value->artwork);
    EXPECT_TRUE(value->has_artwork);
    EXPECT_EQ(value->artwork->width, row.out_w) << row.w << "x" << row.h;
    EXPECT_EQ(value->artwork->height, row.out_h) << row.w << "x" << row.h;
    EXPECT_EQ(value->artwork->pixels.size(), size_t{row.out_w} * row.out_h);
  }
  // A 1 x 1 result takes the centre pixel: round(0.5 x (side - 1)).
  MediaService service(no_watcher());
  service.publish_changes(song(), gradient(100, 80));
  auto one = service.current_media_value(1);
  ASSERT_TRUE(one && one->artwork);
  EXPECT_EQ(one->artwork->pixels, std::vector<uint32_t>{0x070000u | (40u << 8) | 50u});
  // The JSON form then carries the artwork.
  EXPECT_EQ(one->to_value()["artwork"].dump(), R"({"height":1,"pixels":[469042],"width":1})");
}

TEST(MediaService, ShortPixelBufferGivesZeros) {
  auto art = gradient(4, 4);
  art->bgra.resize(4 * 4 * 2);  // the last two rows are missing
  MediaService service(no_watcher());
  service.publish_changes(song(), art);
  auto value = service.current_media_value();
  ASSERT_TRUE(value && value->artwork);
  EXPECT_EQ(value->artwork->pixels, (std::vector<uint32_t>{0x070000, 0x070001, 0x070002, 0x070003, 0x070100, 0x070101,
                                                           0x070102, 0x070103, 0, 0, 0, 0, 0, 0, 0, 0}));
  // An empty picture is no artwork.
  service.publish_changes(song(), std::make_shared<AlbumArt>());
  EXPECT_FALSE(service.current_media_value()->has_artwork);
  EXPECT_FALSE(service.current_media_value()->artwork);
}

TEST(AlbumArtFiles, LimitsAndFormats) {
  test_support::TempDir dir;
  // A 2 x 1 PNG: red, then half-transparent blue.
  const unsigned char rgba[] = {255, 0, 0, 255, 0, 0, 255, 128};
  ASSERT_TRUE(stbi_write_png((dir / "small.png").c_str(), 2, 1, 4, rgba, 8));
  auto loaded = load_album_art("file://" + (dir / "small.png").string());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->art->width, 2u);
  EXPECT_EQ(loaded->art->height, 1u);
  EXPECT_EQ(loaded->art->bgra, (std::vector<uint8_t>{0, 0, 255, 255, 255, 0, 0, 128}));

  // Percent-escapes in the address.
  std::filesystem::copy_file(dir / "small.png", dir / "with space.png");
  auto escaped = load_album_art("file://" + dir.path().string() + "/with%20space.png");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->hash, loaded->hash);

  // Wider than 4096 pixels: refused before decoding (a small file).
  std::vector<unsigned char> wide(4097 * 4, 9);
  ASSERT_TRUE(stbi_write_png((dir / "wide.png").c_str(), 4097, 1, 4, wide.data(), 4097 * 4));
  EXPECT_FALSE(load_album_art("file://" + (dir / "wide.png").string()));
  // Over 16 MiB: refused whatever it holds.
  {
    std::string big = test_support::read_file(dir / "small.png");
    big.resize(kMaxArtBytes + 1, '\0');
    test_support::write_file(dir / "big.png", big);
  }
  EXPECT_FALSE(load_album_art("file://" + (dir / "big.png").string()));
  // Not a picture, a missing file, and addresses that are not local files.
  test_support::write_file(dir / "corrupt.png", "\x89PNG\r\n\x1a\nnot really");
  EXPECT_FALSE(load_album_art("file://" + (dir / "corrupt.png").string()));
  EXPECT_FALSE(load_album_art("file://" + (dir / "missing.png").string()));
  EXPECT_FALSE(load_album_art("https://example.com/a.png"));
  EXPECT_FALSE(load_album_art("file://otherhost/a.png"));
  EXPECT_FALSE(load_album_art((dir / "small.png").string()));
}

}  // namespace
}  // namespace resource::media
