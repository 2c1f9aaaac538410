/*
 * Counts calls separately for each fault kind and fails either the single call whose number
 * matches a one-shot mark or every call from a lasting mark on, both numbered from the latest
 * arming.
 */
#include "standin_host/fault_injection.h"

#include <atomic>

namespace {

// every file call counts here: atomics cost less than a lock each time
std::atomic<long> g_faultAt[QXFAULT_KINDS];
std::atomic<long> g_faultCalls[QXFAULT_KINDS];
std::atomic<long> g_faultFrom[QXFAULT_KINDS];

}  // namespace

bool FaultFires(QXHostFault kind) {
    // fetch_add gives the count before this call, so the first call after arming has n = 1.
    const long n = g_faultCalls[kind].fetch_add(1, std::memory_order_relaxed) + 1;
    const long from = g_faultFrom[kind].load(std::memory_order_relaxed);
    if (from > 0 && n >= from) return true;
    long armed = g_faultAt[kind].load(std::memory_order_relaxed);
    // only the one call that meets the mark disarms it, and fails
    return armed > 0 && n == armed && g_faultAt[kind].compare_exchange_strong(armed, 0, std::memory_order_relaxed);
}

// An n of 0 or less leaves both marks off, yet the count still restarts.
void QXHost_ArmFault(QXHostFault kind, long n) {
    if (kind < 0 || kind >= QXFAULT_KINDS) return;
    g_faultAt[kind].store(0, std::memory_order_relaxed);
    g_faultFrom[kind].store(0, std::memory_order_relaxed);
    g_faultCalls[kind].store(0, std::memory_order_relaxed);
    g_faultAt[kind].store(n > 0 ? n : 0, std::memory_order_relaxed);
}

void QXHost_ArmFaultFrom(QXHostFault kind, long n) {
    if (kind < 0 || kind >= QXFAULT_KINDS) return;
    // Drops the one-shot mark and restarts the count; with n = 3, calls 1 and 2 pass and later
    // ones fail.
    QXHost_ArmFault(kind, 0);
    g_faultFrom[kind].store(n > 0 ? n : 0, std::memory_order_relaxed);
}

long QXHost_FaultCalls(QXHostFault kind) {
    if (kind < 0 || kind >= QXFAULT_KINDS) return 0;
    return g_faultCalls[kind].load(std::memory_order_relaxed);
}
