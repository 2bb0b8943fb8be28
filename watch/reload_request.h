#pragma once
// A request to read the configuration again (SIGHUP, systemctl reload): the
// watcher's loop ends after the batch in flight, as at a stop, and its
// program starts the loop again on the new configuration, or on the old one
// when the new one cannot be used.
#include <atomic>

namespace tillwire::watch {

inline std::atomic<bool> g_reloadRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler must be able to set it");

// Safe to call from a signal handler.
inline void RequestReload() { g_reloadRequested.store(true); }
inline bool ReloadRequested() { return g_reloadRequested.load(); }
inline void ClearReloadRequest() { g_reloadRequested.store(false); }

}  // namespace tillwire::watch
