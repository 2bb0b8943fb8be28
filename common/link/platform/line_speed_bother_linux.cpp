// Any line speed on Linux: the termios2 interface with BOTHER takes the speed
// as a number of bits per second. It lives apart from line_speed_linux.cpp
// because <asm/termbits.h> and glibc's <termios.h> define the same names
// differently and cannot share a file.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "platform/line_speed.h"

namespace tillwire {

int SetOtherLineSpeed(int fd, int32_t bitsPerSecond) {
    if (bitsPerSecond <= 0) return EINVAL;  // 0 would mean "hang up"
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
    tio.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ospeed = speed_t(bitsPerSecond);
    tio.c_ispeed = speed_t(bitsPerSecond);
    if (ioctl(fd, TCSETS2, &tio) != 0) return errno;
    return 0;
}

int GetOtherLineSpeed(int fd, int32_t& bitsPerSecond) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
    bitsPerSecond = int32_t(tio.c_ospeed);
    return 0;
}

}  // namespace tillwire
