#pragma once
// How a fuzz target reports a broken property: it names it on stderr and
// aborts, so that libFuzzer keeps the input as a finding.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tillwire::fuzzing {

[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "property broken: %s\n", what.c_str());
    std::abort();
}

// Takes a plain text so that a check on a hot path builds no string.
inline void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

}  // namespace tillwire::fuzzing
