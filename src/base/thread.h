// A thread the library starts for a part of an operation (the unpacker's
// workers, the walker's hashing thread), always joined before the
// operation returns.
//
// The one place where such threads begin, so that a program running the
// operations over and over in one process can keep its threads instead:
// thread.cpp starts a thread for each; the fuzz targets link
// fuzz/pooled_threads.cpp instead, whose threads take one piece of work
// after another (AddressSanitizer keeps a record of every thread ever
// started, which over millions of inputs would fill the memory).
#ifndef QUILLCAST_THREAD_H_
#define QUILLCAST_THREAD_H_

#include <functional>
#include <memory>

namespace quillcast {

class Thread {
 public:
  Thread();
  ~Thread();  // joins a thread that was started and not joined
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs `work` on a thread of its own; false, and nothing runs, when no
  // thread can be had. At most once for each object.
  bool Start(std::function<void()> work);

  // Waits until the work has returned; nothing when it never started.
  void Join();

  bool joinable() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillcast

#endif  // QUILLCAST_THREAD_H_
