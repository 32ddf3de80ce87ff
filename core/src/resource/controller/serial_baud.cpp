// termios2 lives in the kernel's headers, which clash with the C library's <termios.h>: this file
// includes only the former.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "resource/controller/serial_port.h"

namespace resource::controller {

common::Status set_custom_baud_rate(int fd, uint32_t baud_rate) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return common::fail(std::strerror(errno));
  tio.c_cflag &= ~CBAUD;
  tio.c_cflag |= BOTHER;
  tio.c_ispeed = baud_rate;
  tio.c_ospeed = baud_rate;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return common::fail(std::strerror(errno));
  return {};
}

}  // namespace resource::controller
