// The library's threads (src/base/thread.h) for the fuzz targets: kept once
// started, each taking one piece of work after another, so that inputs by
// the million start no thread after the first few. AddressSanitizer keeps
// a record of every thread ever started; with a thread or more started for
// each input, a long run grew by megabytes a minute towards its memory
// limit.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread.h"

namespace quillcast {

namespace {

// One piece of work and whether it has returned.
struct Job {
  std::function<void()> work;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// A kept thread: it waits for a job, runs it, and offers itself again.
class Worker {
 public:
  void Give(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mu_);
      job_ = std::move(job);
    }
    cv_.notify_one();
  }

  void Run();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Job> job_;
};

std::mutex poolMu;
std::deque<Worker*>* idle = new std::deque<Worker*>;  // never destroyed: its threads outlive exit

void Worker::Run() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return job_ != nullptr; });
      job = std::move(job_);
    }
    job->work();
    job->work = nullptr;
    // Offered again before the job is told done, so that a caller that
    // starts the next job as soon as this one is joined finds it.
    {
      std::lock_guard lock(poolMu);
      idle->push_back(this);
    }
    {
      std::lock_guard lock(job->mu);
      job->done = true;
    }
    job->cv.notify_all();
  }
}

}  // namespace

struct Thread::State {
  std::shared_ptr<Job> job;
  bool joined = false;
};

Thread::Thread() = default;
Thread::~Thread() { Join(); }
Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  Join();
  state_ = std::move(other.state_);
  return *this;
}

bool Thread::Start(std::function<void()> work) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  Worker* worker = nullptr;
  {
    std::lock_guard lock(poolMu);
    if (!idle->empty()) {
      worker = idle->front();
      idle->pop_front();
    }
  }
  if (worker == nullptr) {
    worker = new Worker;
    try {
      std::thread([worker] { worker->Run(); }).detach();
    } catch (const std::system_error&) {
      delete worker;
      return false;
    }
  }
  worker->Give(job);
  state_ = std::make_unique<State>();
  state_->job = std::move(job);
  return true;
}

void Thread::Join() {
  if (!state_ || state_->joined) return;
  std::unique_lock lock(state_->job->mu);
  state_->job->cv.wait(lock, [this] { return state_->job->done; });
  state_->joined = true;
}

bool Thread::joinable() const { return state_ && !state_->joined; }

}  // namespace quillcast
