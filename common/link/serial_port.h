#pragma once
// The serial component the link talks through. TBlockSerial is the platform's
// implementation (platform/block_serial_posix.cpp or block_serial_win32.cpp);
// unit tests drive the link through a fake. Nothing here includes a platform
// header, so protocol code stays portable.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bytes.h"

namespace tillwire {

// How the port drives its DTR and RTS lines.
enum class DtrControl : uint8_t { Disable, Enable, Handshake };
enum class RtsControl : uint8_t { Disable, Enable, Handshake, Toggle };
enum class SerialParity : uint8_t { None, Odd, Even, Mark, Space };
enum class SerialStopBits : uint8_t { One, OneAndHalf, Two };

// The switches of the port's device-control block, by name. A default
// SerialFlags has every switch off.
struct SerialFlags {
    bool Binary = false;            // no end-of-file byte: every byte is data
    bool ParityCheck = false;       // received bytes are checked for parity
    bool OutxCtsFlow = false;       // output waits for CTS
    bool OutxDsrFlow = false;       // output waits for DSR
    DtrControl Dtr = DtrControl::Disable;
    bool DsrSensitivity = false;    // input ignored while DSR is low
    bool TxContinueOnXoff = false;
    bool OutX = false;              // XON/XOFF flow control of our output
    bool InX = false;               // XON/XOFF flow control of our input
    bool ErrorChar = false;         // bytes with parity errors replaced
    bool Null = false;              // received null bytes discarded
    RtsControl Rts = RtsControl::Disable;
    bool AbortOnError = false;      // I/O stops after an error until it is cleared
};

bool operator==(const SerialFlags& a, const SerialFlags& b);
inline bool operator!=(const SerialFlags& a, const SerialFlags& b) { return !(a == b); }

// The line settings the link writes. Fields it does not write (the stop bits
// among them) stay as ReadSettings found them.
struct SerialLineSettings {
    int32_t BaudRate = 0;  // bits per second
    SerialFlags Flags;
    uint8_t ByteSize = 8;  // data bits
    SerialParity Parity = SerialParity::None;
    SerialStopBits StopBits = SerialStopBits::One;
};

// The time `byteCount` bytes need on a line of `bitsPerSecond` (start bit,
// eight data bits, stop bit: 10 bits a byte), in milliseconds, rounded up.
// A speed of 0 or less counts as 1 bit/s: a bound, never a division by zero.
int64_t LineTimeMs(size_t byteCount, int32_t bitsPerSecond);

// How long one send of `byteCount` bytes may take before it counts as stalled:
// what its bytes need on the line, plus a margin for the adapter and the
// system (USB adapters hand bytes on in latency-timer steps).
int64_t SendTimeLimitMs(size_t byteCount, int32_t bitsPerSecond);

// What the link knows of the line beyond the port itself: answers the ECR
// still owes, and what may be on the line from before this run. The ECR
// answers each select once, in order, with no sequence number: an answer
// that arrives while earlier selects are still unanswered belongs to the
// earliest of them, so it cannot stand for the ECR's status now.
struct LineState {
    // Selects sent whose answers have not been read. Never less than the
    // answers still to come (an answer only pays one off when it is read
    // whole and valid); more when some were lost or spoilt.
    int answersOwed = 0;
    bool unsettled = false;   // the rest of a broken answer may still arrive
    // Some of the owed answers may never come (a select step ended without an
    // answer): they cannot be counted away, only waited out.
    bool answersMayBeLost = false;
    // Answers owed to selects sent before this run took the port. Known: a
    // count, all come by quietFromMs (LinkClockMs). Unknown (no trustworthy
    // record of the line): of any number, sent up to the moment the port opened.
    bool foreignUnknown = false;
    int64_t quietFromMs = 0;
    int answerDelayMs = 0;    // longest select-to-answer delay seen (a hint only)
    int64_t lastSelectMs = 0; // when the last select went out (LinkClockMs)
    int64_t lastInputMs = 0;  // when a byte was last seen on the line (LinkClockMs)
};

class SerialPort {
public:
    virtual ~SerialPort() = default;
    LineState Line;  // kept by the exchanges; the port itself never looks at it
    // SerialOpen: exclusive read/write; LastError() == 0 exactly when open.
    virtual void Open(const std::string& name) = 0;
    // Why the last Open failed, beyond LastErrorText, for the user: one fact
    // a line (which device, the system's reason, who holds it, the fix).
    // Empty where the platform has nothing more to say.
    virtual std::string OpenFailureDetail() const { return std::string(); }
    // SerialReadSettings: loads the port's current line settings into Dcb().
    virtual void ReadSettings() = 0;
    virtual SerialLineSettings& Dcb() = 0;
    // SerialApplySettings: LastError() == 0 exactly when the port took Dcb().
    virtual void ApplySettings() = 0;
    // SerialPurge: drops untaken input, our own buffer too, and output that a
    // send which broke off left queued.
    virtual void Purge() = 0;
    // SerialOutputIdle: true when no earlier output is still waiting.
    virtual bool OutputIdle(int timeoutMs) = 0;
    // SerialSend: returns when the write has completed (drained to the line),
    // or has failed: a send may take SendTimeLimitMs for its bytes, no longer.
    virtual void Send(const Bytes& bytes) = 0;
    // SerialInputReady: true when bytes wait or one arrives within timeoutMs.
    virtual bool InputReady(int timeoutMs) = 0;
    // SerialReadByte: the next byte, or 0 after timeoutMs without one.
    // atLeast is how many bytes the reader still needs, this one included:
    // while fewer have arrived, the port may give the line the time they
    // need before it looks again, so that one wake-up takes them all. The
    // next byte is never waited for longer than timeoutMs either way.
    virtual uint8_t ReadByte(int timeoutMs, size_t atLeast = 1) = 0;
    // SerialLastError: 0 success, otherwise the OS error code.
    virtual int LastError() const = 0;
    virtual std::string LastErrorText() const = 0;
    // True once the port has gone away under us (device unplugged, line hung
    // up): every later operation fails at once. Asking changes nothing.
    virtual bool Lost() const = 0;
    // SerialRelease: drops pending I/O, lowers RTS and DTR, closes the port.
    virtual void Release() = 0;
};

// SerialCreate: a closed TBlockSerial of this platform.
std::unique_ptr<SerialPort> CreateSerialPort();

}  // namespace tillwire
