#pragma once
// The folder-watch backends' waits (a folder's changes, a pause) run in
// slices, so that a stop request is noticed within one slice: a signal
// handler, or the window's thread at the end of the session, only sets a
// flag, and may do so just before the wait begins.
#include <cstdint>

#include "folder_watch.h"
#include "stop_request.h"

namespace tillwire::watch {

constexpr int kWaitSliceMs = 100;

// Calls waitSlice(ms), ms at most kWaitSliceMs, until it returns true
// (what it waits for came), the time is up or a stop was requested.
template <typename WaitSlice>
void WaitInSlices(int timeoutMs, WaitSlice waitSlice) {
    const int64_t end = NowMs() + timeoutMs;
    while (!StopRequested()) {
        const int64_t left = end - NowMs();
        if (left <= 0) return;
        if (waitSlice(static_cast<int>(left < kWaitSliceMs ? left : kWaitSliceMs))) return;
    }
}

}  // namespace tillwire::watch
