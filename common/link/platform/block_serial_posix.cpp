// TBlockSerial for POSIX systems: a tty (a real serial device or the slave
// side of a pseudo-terminal) in raw mode, driven without busy waiting.
//
// Behaviour at the edges, kept the same as the Windows backend (what does not
// depend on the system lives in serial_backend.h):
// - every operation sets LastError() to 0 on success or to the OS error;
//   a ReadByte that times out sets ETIMEDOUT and yields 0;
// - a send may take what its bytes need on the line plus a margin; one that
//   runs out of time breaks off, drops its unsent rest and reports ETIMEDOUT;
// - Purge drops received input, and queued output only after a send broke
//   off: every other Send has drained before it returns (and on a pty an
//   output flush would drop bytes the other side has not read yet);
// - a port that goes away (hang-up, EIO, device gone) is lost for good:
//   every later operation fails at once with the error that showed it;
// - the modem lines (DTR, RTS) are best effort: a pty has none.
//
// A port is ours alone while open: a UUCP lock file for the programs that use
// ports the traditional way (minicom and the like), flock for a second driver
// whoever runs it, TIOCEXCL for other ordinary users. An open that fails
// keeps why, for the user (OpenFailureDetail).
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/line_speed.h"
#include "platform/port_diagnosis_posix.h"
#include "platform/uucp_lock_posix.h"
#include "serial_port.h"
#include "serial_backend.h"
#include "settings.h"
#include "trace.h"

namespace tillwire {
namespace {

// How far the device's speed may be from the one asked for: what a UART
// frame tolerates between the two ends.
constexpr int32_t kSpeedTolerancePercent = 2;

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t MonotonicMs() { return MonotonicNs() / 1000000; }

void SleepUntilNs(int64_t deadlineNs) {
    if (deadlineNs <= MonotonicNs()) return;
    timespec at{time_t(deadlineNs / 1000000000), long(deadlineNs % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// A pty has no modem lines and answers their ioctls with one of these.
bool NoModemLines(int error) {
    return error == ENOTTY || error == EINVAL || error == ENOTSUP || error == EIO;
}

class TBlockSerial : public SerialBackend {
public:
    TBlockSerial() : SerialBackend(EBADF, ETIMEDOUT) {}
    ~TBlockSerial() override { Release(); }

    void Open(const std::string& name) override {
        Release();
        lost_ = false;
        detail_.clear();
        device_ = PortDevicePath(name);
        resolved_ = ResolveDevicePath(device_);
        // A device that is not there has nothing to lock: open says why.
        struct stat st {};
        if (stat(resolved_.c_str(), &st) == 0) {
            if (const int error = uucpLock_.Take(resolved_)) {
                return FailOpen(error, LockHolderLine(uucpLock_.Holder(), uucpLock_.Path()));
            }
        }
        int fd = open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            return FailOpen(error, error == EBUSY ? OpenHoldersLine(resolved_) : std::string());
        }
        // TIOCEXCL keeps ordinary users out, but root passes it; the lock keeps
        // out a second driver process whoever runs it.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno == EWOULDBLOCK ? EBUSY : errno;
            close(fd);
            std::string holder = FlockHolderLine(resolved_);
            if (holder.empty() && error == EBUSY) holder = OpenHoldersLine(resolved_);
            return FailOpen(error, holder);
        }
        if (ioctl(fd, TIOCEXCL) != 0 && !NoModemLines(errno)) {
            const int error = errno;
            close(fd);
            return FailOpen(error, std::string());
        }
        fd_ = fd;
        outputDrained_ = true;
        lineSpeed_ = 0;
#ifdef PR_SET_TIMERSLACK
        // Our sleeps wait for bytes due on the line at a known time: the
        // default 50 us of slack would come on top of every frame's end.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
        GetLineSpeed(fd_, lineSpeed_);
        Succeed();
    }

    void ReadSettings() override {
        termios tio{};
        if (!Usable()) return RefuseOperation();
        if (tcgetattr(fd_, &tio) != 0) return Fail();
        int32_t speed = 0;
        if (const int error = GetLineSpeed(fd_, speed)) return Fail(error);
        dcb_.BaudRate = speed;
        SerialFlags& flags = dcb_.Flags;
        flags = SerialFlags{};
        flags.Binary = true;  // a tty in raw mode knows no end-of-file byte
        flags.ParityCheck = (tio.c_iflag & INPCK) != 0;
        flags.OutxCtsFlow = (tio.c_cflag & CRTSCTS) != 0;
        flags.OutX = (tio.c_iflag & IXON) != 0;
        flags.InX = (tio.c_iflag & IXOFF) != 0;
        if (tio.c_cflag & CRTSCTS) flags.Rts = RtsControl::Handshake;
        int lines = 0;
        if (ioctl(fd_, TIOCMGET, &lines) == 0) {
            if (lines & TIOCM_DTR) flags.Dtr = DtrControl::Enable;
            if ((lines & TIOCM_RTS) && !(tio.c_cflag & CRTSCTS)) flags.Rts = RtsControl::Enable;
        }
        switch (tio.c_cflag & CSIZE) {
            case CS5: dcb_.ByteSize = 5; break;
            case CS6: dcb_.ByteSize = 6; break;
            case CS7: dcb_.ByteSize = 7; break;
            default: dcb_.ByteSize = 8; break;
        }
        if (!(tio.c_cflag & PARENB)) {
            dcb_.Parity = SerialParity::None;
        } else if (tio.c_cflag & CMSPAR) {
            dcb_.Parity = (tio.c_cflag & PARODD) ? SerialParity::Mark : SerialParity::Space;
        } else {
            dcb_.Parity = (tio.c_cflag & PARODD) ? SerialParity::Odd : SerialParity::Even;
        }
        dcb_.StopBits = (tio.c_cflag & CSTOPB) ? SerialStopBits::Two : SerialStopBits::One;
        Succeed();
    }

    SerialLineSettings& Dcb() override { return dcb_; }

    void ApplySettings() override {
        termios tio{};
        if (!Usable()) return RefuseOperation();
        if (tcgetattr(fd_, &tio) != 0) return Fail();
        if (dcb_.BaudRate <= 0) return Fail(EINVAL);  // no line runs at that speed
        cfmakeraw(&tio);  // keeps the speed: it is set below, any value
        tio.c_cflag |= CREAD | CLOCAL;  // receive; ignore the modem status lines
        tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
        switch (dcb_.ByteSize) {
            case 5: tio.c_cflag |= CS5; break;
            case 6: tio.c_cflag |= CS6; break;
            case 7: tio.c_cflag |= CS7; break;
            default: tio.c_cflag |= CS8; break;
        }
        switch (dcb_.Parity) {
            case SerialParity::Odd: tio.c_cflag |= PARENB | PARODD; break;
            case SerialParity::Even: tio.c_cflag |= PARENB; break;
            case SerialParity::Mark: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
            case SerialParity::Space: tio.c_cflag |= PARENB | CMSPAR; break;
            case SerialParity::None: break;
        }
        if (dcb_.StopBits != SerialStopBits::One) tio.c_cflag |= CSTOPB;
        const SerialFlags& flags = dcb_.Flags;
        tio.c_iflag &= ~(INPCK | IXON | IXOFF | IXANY);
        if (flags.ParityCheck) tio.c_iflag |= INPCK;
        if (flags.OutX) tio.c_iflag |= IXON;
        if (flags.InX) tio.c_iflag |= IXOFF;
        const bool rtsHandshake = flags.Rts == RtsControl::Handshake;
        if (flags.OutxCtsFlow || rtsHandshake) tio.c_cflag |= CRTSCTS;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (tcsetattr(fd_, TCSANOW, &tio) != 0) return Fail();
        if (const int error = SetLineSpeed(fd_, dcb_.BaudRate)) return Fail(error);
        // The device may round the speed or refuse it quietly: check what it took.
        int32_t applied = 0;
        if (const int error = GetLineSpeed(fd_, applied)) return Fail(error);
        const int64_t off = int64_t(applied) - dcb_.BaudRate;
        if ((off < 0 ? -off : off) * 100 > int64_t(dcb_.BaudRate) * kSpeedTolerancePercent) {
            return Fail(EINVAL);
        }
        lineSpeed_ = applied;
        if (!SetModemLines(flags.Dtr == DtrControl::Enable, rtsHandshake || flags.Rts == RtsControl::Enable)) {
            return;
        }
        Succeed();
    }

    void Purge() override {
        DropBuffer();
        if (!Usable()) return RefuseOperation();
        // Output of our own is queued only when a send broke off: that rest
        // would reach the ECR as the start of whatever we send next.
        if (tcflush(fd_, outputDrained_ ? TCIFLUSH : TCIOFLUSH) != 0) return Fail();
        Succeed();
    }

    void Send(const Bytes& bytes) override {
        if (!Usable()) return RefuseOperation();
        input_.ForgetTiming();  // what arrives next is the answer to something new
        outputDrained_ = false;
        const int64_t limitMs = SendTimeLimitMs(bytes.size(), lineSpeed_);
        const int64_t deadline = MonotonicMs() + limitMs;
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t written = write(fd_, bytes.data() + done, bytes.size() - done);
            if (written > 0) {
                done += size_t(written);
                continue;
            }
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && errno != EAGAIN) return Fail();
            // The output queue is full: wait until the line takes more.
            const int64_t left = deadline - MonotonicMs();
            pollfd waitFor{fd_, POLLOUT, 0};
            const int ready = left > 0 ? poll(&waitFor, 1, int(left)) : 0;
            if (ready == 0) return BreakOffSend(done, bytes.size(), limitMs);
            if (ready < 0 && errno != EINTR) return Fail();
            if (ready > 0 && (waitFor.revents & (POLLHUP | POLLERR | POLLNVAL))) return Fail(EIO);
        }
        // The write has completed only when the bytes have left the port.
        if (!DrainOutput(deadline)) {
            if (lastError_ == ETIMEDOUT) BreakOffSend(done, bytes.size(), limitMs);
            return;
        }
        Succeed();
    }

    std::string OpenFailureDetail() const override {
        if (!detail_.empty() || fd_ < 0 || lastError_ == 0) return detail_;
        // Open went well; the line settings after it did not.
        std::vector<std::string> lines = OpenFailureLines(device_, resolved_, int(lastError_));
        lines.resize(2);
        lines.push_back(lastError_ == ENOTTY ? std::string("this is no serial device")
                                             : "the device refused the line settings (" +
                                                   std::to_string(dcb_.BaudRate) + " bit/s)");
        return LinesAsText(lines);
    }

    void Release() override {
        DropBuffer();
        if (fd_ < 0) return;
        if (!lost_) {
            tcflush(fd_, outputDrained_ ? TCIFLUSH : TCIOFLUSH);
            SetModemLines(false, false);
            // The exclusive flag outlives us when another holder keeps the tty
            // open (the emulator keeps its slave side open).
            ioctl(fd_, TIOCNXCL);
        }
        close(fd_);  // also drops the flock
        fd_ = -1;
        uucpLock_.Release();
        Succeed();
    }

private:
    using SerialBackend::Fail;
    void Fail() { Fail(errno); }

    bool IsOpen() const override { return fd_ >= 0; }
    int64_t ClockNow() const override { return MonotonicNs(); }
    static int64_t DeadlineNs(const WaitBounds& bounds) { return bounds.start + bounds.limitMs * 1000000; }
    bool DrainWithin(const WaitBounds& bounds) override { return DrainOutput(bounds.start / 1000000 + bounds.limitMs); }
    std::string ErrorText(int64_t error) const override { return std::strerror(int(error)); }
    bool MeansPortLost(int64_t error) const override { return error == EIO || error == ENXIO || error == ENODEV; }

    // Open failed with error: the device is not ours, and the user learns why
    // (busyLine: who holds it, when known).
    void FailOpen(int error, const std::string& busyLine) {
        uucpLock_.Release();
        lastError_ = error;
        detail_ = LinesAsText(OpenFailureLines(device_, resolved_, error, busyLine));
    }

    // A send ran out of time: what it did not get onto the line is dropped,
    // or it would reach the ECR in front of whatever we send next.
    void BreakOffSend(size_t written, size_t total, int64_t limitMs) {
        if (TraceOn()) {
            TraceNote("send broke off after " + std::to_string(limitMs) + " ms: " + std::to_string(written) +
                      " of " + std::to_string(total) + " bytes written, output not drained");
        }
        if (tcflush(fd_, TCOFLUSH) != 0 && MeansPortLost(errno)) return Fail();
        lastError_ = ETIMEDOUT;
    }

    // Waits until the tty has passed all output on; false with ETIMEDOUT when
    // deadlineMs comes first. tcdrain would have no bound: a wedged adapter
    // would stop the run for ever. The kernel has no "drained" event, so the
    // queue is asked again after the time its bytes need on the line.
    bool DrainOutput(int64_t deadlineMs) {
        for (;;) {
            int pending = 0;
            if (ioctl(fd_, TIOCOUTQ, &pending) != 0) return Fail(), false;
            if (pending <= 0) {
                outputDrained_ = true;
                Succeed();
                return true;
            }
            const int64_t left = deadlineMs - MonotonicMs();
            if (left <= 0) {
                lastError_ = ETIMEDOUT;
                return false;
            }
            const int64_t pause = std::min<int64_t>(std::max<int64_t>(LineTimeMs(size_t(pending), lineSpeed_), 1), left);
            SleepUntilNs(MonotonicNs() + pause * 1000000);
        }
    }

    // Waits for input until the bounds' end; true once bytes are in input_.
    bool WaitForInput(const WaitBounds& bounds) override {
        const int64_t deadlineNs = DeadlineNs(bounds);
        for (;;) {
            // poll first: with bytes waiting it returns at once, so a byte
            // costs one poll and one read.
            const int64_t leftNs = deadlineNs - MonotonicNs();
            pollfd waitFor{fd_, POLLIN, 0};
            const int ready = poll(&waitFor, 1, leftNs > 0 ? int((leftNs + 999999) / 1000000) : 0);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return Fail(), false;
            }
            if (ready == 0) {
                Succeed();
                return false;
            }
            const size_t before = input_.Waiting();
            if ((waitFor.revents & POLLIN) && ReadAvailable()) {
                // We were waiting when the bytes came: the last of them has
                // only just arrived.
                input_.Arrived(MonotonicNs());
                input_.JudgePace(before);
                Succeed();
                return true;
            }
            if (lost_) return false;
            if (waitFor.revents & (POLLHUP | POLLERR | POLLNVAL)) return Fail(EIO), false;
        }
    }

    // Sleeps until the line can have carried the bytes still needed (never
    // past the bounds' end) and takes what came in one read.
    bool WaitForLine(size_t needed, const WaitBounds& bounds) override {
        const int64_t dueNs = input_.DueNs(needed, lineSpeed_);
        if (dueNs == 0) return false;
        SleepUntilNs(std::min(dueNs, DeadlineNs(bounds)));
        if (ReadAvailable()) return true;
        input_.ForgetTiming();  // timing lost: find it again
        return false;
    }

    // Moves what the tty holds into our buffer; true when it got bytes. In raw
    // mode an empty queue reads as 0 bytes or EAGAIN; an error that means the
    // device is gone marks the port lost.
    bool ReadAvailable() {
        char chunk[4096];
        bool got = false;
        for (;;) {
            const ssize_t count = read(fd_, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR) continue;
            if (count > 0) {
                input_.Append(chunk, size_t(count));
                got = true;
                if (size_t(count) == sizeof chunk) continue;  // there may be more
            } else if (count < 0 && errno != EAGAIN && !got) {
                Fail();
            }
            return got;
        }
    }

    // The one place that knows a pty has no modem lines.
    bool SetModemLines(bool dtr, bool rts) {
        int dtrBit = TIOCM_DTR;
        int rtsBit = TIOCM_RTS;
        if (ioctl(fd_, dtr ? TIOCMBIS : TIOCMBIC, &dtrBit) != 0 && !NoModemLines(errno)) return Fail(), false;
        if (ioctl(fd_, rts ? TIOCMBIS : TIOCMBIC, &rtsBit) != 0 && !NoModemLines(errno)) return Fail(), false;
        return true;
    }

    int fd_ = -1;
    UucpLock uucpLock_;
    std::string device_;         // what the port name maps to
    std::string resolved_;       // device_ with its symbolic links followed
    std::string detail_;         // why the last Open failed, a line a fact
    SerialLineSettings dcb_;
    int32_t lineSpeed_ = 0;      // bits per second the device runs at
};

}  // namespace

std::unique_ptr<SerialPort> CreateSerialPort() { return std::make_unique<TBlockSerial>(); }

}  // namespace tillwire
