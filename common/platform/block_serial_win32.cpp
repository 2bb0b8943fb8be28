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
// Behaviour at the edges, kept the same as the POSIX backend:
// - every operation sets LastError() to 0 on success or to the OS error;
//   a ReadByte that times out sets ERROR_TIMEOUT and yields 0;
// - Purge drops received input only: every Send has completed before it
//   returns, so there is never output of our own left to discard (Wine turns
//   the transmit purge into a flush that drops bytes a pty peer has not read);
// - the modem lines (DTR, RTS) are best effort when they are lowered.
#include <windows.h>

#include <string>

#include "serial_port.h"

namespace tillwire {
namespace {

// Queue sizes asked of the driver; our frames are far shorter.
constexpr DWORD kQueueSize = 4096;
// How long a write may stall (a peer that never reads) before Send gives up.
constexpr DWORD kSendStallMs = 5000;
// How long Release waits for a cancelled read to complete.
constexpr DWORD kCancelWaitMs = 1000;

// The DCB flag word, bit by bit, as the link writes it.
uint32_t PackFlags(const DCB& dcb) {
    uint32_t flags = 0;
    flags |= dcb.fBinary ? 0x0001u : 0;
    flags |= dcb.fParity ? 0x0002u : 0;
    flags |= dcb.fOutxCtsFlow ? 0x0004u : 0;
    flags |= dcb.fOutxDsrFlow ? 0x0008u : 0;
    flags |= uint32_t(dcb.fDtrControl & 3) << 4;
    flags |= dcb.fDsrSensitivity ? 0x0040u : 0;
    flags |= dcb.fTXContinueOnXoff ? 0x0080u : 0;
    flags |= dcb.fOutX ? 0x0100u : 0;
    flags |= dcb.fInX ? 0x0200u : 0;
    flags |= dcb.fErrorChar ? 0x0400u : 0;
    flags |= dcb.fNull ? 0x0800u : 0;
    flags |= uint32_t(dcb.fRtsControl & 3) << 12;
    flags |= dcb.fAbortOnError ? 0x4000u : 0;
    return flags;
}

void UnpackFlags(uint32_t flags, DCB& dcb) {
    dcb.fBinary = (flags & 0x0001u) != 0;
    dcb.fParity = (flags & 0x0002u) != 0;
    dcb.fOutxCtsFlow = (flags & 0x0004u) != 0;
    dcb.fOutxDsrFlow = (flags & 0x0008u) != 0;
    dcb.fDtrControl = (flags >> 4) & 3;
    dcb.fDsrSensitivity = (flags & 0x0040u) != 0;
    dcb.fTXContinueOnXoff = (flags & 0x0080u) != 0;
    dcb.fOutX = (flags & 0x0100u) != 0;
    dcb.fInX = (flags & 0x0200u) != 0;
    dcb.fErrorChar = (flags & 0x0400u) != 0;
    dcb.fNull = (flags & 0x0800u) != 0;
    dcb.fRtsControl = (flags >> 12) & 3;
    dcb.fAbortOnError = (flags & 0x4000u) != 0;
}

// Milliseconds on a 64-bit clock that does not wrap. GetTickCount64 would do
// this but needs Vista; GetTickCount wraps after 49.7 days, which the unsigned
// difference to the previous reading carries over. The port is used from one
// thread, and it reads the clock far more often than every 49 days.
ULONGLONG TickCount() {
    static DWORD last = GetTickCount();
    static ULONGLONG total = last;
    const DWORD now = GetTickCount();
    total += DWORD(now - last);
    last = now;
    return total;
}

void SleepUntil(ULONGLONG deadline) {
    const ULONGLONG now = TickCount();
    if (now < deadline) Sleep(DWORD(deadline - now));
}

class TBlockSerial : public SerialPort {
public:
    TBlockSerial() {
        dcb_ = DCB{};
        dcb_.DCBlength = sizeof dcb_;
    }
    ~TBlockSerial() override { Release(); }

    void Open(const std::string& name) override {
        Release();
        const std::string device = "\\\\.\\" + name;
        // Share mode 0: nobody else gets the port while we hold it.
        HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        if (port == INVALID_HANDLE_VALUE) {
            Fail();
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
        Succeed();
    }

    void ReadSettings() override {
        if (!IsOpen()) return;
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(port_, &dcb)) {
            Fail();
            return;
        }
        dcb_ = dcb;  // fields the link does not write stay as read
        settings_.BaudRate = int32_t(dcb.BaudRate);
        settings_.Flags = PackFlags(dcb);
        settings_.ByteSize = dcb.ByteSize;
        settings_.Parity = dcb.Parity;
        settings_.StopBits = dcb.StopBits;
        Succeed();
    }

    SerialLineSettings& Dcb() override { return settings_; }

    void ApplySettings() override {
        if (!IsOpen()) return;
        DCB dcb = dcb_;
        dcb.DCBlength = sizeof dcb;
        dcb.BaudRate = DWORD(settings_.BaudRate);
        UnpackFlags(settings_.Flags, dcb);
        dcb.ByteSize = settings_.ByteSize;
        dcb.Parity = settings_.Parity;
        dcb.StopBits = settings_.StopBits;
        if (!SetCommState(port_, &dcb)) {
            Fail();
            return;
        }
        dcb_ = dcb;
        Succeed();
    }

    void Purge() override {
        buffer_.clear();
        head_ = 0;
        if (!IsOpen()) return;
        if (!PurgeComm(port_, PURGE_RXCLEAR | PURGE_RXABORT)) {
            Fail();
            return;
        }
        // Wine leaves a pending read alone: a byte it has already taken is
        // input from before the purge and goes too. A byte it takes later
        // came after the purge.
        if (readPending_ && WaitForSingleObject(readEvent_, 0) == WAIT_OBJECT_0) {
            CollectByteRead();
            buffer_.clear();
            head_ = 0;
        }
        Succeed();
    }

    bool OutputIdle(int timeoutMs) override {
        if (!IsOpen()) return false;
        // Send returns only once its bytes have left: unless one broke off,
        // nothing of ours can be waiting and there is no need to ask the port.
        if (outputDrained_) {
            Succeed();
            return true;
        }
        const ULONGLONG deadline = TickCount() + ULONGLONG(timeoutMs > 0 ? timeoutMs : 0);
        for (;;) {
            COMSTAT status{};
            if (!QueueStatus(status)) return false;
            if (status.cbOutQue == 0) {
                outputDrained_ = true;
                Succeed();
                return true;
            }
            if (TickCount() >= deadline) {
                Succeed();
                return false;
            }
            // There is no "output drained" event; check again shortly.
            Sleep(2);
        }
    }

    void Send(const Bytes& bytes) override {
        if (!IsOpen()) return;
        outputDrained_ = false;
        if (bytes.empty()) {
            outputDrained_ = true;
            Succeed();
            return;
        }
        OVERLAPPED io{};
        io.hEvent = ioEvent_;
        ResetEvent(ioEvent_);
        DWORD written = 0;
        if (!WriteFile(port_, bytes.data(), DWORD(bytes.size()), &written, &io)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                Fail();
                return;
            }
            if (!FinishIo(io, kSendStallMs, written)) return;
        }
        if (written != bytes.size()) {
            lastError_ = ERROR_WRITE_FAULT;
            return;
        }
        // The write has completed only when the bytes have left the port.
        const ULONGLONG deadline = TickCount() + kSendStallMs;
        for (;;) {
            COMSTAT status{};
            if (!QueueStatus(status)) return;
            if (status.cbOutQue == 0) break;
            if (TickCount() >= deadline) {
                lastError_ = ERROR_TIMEOUT;
                return;
            }
            Sleep(1);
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
        const ULONGLONG deadline = TickCount() + ULONGLONG(timeoutMs > 0 ? timeoutMs : 0);
        for (;;) {
            if (!readPending_) {
                // Bytes already queued come in one read; otherwise one byte
                // is asked for and the read waits for it.
                COMSTAT status{};
                if (!QueueStatus(status)) return false;
                if (status.cbInQue > 0 && !ReadQueued(status.cbInQue)) return false;
                if (head_ == buffer_.size() && !StartByteRead()) {
                    // Keep the time-out's timing, like a silent line.
                    SleepUntil(deadline);
                    return false;
                }
                if (head_ < buffer_.size()) {
                    Succeed();
                    return true;
                }
            }
            const ULONGLONG now = TickCount();
            if (now >= deadline) {
                // The read stays pending: the next call waits on it again.
                Succeed();
                return false;
            }
            if (WaitForSingleObject(readEvent_, DWORD(deadline - now)) != WAIT_OBJECT_0) continue;
            if (!CollectByteRead()) {
                SleepUntil(deadline);  // the error stays in lastError_
                return false;
            }
            if (head_ < buffer_.size()) {
                Succeed();
                return true;
            }
        }
    }

    uint8_t ReadByte(int timeoutMs) override {
        if (!InputReady(timeoutMs)) {
            if (lastError_ == 0) lastError_ = ERROR_TIMEOUT;
            return 0;
        }
        const uint8_t byte = uint8_t(buffer_[head_++]);
        if (head_ == buffer_.size()) {
            buffer_.clear();
            head_ = 0;
        }
        return byte;
    }

    int LastError() const override { return int(lastError_); }

    std::string LastErrorText() const override {
        if (lastError_ == 0) return "OK";
        char text[512] = {};
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                      lastError_, 0, text, sizeof text, nullptr);
        while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                              text[length - 1] == ' ' || text[length - 1] == '.')) {
            text[--length] = '\0';
        }
        if (length == 0) return "system error " + std::to_string(lastError_);
        return std::string(text, length);
    }

    void Release() override {
        buffer_.clear();
        head_ = 0;
        if (port_ != INVALID_HANDLE_VALUE) {
            PurgeComm(port_, PURGE_RXCLEAR | PURGE_RXABORT);
            CancelByteRead();
            // A pty under Wine has no modem lines: lowering them is best effort.
            EscapeCommFunction(port_, CLRDTR);
            EscapeCommFunction(port_, CLRRTS);
            CloseHandle(port_);
            port_ = INVALID_HANDLE_VALUE;
        }
        buffer_.clear();
        head_ = 0;
        for (HANDLE* event : {&ioEvent_, &readEvent_}) {
            if (*event) CloseHandle(*event);
            *event = nullptr;
        }
        Succeed();
    }

private:
    bool IsOpen() {
        if (port_ == INVALID_HANDLE_VALUE) {
            lastError_ = ERROR_INVALID_HANDLE;
            return false;
        }
        return true;
    }

    bool QueueStatus(COMSTAT& status) {
        DWORD errors = 0;
        if (!ClearCommError(port_, &errors, &status)) {
            Fail();
            return false;
        }
        return true;
    }

    // Waits for a pending overlapped operation; cancels it after timeoutMs.
    bool FinishIo(OVERLAPPED& io, DWORD timeoutMs, DWORD& transferred) {
        if (WaitForSingleObject(io.hEvent, timeoutMs) != WAIT_OBJECT_0) {
            CancelIo(port_);
            GetOverlappedResult(port_, &io, &transferred, TRUE);
            lastError_ = ERROR_TIMEOUT;
            return false;
        }
        if (!GetOverlappedResult(port_, &io, &transferred, FALSE)) {
            Fail();
            return false;
        }
        return true;
    }

    // Moves count queued bytes into our buffer; the port's time-outs make the
    // read return at once.
    bool ReadQueued(DWORD count) {
        std::string chunk(count, '\0');
        OVERLAPPED io{};
        io.hEvent = ioEvent_;
        ResetEvent(ioEvent_);
        DWORD got = 0;
        if (!ReadFile(port_, &chunk[0], count, &got, &io)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                Fail();
                return false;
            }
            if (!FinishIo(io, kSendStallMs, got)) return false;
        }
        buffer_.append(chunk.data(), got);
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
            if (got == 1) buffer_ += readByte_;
            return true;
        }
        if (GetLastError() != ERROR_IO_PENDING) {
            Fail();
            return false;
        }
        readPending_ = true;
        return true;
    }

    // The pending read has completed: its byte, if it got one, goes into
    // our buffer. False on a port error (a cancelled read is none).
    bool CollectByteRead() {
        readPending_ = false;
        DWORD got = 0;
        if (GetOverlappedResult(port_, &readIo_, &got, FALSE)) {
            if (got == 1) buffer_ += readByte_;
            return true;
        }
        if (GetLastError() == ERROR_OPERATION_ABORTED) return true;
        Fail();
        return false;
    }

    // Ends a pending read before the port closes: the system writes into
    // readIo_ and readByte_ until it has completed.
    void CancelByteRead() {
        if (!readPending_) return;
        CancelIo(port_);
        if (WaitForSingleObject(readEvent_, kCancelWaitMs) == WAIT_OBJECT_0) CollectByteRead();
        readPending_ = false;
    }

    void Fail() { lastError_ = GetLastError(); }
    void Succeed() { lastError_ = 0; }

    HANDLE port_ = INVALID_HANDLE_VALUE;
    HANDLE ioEvent_ = nullptr;    // reads and writes
    HANDLE readEvent_ = nullptr;  // the pending one-byte read
    OVERLAPPED readIo_{};
    char readByte_ = 0;
    bool readPending_ = false;
    bool outputDrained_ = true;   // the last Send completed, drain included
    DCB dcb_;                     // as read from the port, with the link's fields
    SerialLineSettings settings_;
    Bytes buffer_;     // received bytes not yet taken by ReadByte
    size_t head_ = 0;  // next byte of buffer_ to hand out
    DWORD lastError_ = 0;
};

}  // namespace

std::unique_ptr<SerialPort> CreateSerialPort() { return std::make_unique<TBlockSerial>(); }

}  // namespace tillwire
