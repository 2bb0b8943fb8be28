/*
 * Plays both ends of a serial line in memory. The fake port serves reads from a queue of scripted
 * bytes and pauses and records what is sent; the fake ECR hooks the port's onSend, parses each
 * sequence on the spot and queues its answer as input on the same port. An answer is thus waiting
 * by the time Send returns, and a Purge after a select drops it. The hook points back at the ECR,
 * so the ECR must outlive any sending through the port.
 */
#include "fake_serial_port.h"

#include <stdexcept>

#include "ecr_link.h"

namespace tillwire::fakes {

FakeSerialPort::FakeSerialPort() {
    // A port as the system might leave it: odd speed, stray flags, two stop
    // bits. OpenPort must overwrite the first four and keep the stop bits.
    portDcb.BaudRate = 115200;
    SerialFlags& stray = portDcb.Flags;
    stray.ParityCheck = stray.OutxCtsFlow = stray.OutxDsrFlow = stray.DsrSensitivity = true;
    stray.TxContinueOnXoff = stray.OutX = stray.InX = stray.ErrorChar = stray.Null = true;
    stray.AbortOnError = true;
    stray.Dtr = DtrControl::Handshake;
    stray.Rts = RtsControl::Toggle;
    portDcb.ByteSize = 7;
    portDcb.Parity = SerialParity::Even;
    portDcb.StopBits = SerialStopBits::Two;
}

void FakeSerialPort::QueueInput(const Bytes& bytes) {
    // Going through uint8_t keeps byte 0xFF at 255; a signed char would turn it into -1, which is
    // kPause.
    for (char c : bytes) input_.push_back(static_cast<uint8_t>(c));
}

void FakeSerialPort::QueuePause() { input_.push_back(kPause); }

void FakeSerialPort::Open(const std::string& name) {
    openedName = name;
    lastError_ = openError;
    opened = openError == 0;
}

void FakeSerialPort::ReadSettings() {
    // Callers edit this working copy through Dcb(); ApplySettings records it in applied on
    // success, and portDcb stays as it was.
    dcb_ = portDcb;
    lastError_ = 0;
}

void FakeSerialPort::ApplySettings() {
    lastError_ = applyError;
    if (applyError == 0) applied = dcb_;
}

void FakeSerialPort::Purge() {
    ++purges;
    // Queued pauses go too, not just bytes.
    input_.clear();
}

bool FakeSerialPort::OutputIdle(int timeoutMs) {
    if (timeoutMs != 0) throw std::logic_error("the link never waits for idle output");
    if (lost) {
        lastError_ = kLostError;
        return false;
    }
    if (busyOutputChecks > 0) {
        // Leaves lastError_ alone, so a busy line does not look like a failed one.
        --busyOutputChecks;
        return false;
    }
    return true;
}

void FakeSerialPort::Send(const Bytes& bytes) {
    if (sendThrows) throw std::runtime_error("write failed");
    // A lost port takes precedence over sendError. A failed send is neither recorded nor passed to
    // the device.
    lastError_ = lost ? kLostError : sendError;
    if (lastError_ != 0) return;
    sent.push_back(bytes);
    if (onSend) onSend(bytes);
}

bool FakeSerialPort::InputReady(int timeoutMs) {
    ++inputWaits;
    waitTimes.insert(timeoutMs);
    if (lost) {
        lastError_ = kLostError;
        return false;
    }
    if (input_.empty()) return false;
    // A pause is used up by the one wait it fails: the next call already sees the byte behind it.
    if (input_.front() == kPause) {
        input_.pop_front();
        return false;
    }
    return true;
}

uint8_t FakeSerialPort::ReadByte(int timeoutMs, size_t atLeast) {
    ++byteReads;
    waitTimes.insert(timeoutMs);
    readHints.push_back(atLeast);
    if (lost) {
        lastError_ = kLostError;
        return 0;
    }
    if (input_.empty()) return 0;
    const int next = input_.front();
    input_.pop_front();
    // A pause reads as 0, just like an empty queue or a real zero byte. With A, pause, B queued,
    // three reads give A, 0, B.
    return next == kPause ? 0 : static_cast<uint8_t>(next);
}

std::string FakeSerialPort::LastErrorText() const {
    return lastError_ == 0 ? "ok" : "fake error " + std::to_string(lastError_);
}

void FakeSerialPort::Release() {
    released = true;
    opened = false;
    input_.clear();
}

namespace {

// Lets code that wants to own its port destroy this wrapper while the real port lives on. The port
// must outlive the wrapper.
class BorrowedPort : public SerialPort {
public:
    explicit BorrowedPort(SerialPort& port) : port_(port) {}
    void Open(const std::string& name) override { port_.Open(name); }
    void ReadSettings() override { port_.ReadSettings(); }
    SerialLineSettings& Dcb() override { return port_.Dcb(); }
    void ApplySettings() override { port_.ApplySettings(); }
    void Purge() override { port_.Purge(); }
    bool OutputIdle(int timeoutMs) override { return port_.OutputIdle(timeoutMs); }
    void Send(const Bytes& bytes) override { port_.Send(bytes); }
    bool InputReady(int timeoutMs) override { return port_.InputReady(timeoutMs); }
    uint8_t ReadByte(int timeoutMs, size_t atLeast) override { return port_.ReadByte(timeoutMs, atLeast); }
    int LastError() const override { return port_.LastError(); }
    bool Lost() const override { return port_.Lost(); }
    std::string LastErrorText() const override { return port_.LastErrorText(); }
    void Release() override { port_.Release(); }

private:
    SerialPort& port_;
};

bool StartsWith(const Bytes& text, const Bytes& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool EndsWith(const Bytes& text, const Bytes& suffix) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::unique_ptr<SerialPort> Borrow(SerialPort& port) { return std::make_unique<BorrowedPort>(port); }

FakeEcr::FakeEcr(FakeSerialPort& port, int16_t address) : port_(port), address_(address) {
    // Replaces any onSend handler the port had before.
    port_.onSend = [this](const Bytes& sequence) { Receive(sequence); };
}

Bytes FakeEcr::StatusBody() const { return series + ";" + std::to_string(status) + ";"; }

void FakeEcr::Receive(const Bytes& sequence) {
    const Bytes fill10(10, kFill);
    const Bytes fill5(5, kFill);
    if (sequence == WakeSequence()) {
        ++wakes;
        asleep_ = false;
    } else if (sequence == Bytes(1, kAck)) {
        ++acks;
    } else if (StartsWith(sequence, fill10 + kDc1 + kDc1) && EndsWith(sequence, fill5) && sequence.size() > 15) {
        // Ten fill bytes and two DC1 come before the address and five fill bytes after it: an
        // 18-byte select has one digit, at index 12.
        const Bytes digits = sequence.substr(12, sequence.size() - 17);
        if (std::stoi(digits) == address_) AnswerSelect();
    } else if (StartsWith(sequence, fill5 + kLf) && EndsWith(sequence, fill5) && sequence.size() >= 14) {
        // Around the covered part stand five fills and LF in front, and two check bytes and five
        // fills behind, 13 bytes in all. A 4-byte body makes an 18-byte frame with its check code
        // at index 11.
        const Bytes covered = sequence.substr(6, sequence.size() - 13);  // body and CR
        const CheckCode code = FrameCheckCode(covered);
        const Bytes sentCode = sequence.substr(sequence.size() - 7, 2);
        if (sentCode != Bytes{static_cast<char>(code.High), static_cast<char>(code.Low)}) {
            ++badFrames;
            return;
        }
        const Bytes body = covered.substr(0, covered.size() - 1);
        commands.push_back(body);
        // The body is recorded even when the command is not executed; only execution moves the
        // status.
        if (executes(body)) ++status;
        if (silentAfterCommands > 0) {
            --silentAfterCommands;
            // Sleep holds back answers to selects only: commands that arrive meanwhile are still
            // recorded and executed.
            asleep_ = true;
        }
    }
}

void FakeEcr::AnswerSelect() {
    ++selects;
    // Tested before silentSelects, so selects sent during sleep are counted but do not use up that
    // allowance.
    if (asleep_) return;
    if (silentSelects > 0) {
        --silentSelects;
        return;
    }
    Bytes body = StatusBody();
    if (!answerBodies.empty()) {
        body = answerBodies.front();
        answerBodies.pop_front();
    }
    port_.QueueInput(AnswerFrame(kLf, body));
}

}  // namespace tillwire::fakes
