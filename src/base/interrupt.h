// The request to stop the transfer in progress, raised by Interrupt() (often
// from a signal handler) and seen by the HTTP layer between rounds of work.
#ifndef QUILLCAST_SRC_INTERRUPT_H_
#define QUILLCAST_SRC_INTERRUPT_H_

#include "quillcast/error.h"
#include "quillcast/interrupt.h"

namespace quillcast {

// Whether Interrupt() was called since the last ClearInterrupt().
bool InterruptRequested() noexcept;

// The error of a transfer stopped by Interrupt(): "interrupted".
Error Interrupted();

}  // namespace quillcast

#endif  // QUILLCAST_SRC_INTERRUPT_H_
