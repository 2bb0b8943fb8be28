#include "stop_request.h"

#include <atomic>

namespace tillwire {
namespace {
// Lock-free, so a signal handler may store into it.
std::atomic<int> g_stopReason{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler must be able to set it");
}  // namespace

void RequestStop(int reason) { g_stopReason.store(reason == 0 ? -1 : reason); }
bool StopRequested() { return g_stopReason.load() != 0; }
int StopReason() { return g_stopReason.load(); }
void ClearStopRequest() { g_stopReason.store(0); }

}  // namespace tillwire
