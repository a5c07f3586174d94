#include "core/runtime.hpp"
#include "platform/dialogs.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <future>
#include <thread>

namespace kelvara::platform {
namespace {

// Shows nothing: answers from the queued main thread, as the GTK backend does from the GLib loop.
class QueuedDialogs final : public Dialogs {
 public:
  explicit QueuedDialogs(QueuedMainThread& main) : main_(main) {}
  void show(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer) override {
    main_.post([this, dialog = std::move(dialog), on_answer = std::move(on_answer)] {
      shown.push_back(dialog);
      on_answer(next);
    });
  }
  std::vector<MessageDialog> shown;
  DialogAnswer next = DialogAnswer::First;

 private:
  QueuedMainThread& main_;
};

TEST(AsyncShow, TheAnswerResumesTheTaskOnItsOwnExecutorWhileNoThreadWaits) {
  QueuedMainThread main;
  QueuedDialogs dialogs(main);
  Runtime runtime(1, 1);
  for (const auto want : {DialogAnswer::First, DialogAnswer::Second, DialogAnswer::None}) {
    dialogs.next = want;
    std::promise<std::pair<DialogAnswer, bool>> result;
    runtime.spawn([&]() -> asio::awaitable<void> {
      const auto worker = std::this_thread::get_id();
      // Named, not a temporary inside co_await (see async_show).
      MessageDialog dialog{"Pembaruan Kelvara POS", "pesan", "Nanti", "Perbarui sekarang"};
      const auto answer = co_await async_show(dialogs, std::move(dialog), asio::use_awaitable);
      result.set_value({answer, std::this_thread::get_id() == worker});
    });
    auto future = result.get_future();
    // The task is suspended, its thread free, until the main thread answers.
    while (main.wait_and_drain(std::chrono::milliseconds(100)) == 0) {
    }
    const auto [answer, same_thread] = future.get();
    EXPECT_EQ(answer, want);
    EXPECT_TRUE(same_thread);
  }
  ASSERT_EQ(dialogs.shown.size(), 3u);
  EXPECT_EQ(dialogs.shown[0].second_label, "Perbarui sekarang");
}

}  // namespace
}  // namespace kelvara::platform
