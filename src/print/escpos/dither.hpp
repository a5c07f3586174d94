#pragma once

// Floyd-Steinberg error diffusion, threshold 128, every row left to right, eight rows at a time;
// dot rows come out top to bottom, packed eight dots to a byte on demand.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelvara::escpos::detail {

class Ditherer {
 public:
  static constexpr unsigned GROUP = 8;             // rows dithered together
  static constexpr std::ptrdiff_t LAG = 2;         // pixels each row runs behind the one above

  // Dots of one row of a group: bit `lane` of steps[x] is set where pixel x stays white.
  struct DotRow {
    const std::uint8_t* steps;
    unsigned lane;
    std::uint32_t width;

    [[nodiscard]] bool dot(std::uint32_t x) const noexcept { return ((steps[x] >> lane) & 1u) == 0; }

    // Eight dots to a byte, bit 7 the leftmost.
    void pack(std::uint8_t* out) const noexcept;
  };

  explicit Ditherer(std::uint32_t width);

  // Where the next grey row goes; push() once it is filled.
  [[nodiscard]] float* input() noexcept { return rows_[filled_]; }

  // Dot rows go to emit(const DotRow&), top to bottom.
  template <class Emit>
  void push(Emit&& emit) {
    if (++filled_ < GROUP + 1) return;
    // A whole group and the row below it, which receives the group's last row's error.
    dither_group(rows_[GROUP]);
    for (unsigned r = 0; r < GROUP; ++r) emit(row(r));
    std::swap(rows_[0], rows_[GROUP]);
    filled_ = 1;
  }

  template <class Emit>
  void finish(Emit&& emit) {
    if (filled_ == 0) return;
    // Rows past the picture's end are dithered along and dropped: nothing flows upward, so they
    // change nothing above them. Their buffers hold earlier rows' values, all finite.
    dither_group(rows_[GROUP + 1]);
    for (unsigned r = 0; r < filled_; ++r) emit(row(r));
    filled_ = 0;
  }

 private:
  [[nodiscard]] DotRow row(unsigned r) const noexcept { return {steps_.data() + LAG * r, r, width_}; }

  void dither_group(float* below) noexcept;

  std::uint32_t width_;
  std::vector<float> store_;
  float* rows_[GROUP + 2] = {};
  std::vector<std::uint8_t> steps_;
  unsigned filled_ = 0;
};

}  // namespace kelvara::escpos::detail
