// Installs the shell's logger and panic hook, then fails the way argv[2] says:
// panic | throw | throw_other | segv. argv[1] is the log folder.
#include <csignal>
#include <stdexcept>
#include <string>

#include "lib/panic.h"
#include "lib/shell_log.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  (void)tevra::log::init(tevra::log::Config{.dir = argv[1], .app = "TEVRA"});
  tevra::install_panic_hook();
  std::string mode = argv[2];
  if (mode == "panic") tevra::panic(std::string("formatted ") + std::to_string(42));
  if (mode == "throw") throw std::runtime_error("escaped exception");
  if (mode == "throw_other") throw 7;
  if (mode == "segv") std::raise(SIGSEGV);
  return 3;
}
