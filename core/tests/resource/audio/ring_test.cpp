#include "resource/audio/ring.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

namespace resource::audio {
namespace {

TEST(Downmix, AveragesEachFrameOfEveryFormat) {
  std::vector<float> mono;
  std::array<float, 4> stereo{0.5f, -0.5f, 1.0f, 0.0f};
  downmix_block(SampleFormat::F32, stereo.data(), sizeof stereo, 2, mono);
  EXPECT_EQ(mono, (std::vector<float>{0.0f, 0.5f}));

  struct Case {
    SampleFormat format;
    std::vector<uint16_t> raw;  // 16-bit samples as stored
    uint32_t channels;
    std::vector<float> out;
  };
  for (const auto& c : {
           Case{SampleFormat::U16, {32768}, 1, {0.0f}},
           Case{SampleFormat::U16, {0, 65535}, 1, {-1.0f, 32767.0f / 32768.0f}},
           Case{SampleFormat::S16, {static_cast<uint16_t>(-32768), 16384}, 1, {-1.0f, 0.5f}},
           Case{SampleFormat::S16, {16384, 16384}, 2, {0.5f}},
           // A short last frame is still divided by the channel count.
           Case{SampleFormat::S16, {16384, 16384, 16384}, 2, {0.5f, 0.25f}},
       }) {
    downmix_block(c.format, c.raw.data(), c.raw.size() * 2, c.channels, mono);
    EXPECT_EQ(mono, c.out) << static_cast<int>(c.format) << " " << c.raw.size();
  }
}

TEST(AudioRing, HoldsATenthOfASecondAndAtLeast4096Samples) {
  struct Case {
    uint32_t rate;
    size_t size;
  };
  for (auto c : {Case{44100, 4410}, Case{48000, 4800}, Case{16000, 4096}, Case{0, 4096}}) {
    EXPECT_EQ(AudioRing(c.rate).size(), c.size) << c.rate;
  }
}

TEST(AudioRing, ReadsTheNewestLastWithZerosWhereNothingWasWritten) {
  AudioRing ring(16000);
  std::vector<float> written(10);
  std::iota(written.begin(), written.end(), 1.0f);
  ring.write(written);
  std::vector<float> out(256, -1.0f);
  ring.read_latest(out);
  EXPECT_EQ(std::count(out.begin(), out.begin() + 246, 0.0f), 246);
  EXPECT_EQ(std::vector<float>(out.begin() + 246, out.end()), written);

  // Past the end of the ring: the newest 4096 samples, in order.
  std::vector<float> many(5000);
  std::iota(many.begin(), many.end(), 100.0f);
  ring.write(many);
  std::vector<float> all(4100, -1.0f);
  ring.read_latest(all);
  EXPECT_EQ(all[0], 100.0f + 5000 - 4096);
  EXPECT_EQ(all[4095], 100.0f + 4999);
  EXPECT_EQ(all[4096], 0.0f);
}

TEST(AudioRing, AFailedStreamReadsAsSilence) {
  AudioRing ring(44100);
  std::vector<float> tone(4410, 0.75f);
  ring.write(tone);
  ring.fail();
  std::vector<float> out(256, -1.0f);
  ring.read_latest(out);
  EXPECT_EQ(out, std::vector<float>(256, 0.0f));
}

}  // namespace
}  // namespace resource::audio
