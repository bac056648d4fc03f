/*
 * Wraps std::thread so that a failure to start becomes a return value and a started thread is
 * joined before its handle goes.
 */
#include "base/thread.h"

#include <system_error>
#include <thread>

namespace quillcast {

struct Thread::State {
  std::thread thread;
};

Thread::Thread() = default;
Thread::~Thread() { Join(); }
Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  // Destroying a std::thread that is still joinable would end the program.
  Join();
  state_ = std::move(other.state_);
  return *this;
}

bool Thread::Start(std::function<void()> work) {
  try {
    auto state = std::make_unique<State>();
    state->thread = std::thread(std::move(work));
    // Stored only once the thread exists, so a failed start leaves nothing to join.
    state_ = std::move(state);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Thread::Join() {
  if (state_ && state_->thread.joinable()) state_->thread.join();
}

bool Thread::joinable() const { return state_ && state_->thread.joinable(); }

}  // namespace quillcast
