#pragma once
// Test doubles for the serial link: a scripted serial port, and a small ECR
// that sits on the other end of it and answers like the real device.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bytes.h"
#include "serial_port.h"

namespace tillwire::fakes {

// A serial port whose input is a script. Each queued entry is either a byte
// that has arrived or a pause: one 55 ms wait that ends without a byte, so a
// test can put a time-out between two bytes. An empty script is a silent line.
class FakeSerialPort : public SerialPort {
public:
    FakeSerialPort();

    // Script.
    void QueueInput(const Bytes& bytes);
    void QueuePause();
    size_t PendingInput() const { return input_.size(); }
    std::function<void(const Bytes&)> onSend;  // the device on the other end
    int openError = 0;             // Open fails with this code
    int applyError = 0;            // ApplySettings fails with this code
    int busyOutputChecks = 0;      // the next n OutputIdle calls answer false
    bool sendThrows = false;       // Send raises instead of writing
    int sendError = 0;             // Send fails with this code (a write that broke off)
    bool lost = false;             // the port has gone: every operation fails
    SerialLineSettings portDcb;    // what ReadSettings finds on the port

    // Record.
    std::vector<Bytes> sent;       // one entry per Send
    std::string openedName;
    bool opened = false;
    bool released = false;
    int purges = 0;
    int inputWaits = 0;            // InputReady calls
    int byteReads = 0;             // ReadByte calls
    std::set<int> waitTimes;       // every time-out asked for by InputReady/ReadByte
    std::vector<size_t> readHints; // what each ReadByte was told the reader still needs
    SerialLineSettings applied;    // the line settings last applied

    // SerialPort
    void Open(const std::string& name) override;
    void ReadSettings() override;
    SerialLineSettings& Dcb() override { return dcb_; }
    void ApplySettings() override;
    void Purge() override;
    bool OutputIdle(int timeoutMs) override;
    void Send(const Bytes& bytes) override;
    bool InputReady(int timeoutMs) override;
    uint8_t ReadByte(int timeoutMs, size_t atLeast = 1) override;
    int LastError() const override { return lastError_; }
    std::string LastErrorText() const override;
    bool Lost() const override { return lost; }
    void Release() override;

private:
    static constexpr int kPause = -1;
    static constexpr int kLostError = 5;  // what a gone device answers (EIO)
    std::deque<int> input_;
    SerialLineSettings dcb_;
    int lastError_ = 0;
};

// A SerialPort that forwards to a fake the test keeps, so the test can still
// look at the fake after ClosePort has released EcrLink.
std::unique_ptr<SerialPort> Borrow(SerialPort& port);

// The ECR at one address on a FakeSerialPort. It answers a select of its
// address with its status frame "<series>;<status>;" and, when it executes a
// command, moves its status value on by one.
class FakeEcr {
public:
    explicit FakeEcr(FakeSerialPort& port, int16_t address = 1);
    FakeEcr(const FakeEcr&) = delete;  // the port calls back into this object
    FakeEcr& operator=(const FakeEcr&) = delete;

    Bytes series = "XY 0042";
    int status = 417;
    // Whether a command body makes the ECR do something (and so change status).
    std::function<bool(const Bytes& body)> executes = [](const Bytes&) { return true; };
    int silentSelects = 0;          // the next n selects of this ECR get no answer
    int silentAfterCommands = 0;    // after the next n commands the ECR says
                                    // nothing more until the next wake-up
    std::deque<Bytes> answerBodies; // bodies to answer with instead of the status body

    // What the ECR saw.
    std::vector<Bytes> commands;    // command bodies, check code verified
    int wakes = 0;
    int selects = 0;                // selects of this address
    int acks = 0;
    int badFrames = 0;              // command frames with a wrong check code

    Bytes StatusBody() const;

private:
    void Receive(const Bytes& sequence);
    void AnswerSelect();

    FakeSerialPort& port_;
    int16_t address_;
    bool asleep_ = false;
};

}  // namespace tillwire::fakes
