// Line speeds on Linux. The speeds of the termios table go in as their
// constants through cfsetispeed/cfsetospeed, as every other program sets
// them: stty, minicom and cfgetospeed then read B9600, not BOTHER. Only a
// speed the table lacks (7200 bit/s) goes by BOTHER.
#include <termios.h>

#include <cerrno>

#include "platform/line_speed.h"

namespace tillwire {
namespace {

struct TableSpeed {
    int32_t bitsPerSecond;
    speed_t constant;
};

constexpr TableSpeed kTable[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

const TableSpeed* ByRate(int32_t bitsPerSecond) {
    for (const TableSpeed& entry : kTable) {
        if (entry.bitsPerSecond == bitsPerSecond) return &entry;
    }
    return nullptr;
}

const TableSpeed* ByConstant(speed_t constant) {
    for (const TableSpeed& entry : kTable) {
        if (entry.constant == constant) return &entry;
    }
    return nullptr;
}

}  // namespace

int SetLineSpeed(int fd, int32_t bitsPerSecond) {
    if (bitsPerSecond <= 0) return EINVAL;  // 0 would mean "hang up"
    const TableSpeed* standard = ByRate(bitsPerSecond);
    if (!standard) return SetOtherLineSpeed(fd, bitsPerSecond);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return errno;
    if (cfsetospeed(&tio, standard->constant) != 0 || cfsetispeed(&tio, standard->constant) != 0) return errno;
    // An input speed of its own (left by an earlier BOTHER setting) would
    // keep its old value: input goes at the output speed.
    tio.c_cflag &= ~tcflag_t(CIBAUD);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return errno;
    return 0;
}

int GetLineSpeed(int fd, int32_t& bitsPerSecond) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return errno;
    const speed_t constant = cfgetospeed(&tio);
    if (constant == B0) {
        bitsPerSecond = 0;
        return 0;
    }
    if (const TableSpeed* standard = ByConstant(constant)) {
        bitsPerSecond = standard->bitsPerSecond;
        return 0;
    }
    return GetOtherLineSpeed(fd, bitsPerSecond);
}

}  // namespace tillwire
