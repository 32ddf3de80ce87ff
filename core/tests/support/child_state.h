#pragma once
// How a process stands as another one's child, read from /proc.

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace test_support {

// The state of `pid` ('R', 'S', 'Z'...) while it is a child of `parent`, running or ended but not
// collected; 0 once it is no child of `parent`.
inline char child_state(pid_t pid, pid_t parent) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) state ppid ..."; the name may hold blanks and brackets.
  auto close = stat.rfind(')');
  char state = 0;
  int ppid = 0;
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid == parent ? state : 0;
}

}  // namespace test_support
