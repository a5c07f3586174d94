#include "core/runtime.hpp"

#include <asio/post.hpp>

#include <condition_variable>
#include <thread>
#include <vector>

namespace kelvara {

void QueuedMainThread::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  posted_.notify_all();
}

std::size_t QueuedMainThread::drain() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    ++ran;
  }
}

std::size_t QueuedMainThread::wait_and_drain(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    posted_.wait_for(lock, timeout, [this] { return !queue_.empty(); });
  }
  return drain();
}

std::string describe_worker_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked";
  }
}

struct Runtime::Pools {
  Pools(std::size_t task_threads, std::size_t blocking_threads) : tasks(task_threads), blocking(blocking_threads) {}

  asio::thread_pool tasks;
  asio::thread_pool blocking;
  // asio joins a pool without a time limit: a thread of its own does it, and says when it is done.
  std::thread joiner;
  std::mutex mutex;
  std::condition_variable joined_signal;
  bool joined = false;
};

// Pools whose blocking work was still stuck when their runtime went. Never destroyed, nor is what
// they hold: a stuck worker that wakes up still finds its pools, and hands its result to the
// stopped task pool, where it stays.
void Runtime::leave_behind(std::unique_ptr<Pools> pools) {
  static std::mutex* const mutex = new std::mutex;
  static auto* const left = new std::vector<std::unique_ptr<Pools>>;
  const std::lock_guard lock(*mutex);
  left->push_back(std::move(pools));
}

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : pools_(std::make_unique<Pools>(task_threads, blocking_threads)) {}

Runtime::~Runtime() {
  if (!stopping_) stop();
  bool joined = false;
  {
    const std::lock_guard lock(pools_->mutex);
    joined = pools_->joined;
  }
  if (joined) {
    pools_->joiner.join();
    return;
  }
  pools_->joiner.detach();
  leave_behind(std::move(pools_));
}

void Runtime::begin_stop() {
  if (stopping_) return;
  stopping_ = true;
  pools_->tasks.stop();
  pools_->blocking.stop();
  pools_->tasks.join();
  pools_->joiner = std::thread([pools = pools_.get()] {
    pools->blocking.join();
    {
      const std::lock_guard lock(pools->mutex);
      pools->joined = true;
    }
    pools->joined_signal.notify_all();
  });
}

void Runtime::stop() {
  begin_stop();
  std::unique_lock lock(pools_->mutex);
  pools_->joined_signal.wait(lock, [this] { return pools_->joined; });
}

bool Runtime::stop_within(std::chrono::milliseconds patience) {
  begin_stop();
  std::unique_lock lock(pools_->mutex);
  return pools_->joined_signal.wait_for(lock, patience, [this] { return pools_->joined; });
}

asio::thread_pool& Runtime::tasks() { return pools_->tasks; }

asio::thread_pool& Runtime::blocking() { return pools_->blocking; }

void Runtime::spawn(std::function<asio::awaitable<void>()> task) {
  asio::co_spawn(pools_->tasks, std::move(task), asio::detached);
}

}  // namespace kelvara
