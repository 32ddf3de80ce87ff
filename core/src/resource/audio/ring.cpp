#include "resource/audio/ring.h"

#include <algorithm>
#include <cstring>

namespace resource::audio {

namespace {

template <class T, class Convert>
void downmix(const void* data, size_t bytes, uint32_t channels, std::vector<float>& mono, Convert convert) {
  size_t count = bytes / sizeof(T);
  const auto* raw = static_cast<const uint8_t*>(data);
  uint32_t c = std::max<uint32_t>(1, channels);
  mono.clear();
  for (size_t start = 0; start < count; start += c) {
    float sum = 0.0f;
    for (size_t i = start; i < std::min(count, start + c); ++i) {
      T sample;
      std::memcpy(&sample, raw + i * sizeof(T), sizeof(T));
      sum += convert(sample);
    }
    mono.push_back(sum / static_cast<float>(c));
  }
}

}  // namespace

void downmix_block(SampleFormat format, const void* data, size_t bytes, uint32_t channels, std::vector<float>& mono) {
  switch (format) {
    case SampleFormat::S16:
      downmix<int16_t>(data, bytes, channels, mono, [](int16_t s) { return static_cast<float>(s) / 32768.0f; });
      return;
    case SampleFormat::U16:
      downmix<uint16_t>(data, bytes, channels, mono,
                        [](uint16_t u) { return (static_cast<float>(u) - 32768.0f) / 32768.0f; });
      return;
    case SampleFormat::F32: downmix<float>(data, bytes, channels, mono, [](float f) { return f; }); return;
  }
}

AudioRing::AudioRing(uint32_t sample_rate) : samples_(std::max<size_t>(sample_rate / 10, 4096), 0.0f) {}

void AudioRing::write(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  for (float s : samples) {
    samples_[write_] = s;
    write_ = (write_ + 1) % samples_.size();
  }
}

void AudioRing::read_latest(std::span<float> out) const {
  std::fill(out.begin(), out.end(), 0.0f);
  std::lock_guard lock(mutex_);
  if (failed_) return;
  size_t n = samples_.size();
  size_t k = std::min(n, out.size());
  size_t at = (write_ + n - k) % n;
  for (size_t i = 0; i < k; ++i) {
    out[i] = samples_[at];
    at = (at + 1) % n;
  }
}

void AudioRing::fail() {
  std::lock_guard lock(mutex_);
  failed_ = true;
}

}  // namespace resource::audio
