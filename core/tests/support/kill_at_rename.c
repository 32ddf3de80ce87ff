// Preloaded into Core by tests: ends the process with SIGKILL just before its n-th rename of a path
// under a folder, so that a test can stop a change of files between any two of its steps, whatever
// code makes them. Counting starts once a marker file exists.
//   KILL_AT_RENAME=<n>        which rename is never made
//   KILL_AT_RENAME_DIR=<dir>  only renames whose source or target starts with this path count
//   KILL_AT_RENAME_ARM=<file> nothing counts while this file is missing
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int seen;

static int counts(const char* from, const char* to) {
  const char* dir = getenv("KILL_AT_RENAME_DIR");
  const char* arm = getenv("KILL_AT_RENAME_ARM");
  if (dir == NULL || arm == NULL || access(arm, F_OK) != 0) return 0;
  const size_t length = strlen(dir);
  return strncmp(from, dir, length) == 0 || strncmp(to, dir, length) == 0;
}

static void before_rename(const char* from, const char* to) {
  const char* at = getenv("KILL_AT_RENAME");
  if (at == NULL || !counts(from, to)) return;
  if (atomic_fetch_add(&seen, 1) + 1 == atoi(at)) raise(SIGKILL);
}

int rename(const char* from, const char* to) {
  static int (*next)(const char*, const char*);
  if (next == NULL) next = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  before_rename(from, to);
  return next(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*next)(int, const char*, int, const char*);
  if (next == NULL) next = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  before_rename(from, to);
  return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static int (*next)(int, const char*, int, const char*, unsigned int);
  if (next == NULL) next = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  before_rename(from, to);
  return next(from_dir, from, to_dir, to, flags);
}
