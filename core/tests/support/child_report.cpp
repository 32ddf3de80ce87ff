// A stand-in for a program Core starts: writes to the file named by its first argument the
// descriptors it was started with and whether SIGPIPE is ignored, as
//   fds: 0 1 2
//   sigpipe: default
// The file appears whole (written beside it, then renamed).

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 3;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.insert(fd);
  }
  ::closedir(dir);

  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);

  std::string text = "fds:";
  for (int fd : fds) text += " " + std::to_string(fd);
  text += current.sa_handler == SIG_IGN ? "\nsigpipe: ignored\n" : "\nsigpipe: default\n";

  const std::string path = argv[1];
  const std::string partial = path + "." + std::to_string(::getpid());
  std::FILE* out = std::fopen(partial.c_str(), "we");
  if (out == nullptr) return 4;
  bool written = std::fputs(text.c_str(), out) >= 0;
  if (std::fclose(out) != 0 || !written) return 5;
  return std::rename(partial.c_str(), path.c_str()) == 0 ? 0 : 6;
}
