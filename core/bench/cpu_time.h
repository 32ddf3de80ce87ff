#pragma once
// CPU time of this process or of the calling thread, in seconds, for the benches' CPU shares.

#include <time.h>

namespace bench_cpu {

inline double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
inline double process_seconds() { return seconds(CLOCK_PROCESS_CPUTIME_ID); }
inline double thread_seconds() { return seconds(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace bench_cpu
