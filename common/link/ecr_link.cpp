// Byte level of the ECR protocol over EcrLink. Every operation here makes at
// most one write or reads one frame; retries belong to the exchanges.
#include "ecr_link.h"

#include <exception>
#include <string>

#include "link_timing.h"
#include "settings.h"
#include "text_helpers.h"
#include "trace.h"

namespace tillwire {

std::unique_ptr<SerialPort> EcrLink;

namespace {

SerialPortFactory& PortFactory() {
    static SerialPortFactory factory;
    return factory;
}

Bytes Fill(int count) { return Bytes(static_cast<size_t>(count), kFill); }

// The rule every send shares: nothing is written while earlier output is still
// pending; otherwise the whole sequence goes out in one write. A port error
// never leaves the link as an exception.
bool SendSequence(const Bytes& sequence, const char* label) {
    if (!EcrLink) return false;
    try {
        if (!EcrLink->OutputIdle(0)) {
            if (TraceOn()) {
                TraceNote(std::string(label) + (EcrLink->Lost() ? ": port lost" : ": output busy") +
                          ", nothing sent");
            }
            return false;
        }
        if (TraceOn()) TraceBytes(label, sequence);
        EcrLink->Send(sequence);
        // A write that failed or broke off (its drain ran out of time) has
        // not put the sequence on the line.
        if (EcrLink->LastError() != 0) {
            if (TraceOn()) TraceNote(std::string(label) + " failed: " + EcrLink->LastErrorText());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        if (TraceOn()) TraceNote(std::string(label) + " failed: " + e.what());
        return false;
    } catch (...) {
        if (TraceOn()) TraceNote(std::string(label) + " failed");
        return false;
    }
}

bool RejectFrame(const Bytes& raw, const char* why) {
    if (TraceOn()) {
        TraceBytes("receive", raw);
        TraceNote(std::string("frame rejected: ") + why);
    }
    return false;
}

}  // namespace

void SetSerialPortFactory(SerialPortFactory factory) { PortFactory() = std::move(factory); }

std::unique_ptr<SerialPort> MakeSerialPort() {
    if (PortFactory()) return PortFactory()();
    return CreateSerialPort();
}

CheckCode FrameCheckCode(const Bytes& bytes) {
    // Direct form of the augmented division: the same value as shifting the
    // bytes and two trailing zero bytes through the register bit by bit.
    uint16_t reg = 0;
    for (char c : bytes) {
        reg ^= static_cast<uint16_t>(static_cast<uint8_t>(c) << 8);
        for (int bit = 0; bit < 8; ++bit) {
            const bool top = (reg & 0x8000) != 0;
            reg = static_cast<uint16_t>(reg << 1);
            if (top) reg ^= 0x8001;
        }
    }
    return CheckCode{static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg & 0xFF)};
}

Bytes WakeSequence() { return Fill(10) + Bytes(3, kDc3) + Fill(5); }

Bytes SelectSequence(int16_t address) {
    return Fill(10) + Bytes(2, kDc1) + PadLeft(std::to_string(address), 2, '0') + Fill(5);
}

Bytes CommandFrame(const Bytes& body) {
    const Bytes covered = UpperAscii(body) + kCr;
    const CheckCode code = FrameCheckCode(covered);
    return Fill(5) + kLf + covered + static_cast<char>(code.High) + static_cast<char>(code.Low) +
           Fill(5);
}

Bytes AnswerFrame(uint8_t lead, const Bytes& body) {
    const Bytes covered = body + kCr;
    const CheckCode code = FrameCheckCode(covered);
    return static_cast<char>(lead) + covered + static_cast<char>(code.High) +
           static_cast<char>(code.Low);
}

bool SendWake(bool purgeAfter) {
    if (!SendSequence(WakeSequence(), "send wake")) return false;
    if (!purgeAfter) return true;
    try {
        // Whatever the ECR said before it woke up is of no interest.
        EcrLink->Purge();
    } catch (...) {
        return false;
    }
    return true;
}

bool SendSelect(int16_t address) {
    if (!TraceOn()) return SendSequence(SelectSequence(address), "send select");
    const std::string label = "send select " + PadLeft(std::to_string(address), 2, '0');
    return SendSequence(SelectSequence(address), label.c_str());
}

bool SendCommandFrame(const Bytes& body) { return SendSequence(CommandFrame(body), "send command"); }

bool SendAck() { return SendSequence(Bytes(1, kAck), "send ack"); }

bool ReceiveFrame(Bytes& body) {
    if (!EcrLink) return false;
    Bytes raw;
    try {
        // A read that times out yields 0, which counts as a byte like any
        // other: a silent line ends the frame after Retry reads.
        // Each read tells the port how many bytes the frame still needs at
        // least: a frame is a lead byte, a body of two bytes or more, the CR
        // and two check bytes, so six to begin with, and never fewer than
        // the CR and the check bytes until the CR has come.
        const int readLimit = AttemptLimit();
        bool gotCr = false;
        for (int reads = 0; reads < readLimit && !gotCr; ++reads) {
            const size_t stillNeeded = raw.size() < 3 ? 6 - raw.size() : 3;
            raw += static_cast<char>(EcrLink->ReadByte(kInputWaitMs, stillNeeded));
            gotCr = raw.back() == kCr;
        }
        if (!gotCr) return RejectFrame(raw, "no CR within the read limit");
        // The two check bytes are taken whatever they are (CR, LF, 0 or 255).
        raw += static_cast<char>(EcrLink->ReadByte(kInputWaitMs, 2));
        raw += static_cast<char>(EcrLink->ReadByte(kInputWaitMs, 1));
    } catch (...) {
        return RejectFrame(raw, "port error");
    }
    if (raw.size() < 6) return RejectFrame(raw, "shorter than 6 bytes");
    // The lead byte is not covered: the check runs from the body to the CR.
    const CheckCode expected = FrameCheckCode(raw.substr(1, raw.size() - 3));
    if (static_cast<uint8_t>(raw[raw.size() - 2]) != expected.High ||
        static_cast<uint8_t>(raw[raw.size() - 1]) != expected.Low) {
        return RejectFrame(raw, "check code mismatch");
    }
    if (TraceOn()) {
        TraceBytes("receive", raw);
        TraceNote("frame ok");
    }
    body = raw.substr(1, raw.size() - 4);
    return true;
}

}  // namespace tillwire
