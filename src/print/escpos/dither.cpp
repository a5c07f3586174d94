#include "print/escpos/dither.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "print/escpos/vector4.hpp"

namespace kelvara::escpos::detail {
namespace {

constexpr unsigned LANES = 4;
constexpr unsigned VECTORS = 2;
constexpr unsigned GROUP = Ditherer::GROUP;
constexpr std::ptrdiff_t LAG = Ditherer::LAG;
static_assert(LANES * VECTORS == GROUP, "the steps below are written for two vectors of four rows");

// Floyd-Steinberg: rows top to bottom, each left to right, threshold 128, the error spread 7/16
// right, 3/16 below left, 5/16 below, 1/16 below right. Eight rows are dithered together, one in
// each lane of two vectors: in step s, row r visits pixel s - 2r. By then the row above has passed
// pixel s - 2r + 1, so every error that pixel receives from above has arrived, and the rows of a
// step do not depend on one another.
//
// Each row gathers, in registers, the error it sends to the row below in the order of a
// whole-picture buffer (from the pixels above-left, above and above-right, one addition each),
// and hands the finished value to the row below for the next step; only the group's first row
// reads its values from memory, and only its last row writes the values of the row after the
// group. Every value thus receives the same additions in the same order as in a whole-picture
// buffer, so the dots are the same.
class Wave {
 public:
  Wave(float* const* rows, float* below, std::ptrdiff_t width, std::uint8_t* steps) noexcept
      : width_(width), first_(rows[0]), below_(below), steps_(steps) {
    for (unsigned r = 0; r < GROUP; ++r) below_of_[r] = r + 1 < GROUP ? rows[r + 1] : below;
    for (unsigned r = 0; r < GROUP; ++r) ahead_[r / LANES][r % LANES] = below_of_[r][0];
  }

  void run() noexcept {
    const std::ptrdiff_t last = width_ + LAG * (GROUP - 1);
    const std::ptrdiff_t middle_from = std::min<std::ptrdiff_t>(LAG * (GROUP - 1) + 1, last + 1);
    const std::ptrdiff_t middle_to = std::max<std::ptrdiff_t>(middle_from, width_ - 1);
    for (std::ptrdiff_t s = 0; s < middle_from; ++s) edge_step(s);
    for (std::ptrdiff_t s = middle_from; s < middle_to; ++s) middle_step(s);
    for (std::ptrdiff_t s = middle_to; s <= last; ++s) edge_step(s);
  }

 private:
  // The row below row r, into which row r looks ahead: pixel x + 1 = s - 2r + 1 in step s.
  [[nodiscard]] float ahead_in(unsigned r, std::ptrdiff_t s) const noexcept { return below_of_[r][s - LAG * r + 1]; }

  // A step with some row outside the picture or at its edges, one row at a time. Pixel x = width
  // finishes the value below the row's last pixel.
  void edge_step(std::ptrdiff_t s) noexcept {
    Float4 finished[VECTORS] = {handed_[0], handed_[1]};
    unsigned white = 0;
    for (unsigned r = 0; r < GROUP; ++r) {
      const std::ptrdiff_t x = s - LAG * static_cast<std::ptrdiff_t>(r);
      if (x < 0 || x > width_) continue;
      const unsigned v = r / LANES;
      const unsigned l = r % LANES;
      float out = 0.0f;
      bool has_out = false;
      if (x == width_) {
        out = under_[v][l];
        has_out = true;
      } else {
        const float in = r == 0 ? first_[x] : handed_[(r - 1) / LANES][(r - 1) % LANES];
        const float value = in + carry_[v][l];
        const bool is_white = value >= 128.0f;
        const float e = value - (is_white ? 255.0f : 0.0f);
        white |= (is_white ? 1u : 0u) << r;
        carry_[v][l] = e * (7.0f / 16.0f);
        if (x > 0) {
          out = under_[v][l] + e * (3.0f / 16.0f);
          has_out = true;
        }
        under_[v][l] = ahead_[v][l] + e * (5.0f / 16.0f);
        if (x + 1 < width_) ahead_[v][l] = ahead_in(r, s) + e * (1.0f / 16.0f);
      }
      if (has_out) {
        finished[v][l] = out;
        if (r + 1 == GROUP) below_[x - 1] = out;
      }
    }
    handed_[0] = finished[0];
    handed_[1] = finished[1];
    steps_[s] = static_cast<std::uint8_t>(white);
  }

  // A step with every row at a pixel x with 0 < x < width - 1.
  void middle_step(std::ptrdiff_t s) noexcept {
    const Float4 in[VECTORS] = {
        __builtin_shufflevector(Float4{first_[s], 0.0f, 0.0f, 0.0f}, handed_[0], 0, 4, 5, 6),
        __builtin_shufflevector(handed_[0], handed_[1], 3, 4, 5, 6),
    };
    unsigned white = 0;
    for (unsigned v = 0; v < VECTORS; ++v) {
      const Float4 value = in[v] + carry_[v];
      const Int4 is_white = value >= splat(128.0f);
      // value - 0 is value, bit for bit; a masked constant rather than a branch, which dithering
      // would make unpredictable.
      const Float4 e = value - reinterpret_cast<Float4>(is_white & reinterpret_cast<Int4>(splat(255.0f)));
      white |= lane_bits(is_white) << (LANES * v);
      carry_[v] = e * (7.0f / 16.0f);
      handed_[v] = under_[v] + e * (3.0f / 16.0f);
      under_[v] = ahead_[v] + e * (5.0f / 16.0f);
      const unsigned r = LANES * v;
      const Float4 below_ahead = {ahead_in(r, s), ahead_in(r + 1, s), ahead_in(r + 2, s), ahead_in(r + 3, s)};
      ahead_[v] = below_ahead + e * (1.0f / 16.0f);
    }
    below_[s - LAG * (GROUP - 1) - 1] = handed_[VECTORS - 1][LANES - 1];
    steps_[s] = static_cast<std::uint8_t>(white);
  }

  std::ptrdiff_t width_;
  const float* first_;
  float* below_;
  std::uint8_t* steps_;
  const float* below_of_[GROUP];
  Float4 carry_[VECTORS] = {};   // 7/16 of the left neighbour's error
  Float4 under_[VECTORS] = {};   // value below the left neighbour, waiting for this pixel's 3/16
  Float4 ahead_[VECTORS] = {};   // value below this pixel, holding the left neighbour's 1/16
  Float4 handed_[VECTORS] = {};  // finished values for each row below, from the last step
};

}  // namespace

void Ditherer::DotRow::pack(std::uint8_t* out) const noexcept {
  static_assert(std::endian::native == std::endian::little, "eight step bytes are read as one number");
  std::uint32_t k = 0;
  for (; (k + 1) * 8 <= width; ++k) {
    std::uint64_t eight = 0;
    std::memcpy(&eight, steps + std::size_t{k} * 8, 8);
    // One bit per byte, the first byte's in bit 0; the multiplication gathers byte i's bit
    // into bit 63 - i (no two partial products meet below bit 64).
    const std::uint64_t bits = (~eight >> lane) & 0x0101010101010101ull;
    out[k] = static_cast<std::uint8_t>((bits * 0x8040201008040201ull) >> 56);
  }
  if (k * 8 < width) {
    unsigned byte = 0;
    for (std::uint32_t x = k * 8; x < width; ++x) byte |= (dot(x) ? 0x80u : 0u) >> (x - k * 8);
    out[k] = static_cast<std::uint8_t>(byte);
  }
}

Ditherer::Ditherer(std::uint32_t width)
    : width_(width), store_((GROUP + 2) * std::size_t{width}), steps_(std::size_t{width} + LAG * (GROUP - 1) + 1 + 8) {
  for (unsigned i = 0; i < GROUP + 2; ++i) rows_[i] = store_.data() + i * std::size_t{width};
}

void Ditherer::dither_group(float* below) noexcept { Wave(rows_, below, width_, steps_.data()).run(); }

}  // namespace kelvara::escpos::detail
