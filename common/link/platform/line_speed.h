#pragma once
// Line speeds in bits per second on a Linux tty, any value the device can
// take rather than only those of the termios speed table. A speed of the
// table is set the standard way (B9600 in c_cflag), so that stty, other
// programs and cfgetospeed see it as such; any other goes by BOTHER.
#include <cstdint>

namespace tillwire {

// Sets the input and output speed of the tty fd; 0 or the OS error.
// The other settings of the tty stay as they are.
int SetLineSpeed(int fd, int32_t bitsPerSecond);

// The output speed of the tty fd in bits per second, as the device reports
// it, whichever way it was set; 0 or the OS error.
int GetLineSpeed(int fd, int32_t& bitsPerSecond);

// The BOTHER way, for speeds outside the table (line_speed_bother_linux.cpp:
// <asm/termbits.h> and glibc's <termios.h> define the same names differently
// and cannot share a file). Same contracts as above.
int SetOtherLineSpeed(int fd, int32_t bitsPerSecond);
int GetOtherLineSpeed(int fd, int32_t& bitsPerSecond);

}  // namespace tillwire
