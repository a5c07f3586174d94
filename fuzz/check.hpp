#pragma once

// A promise a fuzz target checks: broken, the run stops where it happened, and the fuzzer keeps
// the input as a crash.

#include <cstdlib>

namespace kelvara::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace kelvara::fuzz
