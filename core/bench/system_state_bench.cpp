// One process pass over a fixture process table of 1,000 processes and over the real /proc, and
// the scaled media value of 1000 x 1000 album art.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "resource/media/service.h"
#include "resource/system_state/processes.h"

namespace {

namespace fs = std::filesystem;

// A process table of `count` user processes under 40 names, removed at the end.
class FixtureProc {
 public:
  explicit FixtureProc(int count) {
    // In memory where the machine offers it, as /proc is.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    root_ = base / ("proc-bench-" + std::to_string(::getpid()));
    for (int pid = 1; pid <= count; ++pid) {
      fs::path dir = root_ / std::to_string(pid);
      fs::create_directories(dir);
      std::string name = "app-" + std::to_string(pid % 40);
      std::ofstream(dir / "stat") << pid << " (" << name << ") S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0\n";
      std::ofstream(dir / "comm") << name << "\n";
      fs::create_symlink("/usr/bin/" + name, dir / "exe");
    }
  }
  ~FixtureProc() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void BM_ProcessPassFixture1000(benchmark::State& state) {
  FixtureProc proc(1000);
  for (auto _ : state) benchmark::DoNotOptimize(resource::system_state::snapshot_process_counts(proc.root()));
}
BENCHMARK(BM_ProcessPassFixture1000)->Unit(benchmark::kMillisecond);

void BM_ProcessPassRealProc(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(resource::system_state::snapshot_process_counts("/proc"));
}
BENCHMARK(BM_ProcessPassRealProc)->Unit(benchmark::kMillisecond);

void BM_CurrentMediaValue1000x1000(benchmark::State& state) {
  resource::media::MediaService service(resource::media::MediaOptions{false, {}});
  auto art = std::make_shared<resource::media::AlbumArt>();
  art->width = 1000;
  art->height = 1000;
  art->stride = 4000;
  art->bgra.assign(4000 * 1000, 0x5A);
  resource::media::MediaSnapshot snapshot;
  snapshot.title = "Song";
  service.publish_changes(snapshot, art);
  for (auto _ : state) benchmark::DoNotOptimize(service.current_media_value());
}
BENCHMARK(BM_CurrentMediaValue1000x1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
