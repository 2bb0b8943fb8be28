#pragma once
// A serial port with a clock, and an ECR on it that answers every select
// late, as a register busy printing does. Time passes only while the link
// waits or sends, so the tests run at once whatever the delays.
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bytes.h"
#include "serial_port.h"

namespace tillwire::fakes {

class LateEcrPort : public SerialPort {
public:
    // The ECR's behaviour.
    double answerDelayMs = 150;      // from the end of a select to its answer
    double msPerByte = 10000.0 / 4800;  // 10 bits a byte at 4800 bit/s
    int16_t address = 1;
    Bytes series = "XY 0042";
    long long status = 417;
    std::set<int> refuse;        // command frames (1, 2, ...) that are not executed
    std::set<int> loseAnswer;    // executed, then no answers until the next wake-up
    std::set<int> corruptAnswer; // the first answer after this frame has a bad check code
    std::set<int> ignoreSelects; // selects (1, 2, ...) that get no answer

    // What happened.
    std::vector<Bytes> executed;  // bodies of the commands the ECR executed
    int commandFrames = 0;
    int selects = 0;
    double now = 0;  // ms

    // SerialPort
    void Open(const std::string&) override { open_ = true; }
    void ReadSettings() override {}
    SerialLineSettings& Dcb() override { return dcb_; }
    void ApplySettings() override {}
    void Purge() override;
    bool OutputIdle(int) override { return true; }
    void Send(const Bytes& bytes) override;
    bool InputReady(int timeoutMs) override;
    uint8_t ReadByte(int timeoutMs, size_t atLeast = 1) override;
    int LastError() const override { return 0; }
    std::string LastErrorText() const override { return "ok"; }
    bool Lost() const override { return false; }
    void Release() override { open_ = false; }

private:
    struct Arrival {
        double at;
        char byte;
    };
    void Receive(const Bytes& sequence);
    void Answer(double startAt, const Bytes& body, bool corrupt);

    std::deque<Arrival> input_;  // bytes on their way, in order of arrival
    double lineFreeAt_ = 0;      // when the ECR's transmitter is free again
    bool asleep_ = false;
    bool corruptNext_ = false;
    bool open_ = false;
    SerialLineSettings dcb_;
};

}  // namespace tillwire::fakes

