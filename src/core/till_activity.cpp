/*
 * Counts in-flight commands under one mutex; each end records the injected clock's time for
 * quiet_for.
 */
#include "core/till_activity.hpp"

namespace kelvara {

void TillActivity::begin() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void TillActivity::end() {
  // The clock is read outside the lock, so a slow clock never holds the mutex.
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  --running_;
  ever_ = true;
  last_end_ = now;
}

bool TillActivity::in_flight() const {
  std::lock_guard lock(mutex_);
  return running_ > 0;
}

bool TillActivity::quiet_for(std::chrono::seconds quiet) const {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  return running_ == 0 && (!ever_ || now - last_end_ >= quiet);
}

}  // namespace kelvara
