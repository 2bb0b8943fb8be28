// The review of a set-up on Windows: only whether entries exist. The
// Windows programs do not run it (the driver has no --check there), and it
// must not bring the driver new imports (sockets, account functions).
#include <windows.h>

#include "setup_review.h"

namespace tillwire {

namespace {

class Win32SetupFacts : public SetupFacts {
public:
    Entry Look(const std::string& path) const override {
        Entry e;
        std::string bare = path;
        while (bare.size() > 3 && (bare.back() == '\\' || bare.back() == '/')) bare.pop_back();
        const DWORD attributes = GetFileAttributesA(bare.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return e;
        e.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Entry::Kind::Link
                 : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? Entry::Kind::Folder
                                                             : Entry::Kind::File;
        e.mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0555u : 0777u;
        return e;
    }
    std::string WhyNotWritable(const std::string&, const std::string&) const override { return std::string(); }
    std::vector<std::string> Names(const std::string&) const override { return {}; }
    bool Root() const override { return false; }
    std::string ThisUser() const override { return std::string(); }
    int ThisProcess() const override { return static_cast<int>(GetCurrentProcessId()); }
    std::optional<std::vector<std::string>> GroupsOf(const std::string&) const override { return std::nullopt; }
    Listener Listen(const std::string&, int) const override {
        Listener l;
        l.why = "looked at on Linux only";
        return l;
    }
    int FolderLockHolder(const std::string&) const override { return 0; }
};

}  // namespace

std::unique_ptr<SetupFacts> SystemSetupFacts() { return std::make_unique<Win32SetupFacts>(); }

}  // namespace tillwire
