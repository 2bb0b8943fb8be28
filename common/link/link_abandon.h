#pragma once
// A program that has promised to end within a bound (the watcher, told to
// stop by its service manager) may have the exchange give up a register that
// no longer answers. The waits of an exchange ask LinkAbandoned() between
// their slices; when it says yes they fail at once, as if the register had
// stayed silent to the end, and a command that went out stays in doubt in its
// journal for the next run to settle. The one-shot driver sets nothing: its
// transaction in flight always runs to its end.
#include <atomic>

namespace tillwire {

using LinkAbandonTest = bool (*)();

inline std::atomic<LinkAbandonTest>& LinkAbandonSlot() {
    static std::atomic<LinkAbandonTest> test{nullptr};
    return test;
}

// Sets (or, with nullptr, clears) the test the exchange's waits consult.
inline void SetLinkAbandonTest(LinkAbandonTest test) { LinkAbandonSlot().store(test); }

inline bool LinkAbandoned() {
    const LinkAbandonTest test = LinkAbandonSlot().load();
    return test != nullptr && test();
}

}  // namespace tillwire
