/*
 * Keeps one process-wide stop flag, which stays raised until it is cleared.
 */
#include "base/interrupt.h"

#include <atomic>

namespace quillcast {

namespace {
// Relaxed order is enough, because no other data is handed over through the flag.
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "Interrupt() must be safe in a signal handler");
}  // namespace

void Interrupt() noexcept { requested.store(true, std::memory_order_relaxed); }

void ClearInterrupt() noexcept { requested.store(false, std::memory_order_relaxed); }

bool InterruptRequested() noexcept { return requested.load(std::memory_order_relaxed); }

Error Interrupted() { return Error::Fail(ErrorKind::kInterrupted, "interrupted"); }

}  // namespace quillcast
