#pragma once

// Triangle-filter resampling to the paper width, separable, vertical pass first, single-precision
// intermediate values; target rows come out top to bottom, already grey.

#include <cstdint>
#include <vector>

#include "print/escpos/png_source.hpp"

namespace kelvara::escpos::detail {

// Contributions of source samples to each target sample along one axis, computed once per
// picture: target i takes `count` samples from source index first[i], with the weights
// weights[i * count ...]. Windows narrower than the widest are padded with zero weights (shifted
// left at the far edge): adding p * 0 to a sum of non-negative terms leaves it unchanged, so every
// window can be run with the same count.
struct Taps {
  std::uint32_t count = 1;
  std::vector<std::uint32_t> first;
  std::vector<float> weights;

  [[nodiscard]] const float* of(std::uint32_t i) const noexcept { return weights.data() + std::size_t{i} * count; }
};

[[nodiscard]] Taps make_taps(std::uint32_t src, std::uint32_t dst);

// A target row whose source rows are all opaque grey is filtered on one channel: R, G and B see
// the same numbers and operations and so give the same value, and alpha, a constant 255 filtered
// by weights summing to one within a few units in the last place, rounds back to 255; the grey of
// such a pixel is the table's.
class Resampler {
 public:
  Resampler(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t width, std::uint32_t height);

  // How many source rows must be at hand at once when they arrive top to bottom and are dropped
  // once no later target row uses them.
  [[nodiscard]] std::uint32_t rows_needed() const;
  [[nodiscard]] std::uint32_t last_source_row(std::uint32_t y) const noexcept {
    return vertical_.first[y] + vertical_.count - 1;
  }

  // Target row y as grey values; rows.row(j) gives source row j as a SourceRow.
  template <class Rows>
  void grey_row_of(std::uint32_t y, const Rows& rows, float* out) {
    for (std::uint32_t k = 0; k < vertical_.count; ++k) picked_[k] = rows.row(vertical_.first[y] + k);
    grey_row_of_picked(y, out);
  }

 private:
  void grey_row_of_picked(std::uint32_t y, float* out);

  std::uint32_t src_width_;
  std::uint32_t width_;
  Taps vertical_;
  Taps horizontal_;
  std::vector<SourceRow> picked_;
  std::vector<const std::uint8_t*> pointers_;
  std::vector<float> column_;
};

}  // namespace kelvara::escpos::detail
