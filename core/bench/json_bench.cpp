// The strict JSON reader beside nlohmann::json::parse on the same documents, in one run.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/json.h"

namespace {

// A settings-like document of about `bytes` bytes: records with strings, integers, floats,
// booleans, nulls and nested arrays, the mix device files and requests carry.
std::string document(size_t bytes) {
  std::string text = "{\"records\":[";
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  for (int i = 0; text.size() < bytes - 64; ++i) {
    if (i > 0) text += ',';
    text += "{\"id\":\"segment-" + std::to_string(next() % 100000) + "\",\"name\":\"Strip \\\"A\\\" \\u00e9\",";
    text += "\"leds_count\":" + std::to_string(next() % 1000) + ",\"offset\":-" + std::to_string(next() % 50);
    text += ",\"scale\":" + std::to_string(next() % 1000) + "." + std::to_string(next() % 1000);
    text += ",\"enabled\":true,\"note\":null,\"colors\":[";
    for (int c = 0; c < 4; ++c) {
      if (c > 0) text += ',';
      text += "[" + std::to_string(next() % 256) + "," + std::to_string(next() % 256) + "," +
              std::to_string(next() % 256) + "]";
    }
    text += "]}";
  }
  text += "]}";
  return text;
}

const std::string& sized(int64_t bytes) {
  static std::string small = document(1 << 10), medium = document(64 << 10), large = document(1 << 20);
  return bytes <= (1 << 10) ? small : bytes <= (64 << 10) ? medium : large;
}

// The positioned tree that records are decoded from.
void BM_StrictTree(benchmark::State& state) {
  const auto& text = sized(state.range(0));
  for (auto _ : state) {
    auto tree = common::json::parse(text);
    if (!tree) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictTree)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

// Strict text to an nlohmann::json value (before: the tree, then a copy into nlohmann).
void BM_StrictToNlohmann(benchmark::State& state) {
  const auto& text = sized(state.range(0));
  for (auto _ : state) {
    auto value = common::json::parse_nlohmann(text);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictToNlohmann)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

// Checking a document without building it: how a request is first read.
void BM_StrictScan(benchmark::State& state) {
  const auto& text = sized(state.range(0));
  for (auto _ : state) {
    auto members = common::json::object_members(text);
    if (!members) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictScan)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_NlohmannParse(benchmark::State& state) {
  const auto& text = sized(state.range(0));
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
