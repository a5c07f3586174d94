/*
 * Turns pixels into grey values: RGBA rows go through grey_value one pixel at a time, while opaque
 * grey rows, one byte per pixel, read a 256-entry table filled by the same formula, so both paths
 * give the same values.
 */
#include "print/escpos/grey.hpp"

#include <cstddef>

namespace kelvara::escpos::detail {
namespace {

struct OpaqueGreyTable {
  float value[256];
  OpaqueGreyTable() noexcept {
    for (unsigned i = 0; i < 256; ++i) {
      const auto c = static_cast<std::uint8_t>(i);
      // Entry i is the grey of an opaque pixel with R = G = B = i.
      value[i] = grey_value(c, c, c, 255);
    }
  }
};

}  // namespace

const float* opaque_grey() noexcept {
  // Filled on first call; the language initialises a function-local static once, even when first
  // calls race.
  static const OpaqueGreyTable table;
  return table.value;
}

void grey_row(const std::uint8_t* rgba, std::uint32_t width, float* out) noexcept {
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t* p = rgba + std::size_t{x} * 4;
    out[x] = grey_value(p[0], p[1], p[2], p[3]);
  }
}

void grey_row_of_opaque(const std::uint8_t* grey, std::uint32_t width, float* out) noexcept {
  const float* table = opaque_grey();
  // A byte is at most 255, so the index never leaves the table.
  for (std::uint32_t x = 0; x < width; ++x) out[x] = table[grey[x]];
}

}  // namespace kelvara::escpos::detail
