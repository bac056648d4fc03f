// Cancelling a running transfer, for instance from a signal handler.
#ifndef QUILLCAST_INTERRUPT_H_
#define QUILLCAST_INTERRUPT_H_

namespace quillcast {

// Asks the transfer in progress, if any, to stop: it then fails with
// "interrupted" (kind kInterrupted). Safe to call from a signal handler. The
// request stays in force, for calls of Add and Get that begin later too,
// until ClearInterrupt().
void Interrupt() noexcept;

// Withdraws a request made by Interrupt(). A caller that cancels transfers
// from a signal handler calls it where it starts to let the signal cancel,
// before Add or Get, so that a signal arriving in between is not lost.
void ClearInterrupt() noexcept;

}  // namespace quillcast

#endif  // QUILLCAST_INTERRUPT_H_
