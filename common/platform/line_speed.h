#pragma once
// Line speeds in bits per second on a POSIX tty, any value the device can
// take rather than only those of the termios speed table.
#include <cstdint>

namespace tillwire {

// Sets the input and output speed of the tty fd; 0 or the OS error.
// The other settings of the tty stay as they are.
int SetLineSpeed(int fd, int32_t bitsPerSecond);

// The output speed of the tty fd, as the device reports it; 0 or the OS error.
int GetLineSpeed(int fd, int32_t& bitsPerSecond);

}  // namespace tillwire
