#pragma once

// The encoder's copy of a picture that must encode; a failure fails the test with its text.

#include "print/escpos/escpos.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kelvara::escpos {

using Bytes = std::vector<std::uint8_t>;

inline Bytes encode_ok(const Bytes& png, std::uint8_t paper, bool cut) {
  auto out = encode_raster(png, paper, cut);
  EXPECT_TRUE(out.has_value()) << out.error();
  return out.value_or(Bytes{});
}

}  // namespace kelvara::escpos
