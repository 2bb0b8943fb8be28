// TBlockSerial for POSIX systems: a tty (a real serial device or the slave
// side of a pseudo-terminal) in raw mode, driven without busy waiting.
//
// Behaviour at the edges, kept the same as the Windows backend:
// - every operation sets LastError() to 0 on success or to the OS error;
//   a ReadByte that times out sets ETIMEDOUT and yields 0;
// - Purge drops received input only: every Send has drained before it
//   returns, so there is never output of our own left to discard (and on a
//   pty an output flush would drop bytes the other side has not read yet);
// - the modem lines (DTR, RTS) are best effort: a pty has none.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "serial_port.h"
#include "settings.h"

namespace tillwire {
namespace {

// DCB flag bits that have a termios counterpart.
constexpr uint32_t kDcbParityCheck = 0x0002;
constexpr uint32_t kDcbOutxCtsFlow = 0x0004;
constexpr uint32_t kDcbDtrControlMask = 0x0030;
constexpr uint32_t kDcbOutX = 0x0100;
constexpr uint32_t kDcbInX = 0x0200;
constexpr uint32_t kDcbRtsControlMask = 0x3000;
constexpr uint32_t kDcbRtsControlEnable = 0x1000;
constexpr uint32_t kDcbRtsControlHandshake = 0x2000;

// DCB Parity and StopBits values.
constexpr uint8_t kOddParity = 1;
constexpr uint8_t kEvenParity = 2;
constexpr uint8_t kMarkParity = 3;
constexpr uint8_t kSpaceParity = 4;
constexpr uint8_t kOneStopBit = 0;
constexpr uint8_t kTwoStopBits = 2;

struct SpeedEntry {
    int32_t bitsPerSecond;
    speed_t code;
};

const SpeedEntry kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400},
};

bool SpeedCode(int32_t bitsPerSecond, speed_t& code) {
    for (const SpeedEntry& entry : kSpeeds) {
        if (entry.bitsPerSecond == bitsPerSecond) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

int32_t SpeedBitsPerSecond(speed_t code) {
    for (const SpeedEntry& entry : kSpeeds) {
        if (entry.code == code) return entry.bitsPerSecond;
    }
    return 0;
}

int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A pty has no modem lines and answers their ioctls with one of these.
bool NoModemLines(int error) {
    return error == ENOTTY || error == EINVAL || error == ENOTSUP || error == EIO;
}

class TBlockSerial : public SerialPort {
public:
    ~TBlockSerial() override { Release(); }

    void Open(const std::string& name) override {
        Release();
        const std::string device = PortDevicePath(name);
        int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            Fail();
            return;
        }
        // TIOCEXCL keeps ordinary users out, but root passes it; the lock keeps
        // out a second driver process whoever runs it.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno == EWOULDBLOCK ? EBUSY : errno;
            close(fd);
            lastError_ = error;
            return;
        }
        if (ioctl(fd, TIOCEXCL) != 0 && !NoModemLines(errno)) {
            int error = errno;
            close(fd);
            lastError_ = error;
            return;
        }
        fd_ = fd;
        outputDrained_ = true;
        Succeed();
    }

    void ReadSettings() override {
        termios tio{};
        if (!IsOpen(&tio)) return;
        dcb_.BaudRate = SpeedBitsPerSecond(cfgetospeed(&tio));
        dcb_.Flags = kDcbBinary;
        if (tio.c_iflag & INPCK) dcb_.Flags |= kDcbParityCheck;
        if (tio.c_cflag & CRTSCTS) dcb_.Flags |= kDcbOutxCtsFlow | kDcbRtsControlHandshake;
        if (tio.c_iflag & IXON) dcb_.Flags |= kDcbOutX;
        if (tio.c_iflag & IXOFF) dcb_.Flags |= kDcbInX;
        int lines = 0;
        if (ioctl(fd_, TIOCMGET, &lines) == 0) {
            if (lines & TIOCM_DTR) dcb_.Flags |= kDcbDtrControlEnable;
            if ((lines & TIOCM_RTS) && !(tio.c_cflag & CRTSCTS)) dcb_.Flags |= kDcbRtsControlEnable;
        }
        switch (tio.c_cflag & CSIZE) {
            case CS5: dcb_.ByteSize = 5; break;
            case CS6: dcb_.ByteSize = 6; break;
            case CS7: dcb_.ByteSize = 7; break;
            default: dcb_.ByteSize = 8; break;
        }
        if (!(tio.c_cflag & PARENB)) {
            dcb_.Parity = 0;
        } else if (tio.c_cflag & CMSPAR) {
            dcb_.Parity = (tio.c_cflag & PARODD) ? kMarkParity : kSpaceParity;
        } else {
            dcb_.Parity = (tio.c_cflag & PARODD) ? kOddParity : kEvenParity;
        }
        dcb_.StopBits = (tio.c_cflag & CSTOPB) ? kTwoStopBits : kOneStopBit;
        Succeed();
    }

    SerialLineSettings& Dcb() override { return dcb_; }

    void ApplySettings() override {
        termios tio{};
        if (!IsOpen(&tio)) return;
        speed_t speed;
        if (!SpeedCode(dcb_.BaudRate, speed)) {
            lastError_ = EINVAL;  // not a speed this kind of port can take
            return;
        }
        cfmakeraw(&tio);
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
        tio.c_cflag |= CREAD | CLOCAL;  // receive; ignore the modem status lines
        tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
        switch (dcb_.ByteSize) {
            case 5: tio.c_cflag |= CS5; break;
            case 6: tio.c_cflag |= CS6; break;
            case 7: tio.c_cflag |= CS7; break;
            default: tio.c_cflag |= CS8; break;
        }
        switch (dcb_.Parity) {
            case kOddParity: tio.c_cflag |= PARENB | PARODD; break;
            case kEvenParity: tio.c_cflag |= PARENB; break;
            case kMarkParity: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
            case kSpaceParity: tio.c_cflag |= PARENB | CMSPAR; break;
            default: break;
        }
        if (dcb_.StopBits != kOneStopBit) tio.c_cflag |= CSTOPB;
        tio.c_iflag &= ~(INPCK | IXON | IXOFF | IXANY);
        if (dcb_.Flags & kDcbParityCheck) tio.c_iflag |= INPCK;
        if (dcb_.Flags & kDcbOutX) tio.c_iflag |= IXON;
        if (dcb_.Flags & kDcbInX) tio.c_iflag |= IXOFF;
        const bool rtsHandshake = (dcb_.Flags & kDcbRtsControlMask) == kDcbRtsControlHandshake;
        if ((dcb_.Flags & kDcbOutxCtsFlow) || rtsHandshake) tio.c_cflag |= CRTSCTS;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
            Fail();
            return;
        }
        // tcsetattr succeeds when any one of the changes was taken: check the speed.
        termios applied{};
        if (tcgetattr(fd_, &applied) != 0) {
            Fail();
            return;
        }
        if (cfgetospeed(&applied) != speed) {
            lastError_ = EINVAL;
            return;
        }
        const bool dtr = (dcb_.Flags & kDcbDtrControlMask) == kDcbDtrControlEnable;
        const bool rts = (dcb_.Flags & kDcbRtsControlMask) == kDcbRtsControlEnable;
        if (!SetModemLines(dtr, rtsHandshake || rts)) return;
        Succeed();
    }

    void Purge() override {
        buffer_.clear();
        head_ = 0;
        if (!IsOpen()) return;
        if (tcflush(fd_, TCIFLUSH) != 0) {
            Fail();
            return;
        }
        Succeed();
    }

    bool OutputIdle(int timeoutMs) override {
        if (!IsOpen()) return false;
        // Send returns only once its bytes have drained: unless one broke off,
        // nothing of ours can be waiting and there is no need to ask the tty.
        if (outputDrained_) {
            Succeed();
            return true;
        }
        const int64_t deadline = MonotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
        for (;;) {
            int pending = 0;
            if (ioctl(fd_, TIOCOUTQ, &pending) != 0) {
                Fail();
                return false;
            }
            if (pending <= 0) {
                outputDrained_ = true;
                Succeed();
                return true;
            }
            const int64_t left = deadline - MonotonicMs();
            if (left <= 0) {
                Succeed();
                return false;
            }
            // The kernel has no "output drained" event; check again shortly.
            timespec pause{0, 2 * 1000000};
            nanosleep(&pause, nullptr);
        }
    }

    void Send(const Bytes& bytes) override {
        if (!IsOpen()) return;
        outputDrained_ = false;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t written = write(fd_, bytes.data() + done, bytes.size() - done);
            if (written > 0) {
                done += size_t(written);
                continue;
            }
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && errno != EAGAIN) {
                Fail();
                return;
            }
            // The output queue is full: wait until the line takes more. A peer
            // that never reads must not hang the driver for good.
            pollfd waitFor{fd_, POLLOUT, 0};
            int ready = poll(&waitFor, 1, kSendStallMs);
            if (ready == 0) {
                lastError_ = ETIMEDOUT;
                return;
            }
            if (ready < 0 && errno != EINTR) {
                Fail();
                return;
            }
        }
        // The write has completed only when the bytes have left the port.
        while (tcdrain(fd_) != 0) {
            if (errno != EINTR) {
                Fail();
                return;
            }
        }
        outputDrained_ = true;
        Succeed();
    }

    bool InputReady(int timeoutMs) override {
        if (head_ < buffer_.size()) {
            Succeed();
            return true;
        }
        if (!IsOpen()) return false;
        const int64_t deadline = MonotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
        for (;;) {
            // poll first: with bytes waiting it returns at once, so a byte
            // costs one poll and one read.
            const int64_t left = deadline - MonotonicMs();
            pollfd waitFor{fd_, POLLIN, 0};
            const int ready = poll(&waitFor, 1, left > 0 ? int(left) : 0);
            if (ready < 0) {
                if (errno == EINTR) continue;
                Fail();
                return false;
            }
            if (ready == 0) {
                Succeed();
                return false;
            }
            bool hungUp = (waitFor.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            if ((waitFor.revents & POLLIN) && ReadAvailable(hungUp)) {
                Succeed();
                return true;
            }
            if (hungUp) {
                // The line is gone (the peer hung up): keep the time-out's
                // timing rather than returning at once, like a silent line.
                if (lastError_ == 0) lastError_ = EIO;
                const int error = lastError_;
                WaitUntil(deadline);
                lastError_ = error;
                return false;
            }
        }
    }

    uint8_t ReadByte(int timeoutMs) override {
        if (!InputReady(timeoutMs)) {
            if (lastError_ == 0) lastError_ = ETIMEDOUT;
            return 0;
        }
        uint8_t byte = uint8_t(buffer_[head_++]);
        if (head_ == buffer_.size()) {
            buffer_.clear();
            head_ = 0;
        }
        return byte;
    }

    int LastError() const override { return lastError_; }

    std::string LastErrorText() const override {
        return lastError_ == 0 ? std::string("OK") : std::string(std::strerror(lastError_));
    }

    void Release() override {
        buffer_.clear();
        head_ = 0;
        if (fd_ < 0) return;
        tcflush(fd_, TCIFLUSH);
        SetModemLines(false, false);
        // The exclusive flag outlives us when another holder keeps the tty
        // open (the emulator keeps its slave side open).
        ioctl(fd_, TIOCNXCL);
        close(fd_);  // also drops the lock
        fd_ = -1;
        Succeed();
    }

private:
    static constexpr int kSendStallMs = 5000;

    bool IsOpen(termios* settings = nullptr) {
        if (fd_ < 0) {
            lastError_ = EBADF;
            return false;
        }
        if (settings && tcgetattr(fd_, settings) != 0) {
            Fail();
            return false;
        }
        return true;
    }

    // The one place that knows a pty has no modem lines.
    bool SetModemLines(bool dtr, bool rts) {
        int dtrBit = TIOCM_DTR;
        int rtsBit = TIOCM_RTS;
        if (ioctl(fd_, dtr ? TIOCMBIS : TIOCMBIC, &dtrBit) != 0 && !NoModemLines(errno)) {
            Fail();
            return false;
        }
        if (ioctl(fd_, rts ? TIOCMBIS : TIOCMBIC, &rtsBit) != 0 && !NoModemLines(errno)) {
            Fail();
            return false;
        }
        return true;
    }

    // Moves what the tty holds into our buffer; true when it got bytes. In raw
    // mode an empty queue reads as 0 bytes or EAGAIN; a read error means the
    // line is gone and sets hungUp.
    bool ReadAvailable(bool& hungUp) {
        char chunk[4096];
        bool got = false;
        for (;;) {
            const ssize_t count = read(fd_, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR) continue;
            if (count > 0) {
                buffer_.append(chunk, size_t(count));
                got = true;
                if (size_t(count) == sizeof chunk) continue;  // there may be more
            } else if (count < 0 && errno != EAGAIN) {
                lastError_ = errno;
                hungUp = true;
            }
            return got;
        }
    }

    static void WaitUntil(int64_t deadlineMs) {
        const int64_t left = deadlineMs - MonotonicMs();
        if (left <= 0) return;
        timespec pause{time_t(left / 1000), long(left % 1000) * 1000000};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }

    void Fail() { lastError_ = errno; }
    void Succeed() { lastError_ = 0; }

    int fd_ = -1;
    SerialLineSettings dcb_;
    Bytes buffer_;       // received bytes not yet taken by ReadByte
    size_t head_ = 0;    // next byte of buffer_ to hand out
    int lastError_ = 0;
    bool outputDrained_ = true;  // the last Send completed, tcdrain included
};

}  // namespace

std::unique_ptr<SerialPort> CreateSerialPort() { return std::make_unique<TBlockSerial>(); }

}  // namespace tillwire
