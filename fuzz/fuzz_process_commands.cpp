// The command-file pass against an ECR whose behaviour comes from the input:
// for every select it decides whether to answer at once, late (after a delay
// of up to a third of a second, so the answer may land in a later wait of
// the driver), never, or with a spoilt check code, and for every command
// whether it executes. Time is simulated: a wait without input moves the
// clock by its time-out, a send by the time its bytes need on the line. The
// pass must end, and a line whose command the ECR executed must never be
// sent again.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "command_processing.h"
#include "ecr_exchange.h"
#include "ecr_link.h"
#include "fake_serial_port.h"
#include "fuzz_check.h"
#include "request_parser.h"
#include "settings.h"

using namespace tillwire;

namespace {

// The fake port with a clock: bytes the ECR sends arrive at their time.
class TimedLine : public SerialPort {
public:
    explicit TimedLine(fakes::FakeSerialPort& port) : port_(port) {}

    // The register's bytes reach the port in the order it sends them, as on
    // a serial line: a late answer holds back every answer after it.
    void Schedule(int delayMs, const Bytes& bytes) {
        lastAtMs_ = std::max(nowMs_ + delayMs, lastAtMs_);
        arrivals_.insert({lastAtMs_, order_++, bytes});
    }

    void Open(const std::string& name) override { port_.Open(name); }
    void ReadSettings() override { port_.ReadSettings(); }
    SerialLineSettings& Dcb() override { return port_.Dcb(); }
    void ApplySettings() override { port_.ApplySettings(); }
    void Purge() override {
        Arrive();
        port_.Purge();
    }
    bool OutputIdle(int timeoutMs) override { return port_.OutputIdle(timeoutMs); }
    void Send(const Bytes& bytes) override {
        nowMs_ += static_cast<long long>(bytes.size());  // about 1 ms a byte at 9600 bit/s
        Arrive();
        port_.Send(bytes);
    }
    bool InputReady(int timeoutMs) override {
        WaitForInput(timeoutMs);
        return port_.PendingInput() > 0;
    }
    uint8_t ReadByte(int timeoutMs, size_t atLeast) override {
        WaitForInput(timeoutMs);
        return port_.ReadByte(timeoutMs, atLeast);
    }
    int LastError() const override { return port_.LastError(); }
    std::string LastErrorText() const override { return port_.LastErrorText(); }
    bool Lost() const override { return port_.Lost(); }
    void Release() override { port_.Release(); }

private:
    struct Arrival {
        long long atMs;
        long long order;
        Bytes bytes;
        bool operator<(const Arrival& o) const { return atMs != o.atMs ? atMs < o.atMs : order < o.order; }
    };

    void Arrive() {
        while (!arrivals_.empty() && arrivals_.begin()->atMs <= nowMs_) {
            port_.QueueInput(arrivals_.begin()->bytes);
            arrivals_.erase(arrivals_.begin());
        }
    }
    void WaitForInput(int timeoutMs) {
        Arrive();
        if (port_.PendingInput() > 0) return;
        if (!arrivals_.empty() && arrivals_.begin()->atMs <= nowMs_ + timeoutMs) {
            nowMs_ = arrivals_.begin()->atMs;
            Arrive();
        } else {
            nowMs_ += timeoutMs;
        }
    }

    fakes::FakeSerialPort& port_;
    long long nowMs_ = 0;
    long long lastAtMs_ = 0;
    long long order_ = 0;
    std::set<Arrival> arrivals_;
};

class ScriptedEcr {
public:
    ScriptedEcr(fakes::FakeSerialPort& port, TimedLine& line, FuzzedDataProvider& script)
        : line_(line), script_(script) {
        port.onSend = [this](const Bytes& bytes) { Receive(bytes); };
    }

private:
    void Receive(const Bytes& bytes) {
        for (char c : bytes) {
            const Request r = parser_.Feed(static_cast<uint8_t>(c));
            if (r.kind == Request::Select && r.text == "01") Answer();
            if (r.kind == Request::Command && r.checkOk) Command(r.text);
        }
    }

    void Answer() {
        Bytes frame = AnswerFrame(static_cast<uint8_t>(kLf), "XY 0042;" + std::to_string(status_) + ";");
        int delayMs = 2;
        // Without input left the ECR behaves: every answer at once.
        switch (script_.remaining_bytes() ? script_.ConsumeIntegralInRange<int>(0, 4) : 0) {
            case 0:
                break;
            case 1:  // late
                delayMs = script_.ConsumeIntegralInRange<int>(0, 340);
                break;
            case 2:  // lost
                return;
            case 3:  // spoilt on the line
                frame[frame.size() - 1] = static_cast<char>(frame.back() ^ 0x5A);
                break;
            case 4:  // broken in two, the rest late
            {
                const size_t cut = script_.ConsumeIntegralInRange<size_t>(1, frame.size() - 1);
                line_.Schedule(delayMs, frame.substr(0, cut));
                line_.Schedule(delayMs + script_.ConsumeIntegralInRange<int>(0, 340), frame.substr(cut));
                return;
            }
        }
        line_.Schedule(delayMs, frame);
    }

    void Command(const Bytes& body) {
        if (executed_.count(body)) fuzzing::Fail("the executed command \"" + body + "\" was sent again");
        if (script_.remaining_bytes() && script_.ConsumeIntegralInRange<int>(0, 3) == 0) return;  // refused
        executed_[body] = true;
        ++status_;
    }

public:
    bool Executed(const Bytes& body) const { return executed_.count(body) != 0; }

private:
    TimedLine& line_;
    FuzzedDataProvider& script_;
    RequestParser parser_;
    std::map<Bytes, bool> executed_;
    int status_ = 417;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider script(data, size);
    Settings = TSettings{};
    // Retry also bounds the bytes of one answer (15 up to its CR here).
    Settings.Retry = script.ConsumeIntegralInRange<int32_t>(15, 20);
    Settings.RetryCmd = script.ConsumeIntegralInRange<int32_t>(1, 4);
    Settings.ExitOnError = script.ConsumeBool();
    // Every line carries its own mark in its data, so each command body is
    // one line's.
    std::vector<Bytes> lines;
    const int count = script.ConsumeIntegralInRange<int>(1, 5);
    for (int i = 0; i < count; ++i) {
        const char letter = "CFH"[script.ConsumeIntegralInRange<int>(0, 2)];
        lines.push_back(Bytes(1, letter) + ",1,r" + std::to_string(i) + ";L" + std::to_string(i) + ";x;______;_;__");
    }

    fakes::FakeSerialPort port;
    TimedLine line(port);
    ScriptedEcr ecr(port, line, script);
    // The link owns what the factory makes; the line stays the test's.
    SetSerialPortFactory([&line] { return fakes::Borrow(line); });
    const int result = ProcessCommands(lines);
    ClosePort();
    SetSerialPortFactory(nullptr);
    // 6: a line went out and the ECR never said whether it executed it; the
    // run stopped there.
    if (result != 0 && result != 4 && result != 6) fuzzing::Fail("ProcessCommands gave " + std::to_string(result));
    // A line answered Ok was executed: an old answer must not pass for the
    // status after a command either.
    for (size_t i = 0; (result == 0 || result == 6) && i < lines.size(); ++i) {
        const Bytes body = lines[i].substr(0, 1) + ";L" + std::to_string(i) + ";X;______;_;__";
        if (lines[i].find("Ok") != Bytes::npos && !ecr.Executed(body))
            fuzzing::Fail("line " + std::to_string(i + 1) + " answered Ok but never executed: " + lines[i]);
    }
    return 0;
}
