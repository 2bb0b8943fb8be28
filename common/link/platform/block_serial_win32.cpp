// TBlockSerial for Windows: a COM port opened for overlapped I/O, so that every
// wait has a time-out of our own instead of the port's total time-outs (Wine
// has been seen returning a read only when the whole time-out had passed).
//
// Waiting for input: one overlapped read of a single byte stays pending, and
// InputReady waits on its event with its own time-out. Measured under Wine 8
// on a pty: a pending read costs no CPU and completes about 1-2 ms after its
// byte is sent, CancelIo ends it at once. WaitCommEvent(EV_RXCHAR) is no use
// there: it ends after about 10 ms with ERROR_OPERATION_ABORTED and no event,
// and re-arming it burnt most of a core.
//
// Behaviour at the edges, kept the same as the POSIX backend (what does not
// depend on the system lives in serial_backend.h):
// - every operation sets LastError() to 0 on success or to the OS error;
//   a ReadByte that times out sets ERROR_TIMEOUT and yields 0;
// - a send may take what its bytes need on the line plus a margin; one that
//   runs out of time breaks off, drops its unsent rest and reports
//   ERROR_TIMEOUT;
// - Purge drops received input, and queued output only after a send broke
//   off: every other Send has completed before it returns (and Wine turns the
//   transmit purge into a flush that drops bytes a pty peer has not read);
// - a port that goes away (adapter unplugged) is lost for good: every later
//   operation fails at once with the error that showed it;
// - the modem lines (DTR, RTS) are best effort when they are lowered.
//
// Times come from GetTickCount, compared as unsigned differences so that its
// wrap after 49.7 days does no harm; pacing reads uses the performance counter.
#include <windows.h>

#include <string>

#include "platform/win32_error.h"
#include "serial_port.h"
#include "serial_backend.h"
#include "trace.h"

namespace tillwire {
namespace {

// Queue sizes asked of the driver; our frames are far shorter.
constexpr DWORD kQueueSize = 4096;

// Milliseconds since the tick count `since`, right across the counter's wrap.
DWORD MsSince(DWORD since) { return GetTickCount() - since; }

// Milliseconds left of `limit` counted from `since`; 0 once it has passed.
DWORD MsLeft(DWORD since, DWORD limit) {
    const DWORD spent = MsSince(since);
    return spent >= limit ? 0 : limit - spent;
}

DWORD ClampMs(int64_t ms) { return ms <= 0 ? 0 : ms >= 0x7FFFFFFF ? 0x7FFFFFFF : DWORD(ms); }

int64_t NowNs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    const int64_t f = frequency.QuadPart;
    return count.QuadPart / f * 1000000000 + count.QuadPart % f * 1000000000 / f;
}

// Errors that say the device itself is gone (an unplugged USB adapter), not
// that one call went wrong.
bool MeansDeviceGone(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
        case ERROR_NOT_READY:
            return true;
        default:
            return false;
    }
}

SerialFlags FlagsOf(const DCB& dcb) {
    SerialFlags flags;
    flags.Binary = dcb.fBinary != 0;
    flags.ParityCheck = dcb.fParity != 0;
    flags.OutxCtsFlow = dcb.fOutxCtsFlow != 0;
    flags.OutxDsrFlow = dcb.fOutxDsrFlow != 0;
    flags.Dtr = dcb.fDtrControl == DTR_CONTROL_ENABLE      ? DtrControl::Enable
                : dcb.fDtrControl == DTR_CONTROL_HANDSHAKE ? DtrControl::Handshake
                                                           : DtrControl::Disable;
    flags.DsrSensitivity = dcb.fDsrSensitivity != 0;
    flags.TxContinueOnXoff = dcb.fTXContinueOnXoff != 0;
    flags.OutX = dcb.fOutX != 0;
    flags.InX = dcb.fInX != 0;
    flags.ErrorChar = dcb.fErrorChar != 0;
    flags.Null = dcb.fNull != 0;
    flags.Rts = dcb.fRtsControl == RTS_CONTROL_ENABLE      ? RtsControl::Enable
                : dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ? RtsControl::Handshake
                : dcb.fRtsControl == RTS_CONTROL_TOGGLE    ? RtsControl::Toggle
                                                           : RtsControl::Disable;
    flags.AbortOnError = dcb.fAbortOnError != 0;
    return flags;
}

void PutFlags(const SerialFlags& flags, DCB& dcb) {
    dcb.fBinary = flags.Binary;
    dcb.fParity = flags.ParityCheck;
    dcb.fOutxCtsFlow = flags.OutxCtsFlow;
    dcb.fOutxDsrFlow = flags.OutxDsrFlow;
    switch (flags.Dtr) {
        case DtrControl::Disable: dcb.fDtrControl = DTR_CONTROL_DISABLE; break;
        case DtrControl::Enable: dcb.fDtrControl = DTR_CONTROL_ENABLE; break;
        case DtrControl::Handshake: dcb.fDtrControl = DTR_CONTROL_HANDSHAKE; break;
    }
    dcb.fDsrSensitivity = flags.DsrSensitivity;
    dcb.fTXContinueOnXoff = flags.TxContinueOnXoff;
    dcb.fOutX = flags.OutX;
    dcb.fInX = flags.InX;
    dcb.fErrorChar = flags.ErrorChar;
    dcb.fNull = flags.Null;
    switch (flags.Rts) {
        case RtsControl::Disable: dcb.fRtsControl = RTS_CONTROL_DISABLE; break;
        case RtsControl::Enable: dcb.fRtsControl = RTS_CONTROL_ENABLE; break;
        case RtsControl::Handshake: dcb.fRtsControl = RTS_CONTROL_HANDSHAKE; break;
        case RtsControl::Toggle: dcb.fRtsControl = RTS_CONTROL_TOGGLE; break;
    }
    dcb.fAbortOnError = flags.AbortOnError;
}

SerialParity ParityOf(BYTE parity) {
    switch (parity) {
        case ODDPARITY: return SerialParity::Odd;
        case EVENPARITY: return SerialParity::Even;
        case MARKPARITY: return SerialParity::Mark;
        case SPACEPARITY: return SerialParity::Space;
        default: return SerialParity::None;
    }
}

BYTE DcbParity(SerialParity parity) {
    switch (parity) {
        case SerialParity::Odd: return ODDPARITY;
        case SerialParity::Even: return EVENPARITY;
        case SerialParity::Mark: return MARKPARITY;
        case SerialParity::Space: return SPACEPARITY;
        case SerialParity::None: break;
    }
    return NOPARITY;
}

SerialStopBits StopBitsOf(BYTE stopBits) {
    return stopBits == TWOSTOPBITS ? SerialStopBits::Two
           : stopBits == ONE5STOPBITS ? SerialStopBits::OneAndHalf
                                      : SerialStopBits::One;
}

BYTE DcbStopBits(SerialStopBits stopBits) {
    switch (stopBits) {
        case SerialStopBits::Two: return TWOSTOPBITS;
        case SerialStopBits::OneAndHalf: return ONE5STOPBITS;
        case SerialStopBits::One: break;
    }
    return ONESTOPBIT;
}

// Whether Sleep keeps to a millisecond. Pacing reads by the line's time is
// worth it only then: with the default 15.6 ms clock of a real Windows a
// short sleep would cost more time than the wake-ups it saves.
bool SleepIsFine() {
    const int64_t start = NowNs();
    Sleep(1);
    return NowNs() - start < 4000000;
}

class TBlockSerial : public SerialBackend {
public:
    TBlockSerial() : SerialBackend(ERROR_INVALID_HANDLE, ERROR_TIMEOUT) {
        dcb_ = DCB{};
        dcb_.DCBlength = sizeof dcb_;
    }
    ~TBlockSerial() override { Release(); }

    void Open(const std::string& name) override {
        Release();
        lost_ = false;
        const std::string device = "\\\\.\\" + name;
        // Share mode 0: nobody else gets the port while we hold it.
        HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        if (port == INVALID_HANDLE_VALUE) {
            lastError_ = GetLastError();
            return;
        }
        port_ = port;
        // All time-outs zero: a read waits until it has all its bytes. We ask
        // only for bytes ClearCommError reported, or for one byte in a read
        // that InputReady waits on with its own time-out.
        COMMTIMEOUTS timeouts{};
        ioEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        readEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!ioEvent_ || !readEvent_ || !SetupComm(port_, kQueueSize, kQueueSize) ||
            !SetCommTimeouts(port_, &timeouts)) {
            const DWORD error = GetLastError();
            Release();
            lastError_ = error;
            return;
        }
        outputDrained_ = true;
        lineSpeed_ = 0;
        fineSleep_ = SleepIsFine();
        Succeed();
    }

    void ReadSettings() override {
        if (!Usable()) return RefuseOperation();
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(port_, &dcb)) return Fail();
        dcb_ = dcb;  // fields the link does not write stay as read
        settings_.BaudRate = int32_t(dcb.BaudRate);
        settings_.Flags = FlagsOf(dcb);
        settings_.ByteSize = dcb.ByteSize;
        settings_.Parity = ParityOf(dcb.Parity);
        settings_.StopBits = StopBitsOf(dcb.StopBits);
        lineSpeed_ = settings_.BaudRate;
        Succeed();
    }

    SerialLineSettings& Dcb() override { return settings_; }

    void ApplySettings() override {
        if (!Usable()) return RefuseOperation();
        if (settings_.BaudRate <= 0) return Fail(ERROR_INVALID_PARAMETER);  // no line runs at that speed
        DCB dcb = dcb_;
        dcb.DCBlength = sizeof dcb;
        dcb.BaudRate = DWORD(settings_.BaudRate);
        PutFlags(settings_.Flags, dcb);
        dcb.ByteSize = settings_.ByteSize;
        dcb.Parity = DcbParity(settings_.Parity);
        dcb.StopBits = DcbStopBits(settings_.StopBits);
        if (!SetCommState(port_, &dcb)) return Fail();
        dcb_ = dcb;
        lineSpeed_ = settings_.BaudRate;
        Succeed();
    }

    void Purge() override {
        DropBuffer();
        if (!Usable()) return RefuseOperation();
        // Output of our own is queued only when a send broke off: that rest
        // would reach the ECR as the start of whatever we send next.
        DWORD what = PURGE_RXCLEAR | PURGE_RXABORT;
        if (!outputDrained_) what |= PURGE_TXCLEAR | PURGE_TXABORT;
        if (!PurgeComm(port_, what)) return Fail();
        // Wine leaves a pending read alone: a byte it has already taken is
        // input from before the purge and goes too. A byte it takes later
        // came after the purge.
        if (readPending_ && WaitForSingleObject(readEvent_, 0) == WAIT_OBJECT_0) {
            if (!CollectByteRead()) return;
            DropBuffer();
        }
        Succeed();
    }

    void Send(const Bytes& bytes) override {
        if (!Usable()) return RefuseOperation();
        input_.ForgetTiming();  // what arrives next is the answer to something new
        outputDrained_ = false;
        if (bytes.empty()) {
            outputDrained_ = true;
            return Succeed();
        }
        const DWORD start = GetTickCount();
        const DWORD limit = ClampMs(SendTimeLimitMs(bytes.size(), lineSpeed_));
        OVERLAPPED io{};
        io.hEvent = ioEvent_;
        ResetEvent(ioEvent_);
        DWORD written = 0;
        if (!WriteFile(port_, bytes.data(), DWORD(bytes.size()), &written, &io)) {
            if (GetLastError() != ERROR_IO_PENDING) return Fail();
            if (!FinishIo(io, limit, written)) {
                if (lastError_ == ERROR_TIMEOUT) BreakOffSend(written, bytes.size(), limit);
                return;
            }
        }
        if (written != bytes.size()) return Fail(ERROR_WRITE_FAULT);
        // The write has completed only when the bytes have left the port.
        if (!DrainOutput(start, limit)) {
            if (lastError_ == ERROR_TIMEOUT) BreakOffSend(written, bytes.size(), limit);
            return;
        }
        Succeed();
    }

    void Release() override {
        DropBuffer();
        if (port_ != INVALID_HANDLE_VALUE) {
            if (!lost_) {
                DWORD what = PURGE_RXCLEAR | PURGE_RXABORT;
                if (!outputDrained_) what |= PURGE_TXCLEAR | PURGE_TXABORT;
                PurgeComm(port_, what);
            }
            // Before the port closes: the system may still write into the
            // pending read's buffer.
            CancelByteRead();
            if (!lost_) {
                // A pty under Wine has no modem lines: lowering them is best effort.
                EscapeCommFunction(port_, CLRDTR);
                EscapeCommFunction(port_, CLRRTS);
            }
            CloseHandle(port_);
            port_ = INVALID_HANDLE_VALUE;
        }
        DropBuffer();
        for (HANDLE* event : {&ioEvent_, &readEvent_}) {
            if (*event) CloseHandle(*event);
            *event = nullptr;
        }
        Succeed();
    }

private:
    // Waits count from a tick count.
    int64_t ClockNow() const override { return GetTickCount(); }

    bool IsOpen() const override { return port_ != INVALID_HANDLE_VALUE; }
    bool DrainWithin(const WaitBounds& bounds) override {
        return DrainOutput(DWORD(bounds.start), ClampMs(bounds.limitMs));
    }
    std::string ErrorText(int64_t error) const override { return Win32ErrorText(DWORD(error)); }
    bool MeansPortLost(int64_t error) const override { return MeansDeviceGone(DWORD(error)); }

    using SerialBackend::Fail;
    void Fail() { Fail(GetLastError()); }

    // A send ran out of time: what it did not get onto the line is dropped,
    // or it would reach the ECR in front of whatever we send next.
    void BreakOffSend(DWORD written, size_t total, DWORD limitMs) {
        if (TraceOn()) {
            TraceNote("send broke off after " + std::to_string(limitMs) + " ms: " + std::to_string(written) +
                      " of " + std::to_string(total) + " bytes written, output not drained");
        }
        PurgeComm(port_, PURGE_TXCLEAR | PURGE_TXABORT);
        lastError_ = ERROR_TIMEOUT;
    }

    bool QueueStatus(COMSTAT& status) {
        DWORD errors = 0;
        if (!ClearCommError(port_, &errors, &status)) return Fail(), false;
        return true;
    }

    // Waits until the port has passed all output on, at most limit ms from
    // the tick count start; false with ERROR_TIMEOUT when the time runs out.
    // There is no "output drained" event: the queue is asked again after the
    // time its bytes need on the line.
    bool DrainOutput(DWORD start, DWORD limit) {
        for (;;) {
            COMSTAT status{};
            if (!QueueStatus(status)) return false;
            if (status.cbOutQue == 0) {
                outputDrained_ = true;
                Succeed();
                return true;
            }
            const DWORD left = MsLeft(start, limit);
            if (left == 0) {
                lastError_ = ERROR_TIMEOUT;
                return false;
            }
            DWORD pause = ClampMs(LineTimeMs(status.cbOutQue, lineSpeed_));
            if (pause < 1) pause = 1;
            Sleep(pause < left ? pause : left);
        }
    }

    // Waits for a pending overlapped operation; cancels it after limit ms.
    // A cancelled operation is waited for until the system has let go of the
    // buffer and the OVERLAPPED.
    bool FinishIo(OVERLAPPED& io, DWORD limit, DWORD& transferred) {
        if (WaitForSingleObject(io.hEvent, limit) != WAIT_OBJECT_0) {
            CancelIo(port_);
            GetOverlappedResult(port_, &io, &transferred, TRUE);
            lastError_ = ERROR_TIMEOUT;
            return false;
        }
        if (!GetOverlappedResult(port_, &io, &transferred, FALSE)) return Fail(), false;
        return true;
    }

    // Waits for input, at most the bounds' limit from their tick count; true
    // once bytes are in input_.
    bool WaitForInput(const WaitBounds& bounds) override {
        const DWORD start = DWORD(bounds.start);
        const DWORD limit = ClampMs(bounds.limitMs);
        for (;;) {
            if (!readPending_) {
                // Bytes already queued come in one read; otherwise one byte
                // is asked for and the read waits for it.
                if (!ReadQueuedBytes()) return false;
                if (input_.Empty() && !StartByteRead()) return false;
                if (!input_.Empty()) {
                    Succeed();
                    return true;
                }
            }
            const DWORD left = MsLeft(start, limit);
            if (left == 0) {
                // The read stays pending: the next call waits on it again.
                Succeed();
                return false;
            }
            if (WaitForSingleObject(readEvent_, left) != WAIT_OBJECT_0) continue;
            const size_t before = input_.Waiting();
            if (!CollectByteRead()) return false;
            if (!input_.Empty()) {
                // We were waiting when the byte came: it has only just arrived.
                input_.Arrived(NowNs());
                if (!ReadQueuedBytes()) return false;
                input_.JudgePace(before);
                Succeed();
                return true;
            }
        }
    }

    // Sleeps until the line can have carried the bytes still needed (never
    // past the time-out) and takes what came in one read.
    bool WaitForLine(size_t needed, const WaitBounds& bounds) override {
        const DWORD start = DWORD(bounds.start);
        const DWORD limit = ClampMs(bounds.limitMs);
        if (!fineSleep_ || readPending_) return false;
        const int64_t dueNs = input_.DueNs(needed, lineSpeed_);
        if (dueNs == 0) return false;
        const int64_t waitNs = dueNs - NowNs();
        if (waitNs > 0) {
            const DWORD wait = ClampMs((waitNs + 999999) / 1000000);
            const DWORD left = MsLeft(start, limit);
            Sleep(wait < left ? wait : left);
        }
        const size_t before = input_.Waiting();
        if (!ReadQueuedBytes()) return false;
        if (input_.Waiting() > before) return true;
        input_.ForgetTiming();  // timing lost: find it again
        return false;
    }

    // Moves the bytes the port has queued into our buffer; false on a port
    // error. The port's time-outs make the read return at once.
    bool ReadQueuedBytes() {
        COMSTAT status{};
        if (!QueueStatus(status)) return false;
        if (status.cbInQue == 0) return true;
        std::string chunk(status.cbInQue, '\0');
        OVERLAPPED io{};
        io.hEvent = ioEvent_;
        ResetEvent(ioEvent_);
        DWORD got = 0;
        if (!ReadFile(port_, &chunk[0], status.cbInQue, &got, &io)) {
            if (GetLastError() != ERROR_IO_PENDING) return Fail(), false;
            if (!FinishIo(io, ClampMs(SendTimeLimitMs(status.cbInQue, lineSpeed_)), got)) {
                input_.Append(chunk.data(), got);  // what came before the cancel is input all the same
                return false;
            }
        }
        input_.Append(chunk.data(), got);
        return true;
    }

    // Asks for one byte; the read completes when it arrives (or at once when
    // one is there) and CollectByteRead takes it.
    bool StartByteRead() {
        readIo_ = OVERLAPPED{};
        readIo_.hEvent = readEvent_;
        ResetEvent(readEvent_);
        DWORD got = 0;
        if (ReadFile(port_, &readByte_, 1, &got, &readIo_)) {
            if (got == 1) input_.Append(readByte_);
            return true;
        }
        if (GetLastError() != ERROR_IO_PENDING) return Fail(), false;
        readPending_ = true;
        return true;
    }

    // The pending read has completed: its byte, if it got one, goes into our
    // buffer. False on a port error. A read ended by our own purge is none;
    // one that ended because the device went away shows when the port is
    // asked how it is.
    bool CollectByteRead() {
        readPending_ = false;
        DWORD got = 0;
        if (GetOverlappedResult(port_, &readIo_, &got, FALSE)) {
            if (got == 1) input_.Append(readByte_);
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_OPERATION_ABORTED) return Fail(error), false;
        COMSTAT status{};
        return QueueStatus(status);
    }

    // Ends a pending read before the port closes, and waits until the system
    // has let go of readIo_ and readByte_.
    void CancelByteRead() {
        if (!readPending_) return;
        CancelIo(port_);
        DWORD got = 0;
        GetOverlappedResult(port_, &readIo_, &got, TRUE);
        readPending_ = false;
    }

    HANDLE port_ = INVALID_HANDLE_VALUE;
    HANDLE ioEvent_ = nullptr;    // reads and writes
    HANDLE readEvent_ = nullptr;  // the pending one-byte read
    OVERLAPPED readIo_{};
    char readByte_ = 0;
    bool readPending_ = false;
    DCB dcb_;                     // as read from the port, with the link's fields
    SerialLineSettings settings_;
    int32_t lineSpeed_ = 0;       // bits per second the port runs at
    bool fineSleep_ = false;      // Sleep keeps to a millisecond here
};

}  // namespace

std::unique_ptr<SerialPort> CreateSerialPort() { return std::make_unique<TBlockSerial>(); }

}  // namespace tillwire
