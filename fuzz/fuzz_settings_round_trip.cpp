// SaveSettings into any existing file, then LoadSettings: every value reads
// back as it was saved, or the save is refused and the file left as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "settings.h"

using namespace tillwire;
using fuzzing::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzzing::ScratchFolder folder;
    const std::string path = folder.File("Tillwire.ini");
    FuzzedDataProvider in(data, size);

    TSettings wanted;
    wanted.Port = in.ConsumeRandomLengthString(8);
    wanted.Baud = in.ConsumeIntegral<int32_t>();
    wanted.LogicNo = in.ConsumeIntegral<uint8_t>();
    wanted.Retry = in.ConsumeIntegral<int32_t>();
    wanted.RetryCmd = in.ConsumeIntegral<int32_t>();
    wanted.WorkWithDecimals = in.ConsumeIntegral<int32_t>();
    wanted.SistOp = in.ConsumeIntegral<int32_t>();
    wanted.SameFile = in.ConsumeBool();
    wanted.ExitOnError = in.ConsumeBool();
    // Mostly short names; now and then one near the longest that reads back.
    const size_t longest = in.ConsumeBool() ? 2100 : 40;
    wanted.FilePath = in.ConsumeRandomLengthString(longest);
    wanted.DefaultFile = in.ConsumeRandomLengthString(longest);
    const bool existing = in.ConsumeBool();
    const Bytes before = in.ConsumeRemainingBytesAsString();

    std::remove(path.c_str());
    if (existing) fuzzing::WriteFile(path, before);
    Settings = wanted;
    try {
        SaveSettings(path);
    } catch (const SettingsWriteError&) {
        Check(existing ? fuzzing::ReadFile(path) == before : !fuzzing::ReadFile(path).size(), "refused save wrote");
        return 0;
    }

    Settings = TSettings{};
    Settings.Retry = ~wanted.Retry;  // a value that must be overwritten
    LoadSettings(path);
    const TSettings& got = Settings;
    Check(got.Port == "COM" + std::to_string(wanted.Port[3] - '0'), "Port");
    Check(got.Baud == wanted.Baud / 2400 * 2400, "Baud");
    Check(got.LogicNo == wanted.LogicNo, "LogicNo");
    Check(got.Retry == wanted.Retry, "Retry");
    Check(got.RetryCmd == wanted.RetryCmd, "RetryCmd");
    Check(got.WorkWithDecimals == wanted.WorkWithDecimals, "WorkWithDecimals");
    Check(got.SistOp == wanted.SistOp, "SistOp");
    Check(got.SameFile == wanted.SameFile, "SameFile");
    Check(got.ExitOnError == wanted.ExitOnError, "ExitOnError");
    Check(got.FilePath == wanted.FilePath, "FilePath");
    Check(got.DefaultFile == wanted.DefaultFile, "DefaultFile");
    return 0;
}
