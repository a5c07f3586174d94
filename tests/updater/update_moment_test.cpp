// When the updater speaks and restarts: never mid-sale in the background, never while a receipt is
// on its way.
#include "updater/updater.hpp"

#include "update_scene.hpp"
#include "updater_test_support.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace kelvara::updater {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using platform::DialogAnswer;

class UpdateMoment : public TwoKeys {
 protected:
  // Release 0.3.2, well signed, on the scene's server.
  static void offer(Scene& scene, const Packages& packages) {
    scene.server.serve("/kelvara-pos-0.3.2.tar.gz", {200, text_of(packages.good), {}});
    const Json manifest = {{"version", "0.3.2"},
                           {"url", scene.server.base() + "/kelvara-pos-0.3.2.tar.gz"},
                           {"signature", key_->sign_base64(packages.good, release_comment("0.3.2", "kelvara-pos-0.3.2.tar.gz"))}};
    scene.server.serve("/latest.json", {200, to_compact(manifest), {}});
  }
};

// Counts the flow's pauses of one length; each lasts a real 10 ms so that a waiting run does not spin.
struct CountedPauses {
  explicit CountedPauses(Scene& scene, std::chrono::seconds length) {
    scene.sleep = [this, length](std::chrono::seconds d) -> asio::awaitable<void> {
      if (d == length) ++count;
      asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
      co_await timer.async_wait(asio::use_awaitable);
    };
  }
  bool wait_for(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 1min;
    while (count.load() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::atomic<int> count{0};
};

// The background offer never comes up mid-sale: it waits while a print or drawer command runs and
// for a quiet minute after the last one.
TEST_F(UpdateMoment, TheBackgroundOfferWaitsForAQuietTill) {
  const Packages packages;
  Scene scene({DialogAnswer::First}, key_->public_key_setting());
  offer(scene, packages);
  CountedPauses pauses(scene, QUIET_POLL);
  std::optional<TillActivity::Busy> printing(scene.till);
  auto run = scene.start(false);
  ASSERT_TRUE(pauses.wait_for(3));
  EXPECT_TRUE(scene.dialogs.shown().empty());
  printing.reset();  // the receipt is out; the minute starts now
  const int before = pauses.count.load();
  ASSERT_TRUE(pauses.wait_for(before + 3));
  EXPECT_TRUE(scene.dialogs.shown().empty());
  scene.clock.advance(QUIET_BEFORE_OFFER);
  EXPECT_EQ(scene.outcome(run), R"({"status":"postponed","version":"0.3.2"})");
  EXPECT_EQ(scene.dialogs.shown().size(), 1u);
}

// "Perbarui sekarang" downloads, verifies and installs at once, and restarts only once the print
// in flight has ended. A check the cashier asked for is not held back.
TEST_F(UpdateMoment, TheRestartWaitsForThePrintInFlight) {
  const Packages packages;
  Scene scene({DialogAnswer::Second}, key_->public_key_setting());
  offer(scene, packages);
  CountedPauses pauses(scene, RESTART_POLL);
  std::optional<TillActivity::Busy> printing(scene.till);
  auto run = scene.start(true);
  ASSERT_TRUE(pauses.wait_for(3));
  EXPECT_EQ(scene.installed_version(), "0.3.2");
  {
    std::lock_guard lock(scene.mutex);
    EXPECT_FALSE(scene.restarted);
  }
  printing.reset();
  EXPECT_EQ(scene.outcome(run), "restart");
}

}  // namespace
}  // namespace kelvara::updater
