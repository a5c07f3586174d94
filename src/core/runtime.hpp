#pragma once

// The async runtime: a pool for command tasks and a pool for blocking work. Task results reach
// the main thread only through MainThread::post.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace kelvara {

// Runs closures on the thread of the shell's event loop.
class MainThread {
 public:
  virtual ~MainThread() = default;
  // May be called from any thread; `work` runs later on the main thread, in posting order.
  virtual void post(std::function<void()> work) = 0;
};

// A main thread for tests and tools: closures queue up until drained.
class QueuedMainThread final : public MainThread {
 public:
  void post(std::function<void()> work) override;
  // Runs what is queued now (and what those closures post); returns how many ran.
  std::size_t drain();
  // Waits until something is posted or the time-out passes, then drains.
  std::size_t wait_and_drain(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
};

// Text that describes a worker that did not finish normally.
[[nodiscard]] std::string describe_worker_failure(std::exception_ptr failure);

class Runtime {
 public:
  explicit Runtime(std::size_t task_threads = 2, std::size_t blocking_threads = 8);
  ~Runtime();  // stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops both pools and waits for the work running on them, however long it takes; what has not
  // started is dropped. Afterwards nothing of ours runs on another thread. Idempotent.
  void stop();

  // Stops both pools like stop(), but waits for the blocking work still running at most
  // `patience` (tasks never block, and are waited for). Returns whether all work has ended. May be
  // called again to wait some more. Blocking work that is still stuck when the runtime goes (a
  // server that never answers) is left behind rather than awaited: its pools stay alive for the
  // rest of the process and its result goes nowhere, so whatever it uses must stay alive too.
  [[nodiscard]] bool stop_within(std::chrono::milliseconds patience);

  [[nodiscard]] asio::thread_pool& tasks();
  [[nodiscard]] asio::thread_pool& blocking();

  // Starts a task on the task pool without waiting for it.
  void spawn(std::function<asio::awaitable<void>()> task);

  // Runs `work` on the blocking pool and resumes the awaiting task with its value; the task's
  // thread is free meanwhile. A worker that throws yields the failure's text as the error.
  // Pass a named closure (`auto work = [...]{...}; co_await run_blocking(std::move(work));`):
  // g++ 12 destroys a temporary closure with captures twice when it sits in a co_await expression
  // (GCC bug 100611, fixed in GCC 13).
  template <class F>
  [[nodiscard]] asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> run_blocking(F work) {
    using Result = std::expected<std::invoke_result_t<F>, std::string>;
    // Plain closures carry the work to the pool and the result back, so no capture of it ever
    // lives in a coroutine frame.
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [this](auto handler, F w) {
          asio::post(blocking(), [handler = std::move(handler), w = std::move(w)]() mutable {
            Result result;
            try {
              result = w();
            } catch (...) {
              result = std::unexpected(describe_worker_failure(std::current_exception()));
            }
            auto executor = asio::get_associated_executor(handler);
            asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          });
        },
        asio::use_awaitable, std::move(work));
  }

 private:
  struct Pools;
  // Stops the pools once; starts the thread that joins the blocking pool.
  void begin_stop();
  static void leave_behind(std::unique_ptr<Pools> pools);

  std::unique_ptr<Pools> pools_;
  bool stopping_ = false;
};

}  // namespace kelvara
