// The line's record is a file any user who drives the device may write: no
// bytes crash its reader, only the very text a writer makes reads as intact,
// and nothing that is not intact is ever believed.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "line_record.h"

using namespace tillwire;
using fuzzing::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    MachineNow now;
    now.boot = input.ConsumeBool() ? "boot-a" : "boot-b";
    now.uptimeMs = input.ConsumeIntegralInRange<int64_t>(0, int64_t(1) << 40);
    now.clockMs = now.uptimeMs;
    const int64_t longest = input.ConsumeIntegralInRange<int64_t>(0, 1000000);
    const std::string device = input.ConsumeBool() ? "136:1" : "188:0";
    const Bytes text = input.ConsumeRemainingBytesAsString();

    LineRecord record;
    const RecordRead read = ParseLineRecord(text, record);
    const LineVerdict verdict = JudgeLineRecord(read, record, device, now, longest);
    if (read != RecordRead::Intact) {
        Check(!verdict.known, "a damaged record is believed");
        return 0;
    }
    Check(record.Text() == text, "a text other than the writer's reads as intact");
    if (verdict.known) {
        Check(record.state == LineRecord::State::Closed, "a held line's record is believed");
        Check(record.device == device, "another device's record is believed");
        Check(!verdict.owed.unknown, "a believed line is unknown");
        Check(verdict.owed.count <= record.owed.count, "more answers owed than recorded");
    }
    return 0;
}
