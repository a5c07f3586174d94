// The end of the runtime: blocking work that finishes is waited for, work that is stuck (a server
// that never answers) is left behind, and the runtime still goes.
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

namespace kelvara {
namespace {

// Blocking work that holds its worker until the test lets it go. Shared with the work, which may
// outlive the test.
struct Gate {
  std::promise<void> started;
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;

  void let_go() {
    {
      const std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

// A task awaiting work that waits at `gate`, as a print command awaits its delivery; returns once
// the work runs.
void start_held_work(Runtime& runtime, const std::shared_ptr<Gate>& gate) {
  auto started = gate->started.get_future();
  runtime.spawn([&runtime, gate]() -> asio::awaitable<void> {
    auto work = [gate] {
      gate->started.set_value();
      std::unique_lock lock(gate->mutex);
      gate->opened.wait(lock, [&] { return gate->open; });
      return 1;
    };
    (void)co_await runtime.run_blocking(std::move(work));
  });
  started.wait();
}

TEST(RuntimeEnd, StuckBlockingWorkIsLeftBehind) {
  const auto gate = std::make_shared<Gate>();
  {
    Runtime runtime(1, 2);
    start_held_work(runtime, gate);
    EXPECT_FALSE(runtime.stop_within(std::chrono::milliseconds(20)));
    EXPECT_FALSE(runtime.stop_within(std::chrono::milliseconds(0)));  // asked again: still stuck
  }  // the runtime goes without waiting for the work
  // Woken after its runtime went, the work ends on the pools left behind.
  gate->let_go();
}

TEST(RuntimeEnd, BlockingWorkThatEndsIsWaitedFor) {
  const auto gate = std::make_shared<Gate>();
  Runtime runtime(1, 2);
  start_held_work(runtime, gate);
  gate->let_go();
  EXPECT_TRUE(runtime.stop_within(std::chrono::minutes(1)));
  EXPECT_TRUE(runtime.stop_within(std::chrono::milliseconds(0)));
  runtime.stop();  // and stop() after it returns at once
}

TEST(RuntimeEnd, AnIdleRuntimeStops) {
  Runtime runtime(1, 1);
  EXPECT_TRUE(runtime.stop_within(std::chrono::minutes(1)));
}

}  // namespace
}  // namespace kelvara
