#pragma once
// The serial component the link talks through. TBlockSerial is the platform's
// implementation (platform/block_serial_posix.cpp or block_serial_win32.cpp);
// unit tests drive the link through a fake. Nothing here includes a platform
// header, so protocol code stays portable.
#include <cstdint>
#include <memory>
#include <string>

#include "bytes.h"

namespace tillwire {

// The fields of the port's device-control block that the link writes. Other
// fields (stop bits among them) stay as ReadSettings found them.
struct SerialLineSettings {
    int32_t BaudRate = 0;
    uint32_t Flags = 0;     // DCB flag word: bit 0 fBinary, bits 4-5 fDtrControl, ...
    uint8_t ByteSize = 8;
    uint8_t Parity = 0;     // 0 none
    uint8_t StopBits = 0;   // 0 one stop bit, 2 two (kept as read)
};

constexpr uint32_t kDcbBinary = 0x0001;
constexpr uint32_t kDcbDtrControlEnable = 0x0010;

// What the link knows of the line beyond the port itself: answers the ECR
// still owes us, and how late this ECR answers. An answer that arrives while
// earlier selects are still unanswered may belong to any of them, so it
// cannot stand for the ECR's status now.
struct LineState {
    int answersOwed = 0;      // selects sent whose answers have not been read
    bool unsettled = false;   // the rest of a broken answer may still arrive
    int answerDelayMs = 0;    // longest select-to-answer delay seen on this line
};

class SerialPort {
public:
    virtual ~SerialPort() = default;
    LineState Line;  // kept by the exchanges; the port itself never looks at it
    // SerialOpen: exclusive read/write; LastError() == 0 exactly when open.
    virtual void Open(const std::string& name) = 0;
    // SerialReadSettings: loads the port's current line settings into Dcb().
    virtual void ReadSettings() = 0;
    virtual SerialLineSettings& Dcb() = 0;
    // SerialApplySettings: LastError() == 0 exactly when the port took Dcb().
    virtual void ApplySettings() = 0;
    // SerialPurge: drops unsent output and untaken input, our own buffer too.
    virtual void Purge() = 0;
    // SerialOutputIdle: true when no earlier output is still waiting.
    virtual bool OutputIdle(int timeoutMs) = 0;
    // SerialSend: returns when the write has completed (drained to the line).
    virtual void Send(const Bytes& bytes) = 0;
    // SerialInputReady: true when bytes wait or one arrives within timeoutMs.
    virtual bool InputReady(int timeoutMs) = 0;
    // SerialReadByte: the next byte, or 0 after timeoutMs without one.
    virtual uint8_t ReadByte(int timeoutMs) = 0;
    // SerialLastError: 0 success, otherwise the OS error code.
    virtual int LastError() const = 0;
    virtual std::string LastErrorText() const = 0;
    // SerialRelease: drops pending I/O, lowers RTS and DTR, closes the port.
    virtual void Release() = 0;
};

// SerialCreate: a closed TBlockSerial of this platform.
std::unique_ptr<SerialPort> CreateSerialPort();

}  // namespace tillwire
