// ReceiveFrame on a scripted line: bytes and 55 ms pauses from the input,
// against a reference reading of the answer frame.
#include <fuzzer/FuzzedDataProvider.h>

#include <deque>
#include <string>

#include "ecr_link.h"
#include "fake_serial_port.h"
#include "fuzz_check.h"
#include "settings.h"

using namespace tillwire;

namespace {

// The frame as the rules read it from the same script (a pause reads as 0).
bool ReferenceFrame(std::deque<int> line, int retry, Bytes& body) {
    const auto next = [&]() -> char {
        if (line.empty()) return '\0';
        const int v = line.front();
        line.pop_front();
        return v < 0 ? '\0' : static_cast<char>(v);
    };
    Bytes frame;
    bool cr = false;
    for (int reads = 0; reads < std::max(retry, 1) && !cr; ++reads) {
        frame += next();
        cr = frame.back() == kCr;
    }
    if (!cr) return false;
    frame += next();
    frame += next();
    if (frame.size() < 6) return false;
    const Bytes covered = frame.substr(1, frame.size() - 3);
    const CheckCode code = FrameCheckCode(covered);
    if (static_cast<uint8_t>(frame[frame.size() - 2]) != code.High ||
        static_cast<uint8_t>(frame[frame.size() - 1]) != code.Low)
        return false;
    body = covered.substr(0, covered.size() - 1);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Settings = TSettings{};
    Settings.Retry = in.ConsumeIntegralInRange<int32_t>(-2, 120);
    // A well-formed answer now and then, so the check code is passed often.
    const bool wellFormed = in.ConsumeBool();
    const Bytes answerBody = in.ConsumeRandomLengthString(40);
    std::deque<int> script;
    if (wellFormed)
        for (char c : AnswerFrame(static_cast<uint8_t>(kLf), answerBody)) script.push_back(static_cast<uint8_t>(c));
    while (in.remaining_bytes() > 0) {
        const uint8_t b = in.ConsumeIntegral<uint8_t>();
        // Byte 0xFE followed by a byte n: n pauses (the byte itself otherwise).
        if (b == 0xFE && in.remaining_bytes() > 0) {
            for (int n = in.ConsumeIntegral<uint8_t>() % 4 + 1; n > 0; --n) script.push_back(-1);
        } else {
            script.push_back(b);
        }
    }

    fakes::FakeSerialPort port;
    for (int v : script) v < 0 ? port.QueuePause() : port.QueueInput(Bytes(1, static_cast<char>(v)));
    EcrLink = fakes::Borrow(port);
    Bytes body = "previous", expected = "previous";
    const bool ok = ReceiveFrame(body);
    const bool expectedOk = ReferenceFrame(script, Settings.Retry, expected);
    EcrLink.reset();
    if (ok != expectedOk || body != expected)
        fuzzing::Fail("ReceiveFrame " + std::to_string(ok) + " (reference " + std::to_string(expectedOk) + ")");
    return 0;
}
