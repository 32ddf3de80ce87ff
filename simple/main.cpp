#include <cstdlib>

#include "lib/app.h"
#include "logger/log.h"

int main(int argc, char** argv) {
  int code = tevra::run(argc, argv);
  logger::flush();
  // GTK and WebKit keep their objects until the process ends; nothing is left to tidy up here.
  std::_Exit(code);
}
