#pragma once
// The sample path of an audio capture: converting the sound server's interleaved blocks to mono
// floats, and the ring that keeps the latest 100 ms of them for the spectrum.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace resource::audio {

enum class SampleFormat : uint8_t { S16, U16, F32 };

// Converts `bytes` of interleaved native-endian samples with `channels` channels to mono, each
// frame the mean of its channels (a short last frame is divided by the full channel count too).
// Signed 16-bit s gives s / 32768, unsigned u gives (u - 32768) / 32768.
void downmix_block(SampleFormat format, const void* data, size_t bytes, uint32_t channels, std::vector<float>& mono);

// The latest samples of one capture: max(rate / 10, 4096) of them, zero at first. After a stream
// error it reads as silence for good, so a failed stream never replays its last sound.
class AudioRing {
 public:
  explicit AudioRing(uint32_t sample_rate);

  void write(std::span<const float> samples);
  // The newest min(size, out.size()) samples in the first places, oldest first, the newest last;
  // any further places 0. All zeros after fail().
  void read_latest(std::span<float> out) const;
  void fail();
  size_t size() const { return samples_.size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  size_t write_ = 0;
  bool failed_ = false;
};

}  // namespace resource::audio
