#pragma once

// What the cashier is doing at the till, as far as the desktop side sees it: the print and drawer
// commands in flight, and when the last one ended. The updater reads it to pick its moment: no
// offer mid-sale, no restart while a receipt is on its way. Any thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

namespace kelvara {

class TillActivity {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit TillActivity(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}
  TillActivity(const TillActivity&) = delete;
  TillActivity& operator=(const TillActivity&) = delete;

  // Held for the length of one print or drawer command; its end counts as the command's end.
  class Busy {
   public:
    explicit Busy(TillActivity& till) : till_(&till) { till_->begin(); }
    Busy(Busy&& other) noexcept : till_(std::exchange(other.till_, nullptr)) {}
    Busy& operator=(Busy&&) = delete;
    ~Busy() {
      if (till_) till_->end();
    }

   private:
    TillActivity* till_;
  };

  [[nodiscard]] bool in_flight() const;
  // Nothing in flight, and nothing ended within `quiet`.
  [[nodiscard]] bool quiet_for(std::chrono::seconds quiet) const;

 private:
  void begin();
  void end();

  Clock clock_;
  mutable std::mutex mutex_;
  int running_ = 0;
  bool ever_ = false;  // a command has ended since the start
  std::chrono::steady_clock::time_point last_end_{};
};

}  // namespace kelvara
