// TBlockSerial for Windows: a COM port opened for overlapped I/O, so that every
// wait has a time-out of our own instead of the port's total time-outs (Wine
// has been seen returning a read only when the whole time-out had passed).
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
// How long Release waits for a cancelled character wait to complete.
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

void SleepUntil(ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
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
        // Reads return at once with what is queued; we only read what
        // ClearCommError reported, and do our own waiting.
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        ioEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        waitEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!ioEvent_ || !waitEvent_ || !SetupComm(port_, kQueueSize, kQueueSize) ||
            !SetCommTimeouts(port_, &timeouts) || !SetCommMask(port_, EV_RXCHAR)) {
            const DWORD error = GetLastError();
            Release();
            lastError_ = error;
            return;
        }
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
        Succeed();
    }

    bool OutputIdle(int timeoutMs) override {
        if (!IsOpen()) return false;
        const ULONGLONG deadline = GetTickCount64() + ULONGLONG(timeoutMs > 0 ? timeoutMs : 0);
        for (;;) {
            COMSTAT status{};
            if (!QueueStatus(status)) return false;
            if (status.cbOutQue == 0) {
                Succeed();
                return true;
            }
            if (GetTickCount64() >= deadline) {
                Succeed();
                return false;
            }
            // There is no "output drained" event; check again shortly.
            Sleep(2);
        }
    }

    void Send(const Bytes& bytes) override {
        if (!IsOpen()) return;
        if (bytes.empty()) {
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
        const ULONGLONG deadline = GetTickCount64() + kSendStallMs;
        for (;;) {
            COMSTAT status{};
            if (!QueueStatus(status)) return;
            if (status.cbOutQue == 0) break;
            if (GetTickCount64() >= deadline) {
                lastError_ = ERROR_TIMEOUT;
                return;
            }
            Sleep(1);
        }
        Succeed();
    }

    bool InputReady(int timeoutMs) override {
        if (head_ < buffer_.size()) {
            Succeed();
            return true;
        }
        if (!IsOpen()) return false;
        const ULONGLONG deadline = GetTickCount64() + ULONGLONG(timeoutMs > 0 ? timeoutMs : 0);
        for (;;) {
            COMSTAT status{};
            if (!QueueStatus(status)) return false;
            if (status.cbInQue > 0) {
                if (!ReadQueued(status.cbInQue)) return false;
                if (head_ < buffer_.size()) {
                    Succeed();
                    return true;
                }
            }
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                Succeed();
                return false;
            }
            if (!waitPending_) {
                // Look at the queue once more after the wait has begun: a byte
                // that came in just before it raises no event.
                if (!StartCharacterWait()) {
                    // Keep the time-out's timing, like a silent line.
                    const DWORD error = lastError_;
                    SleepUntil(deadline);
                    lastError_ = error;
                    return false;
                }
                continue;
            }
            if (WaitForSingleObject(waitEvent_, DWORD(deadline - now)) == WAIT_OBJECT_0) FinishCharacterWait();
            // On a time-out the wait stays pending for the next call: Wine
            // does not cancel a comm event wait at once, and refuses a second
            // one while the first is still pending.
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
            CancelCharacterWait();
            // A pty under Wine has no modem lines: lowering them is best effort.
            EscapeCommFunction(port_, CLRDTR);
            EscapeCommFunction(port_, CLRRTS);
            CloseHandle(port_);
            port_ = INVALID_HANDLE_VALUE;
        }
        for (HANDLE* event : {&ioEvent_, &waitEvent_}) {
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

    // Begins an overlapped wait for a received character; it completes when
    // one arrives and is collected by FinishCharacterWait.
    bool StartCharacterWait() {
        waitIo_ = OVERLAPPED{};
        waitIo_.hEvent = waitEvent_;
        ResetEvent(waitEvent_);
        if (WaitCommEvent(port_, &waitMask_, &waitIo_)) return true;  // already happened
        if (GetLastError() != ERROR_IO_PENDING) {
            Fail();
            return false;
        }
        waitPending_ = true;
        return true;
    }

    void FinishCharacterWait() {
        DWORD ignored = 0;
        GetOverlappedResult(port_, &waitIo_, &ignored, FALSE);
        waitPending_ = false;
    }

    // Ends a pending wait before the port closes: the system writes into
    // waitIo_ and waitMask_ until it has completed.
    void CancelCharacterWait() {
        if (!waitPending_) return;
        CancelIo(port_);
        if (WaitForSingleObject(waitEvent_, kCancelWaitMs) == WAIT_OBJECT_0) FinishCharacterWait();
        waitPending_ = false;
    }

    void Fail() { lastError_ = GetLastError(); }
    void Succeed() { lastError_ = 0; }

    HANDLE port_ = INVALID_HANDLE_VALUE;
    HANDLE ioEvent_ = nullptr;    // reads and writes
    HANDLE waitEvent_ = nullptr;  // WaitCommEvent
    OVERLAPPED waitIo_{};         // the pending character wait, if any
    DWORD waitMask_ = 0;
    bool waitPending_ = false;
    DCB dcb_;                     // as read from the port, with the link's fields
    SerialLineSettings settings_;
    Bytes buffer_;     // received bytes not yet taken by ReadByte
    size_t head_ = 0;  // next byte of buffer_ to hand out
    DWORD lastError_ = 0;
};

}  // namespace

std::unique_ptr<SerialPort> CreateSerialPort() { return std::make_unique<TBlockSerial>(); }

}  // namespace tillwire
