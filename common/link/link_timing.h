#pragma once
// The link's timing contract, in one place: how long one wait for input
// lasts, and how many attempts a bounded retry makes.
#include "settings.h"

namespace tillwire {

// Every wait for input (a poll after a select, one byte of a frame) lasts at
// most this long.
constexpr int kInputWaitMs = 55;

// A bounded retry makes its configured number of attempts (Settings.Retry
// for the link, Settings.RetryCmd for a line's transactions), and at least one.
inline int AttemptLimit(int configured) { return configured > 0 ? configured : 1; }
inline int AttemptLimit() { return AttemptLimit(Settings.Retry); }

}  // namespace tillwire
