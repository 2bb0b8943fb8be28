// The command-file pass against an ECR whose behaviour comes from the input:
// for every select it decides whether to answer now, late (during a later
// wait of the driver), never, or with a spoilt check code, and for every
// command whether it executes. The pass must end, and a line whose command the
// ECR executed must never be sent again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "command_processing.h"
#include "ecr_exchange.h"
#include "ecr_link.h"
#include "fake_serial_port.h"
#include "request_parser.h"
#include "settings.h"

using namespace tillwire;

namespace {

class ScriptedEcr {
public:
    ScriptedEcr(fakes::FakeSerialPort& port, FuzzedDataProvider& script) : port_(port), script_(script) {
        port_.onSend = [this](const Bytes& bytes) { Receive(bytes); };
    }

private:
    struct Late {
        int sendsToWait;
        Bytes bytes;
    };

    void Receive(const Bytes& bytes) {
        // Answers held back arrive while the driver waits after this send.
        for (auto it = late_.begin(); it != late_.end();) {
            if (--it->sendsToWait > 0) {
                ++it;
                continue;
            }
            port_.QueueInput(it->bytes);
            it = late_.erase(it);
        }
        for (char c : bytes) {
            const Request r = parser_.Feed(static_cast<uint8_t>(c));
            if (r.kind == Request::Select && r.text == "01") Answer();
            if (r.kind == Request::Command && r.checkOk) Command(r.text);
        }
    }

    void Answer() {
        Bytes frame = AnswerFrame(static_cast<uint8_t>(kLf), "XY 0042;" + std::to_string(status_) + ";");
        // Without input left the ECR behaves: every answer at once.
        switch (script_.remaining_bytes() ? script_.ConsumeIntegralInRange<int>(0, 5) : 0) {
            case 0:
            case 1:
                break;
            case 2:  // a pause first: the answer starts after the driver's wait
                port_.QueuePause();
                break;
            case 3:  // late: arrives after one or more later sends
                late_.push_back({script_.ConsumeIntegralInRange<int>(1, 4), frame});
                return;
            case 4:  // lost
                return;
            case 5:  // spoilt on the line
                frame[frame.size() - 1] = static_cast<char>(frame.back() ^ 0x5A);
                break;
        }
        port_.QueueInput(frame);
    }

    void Command(const Bytes& body) {
        if (executed_.count(body)) {
            std::fprintf(stderr, "the executed command \"%s\" was sent again\n", body.c_str());
            std::abort();
        }
        if (script_.remaining_bytes() && script_.ConsumeIntegralInRange<int>(0, 3) == 0) return;  // refused
        executed_[body] = true;
        ++status_;
    }

    fakes::FakeSerialPort& port_;
    FuzzedDataProvider& script_;
    RequestParser parser_;
    std::vector<Late> late_;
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
    ScriptedEcr ecr(port, script);
    SetSerialPortFactory([&port] { return fakes::Borrow(port); });
    const int result = ProcessCommands(lines);
    ClosePort();
    SetSerialPortFactory(nullptr);
    if (result != 0 && result != 4) {
        std::fprintf(stderr, "ProcessCommands gave %d\n", result);
        std::abort();
    }
    return 0;
}
