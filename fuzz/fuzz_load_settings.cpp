// LoadSettings on any file contents: it never fails, and what it reads obeys
// the configuration's rules.
#include <string>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "ini_file.h"
#include "settings.h"

using namespace tillwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first call and kept for the whole process, so every input rewrites the same
    // path.
    static const fuzzing::ScratchFolder folder;
    const std::string path = folder.File("Tillwire.ini");
    fuzzing::WriteFile(path, Bytes(reinterpret_cast<const char*>(data), size));
    // Settings is global, so values left by the previous input must go first.
    Settings = TSettings{};
    LoadSettings(path);
    const TSettings& s = Settings;
    // A Port under three characters compares unequal here, without throwing.
    const bool ok = s.Port.compare(0, 3, "COM") == 0 && s.FilePath.size() <= IniText::kMaxValueLength &&
                    s.DefaultFile.size() <= IniText::kMaxValueLength && s.FilePath.find('\0') == std::string::npos &&
                    s.DefaultFile.find('\0') == std::string::npos;
    fuzzing::Check(ok, "settings out of their rules");
    return 0;
}
