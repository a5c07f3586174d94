#include "print/escpos/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "print/escpos/grey.hpp"
#include "print/escpos/vector4.hpp"

namespace kelvara::escpos::detail {
namespace {

// One target index's window as the filter defines it, with the zero weights at either end
// dropped: source indices from `start`, their weights appended to `all`; returns the count.
std::uint32_t window_of(std::uint32_t i, std::uint32_t src, float ratio, float support, std::uint32_t& start,
                        std::vector<float>& window, std::vector<float>& all) {
  const float centre = (static_cast<float>(i) + 0.5f) * ratio;
  const auto last = static_cast<std::int64_t>(src) - 1;
  const std::int64_t lo = std::clamp(static_cast<std::int64_t>(std::floor(centre - support)), std::int64_t{0}, last);
  const std::int64_t hi =
      std::clamp(static_cast<std::int64_t>(std::ceil(centre + support)), lo + 1, static_cast<std::int64_t>(src));
  const float mid = centre - 0.5f;
  window.clear();
  float sum = 0.0f;
  for (std::int64_t j = lo; j < hi; ++j) {
    const float t = std::fabs((static_cast<float>(j) - mid) / support);
    const float w = t < 1.0f ? 1.0f - t : 0.0f;
    window.push_back(w);
    sum += w;
  }
  std::size_t begin = 0;
  std::size_t end = window.size();
  if (sum > 0.0f) {
    for (float& w : window) w /= sum;
    while (end - begin > 1 && window[begin] == 0.0f) ++begin;
    while (end - begin > 1 && window[end - 1] == 0.0f) --end;
  } else {
    // Unreachable for finite sizes (the sample nearest the centre always weighs at least 0.5);
    // kept so that a division by zero can never happen.
    window.assign(1, 1.0f);
    begin = 0;
    end = 1;
  }
  start = static_cast<std::uint32_t>(lo + static_cast<std::int64_t>(begin));
  all.insert(all.end(), window.begin() + static_cast<std::ptrdiff_t>(begin),
             window.begin() + static_cast<std::ptrdiff_t>(end));
  return static_cast<std::uint32_t>(end - begin);
}

// Vertical pass: out[i] = sum over k of rows[k][i] * w[k], added in ascending k. The sum starts
// from the first product rather than from zero, which gives the same bits (0 + p = p for p >= 0).
void vertical_pass(const std::uint8_t* const* rows, const float* w, std::uint32_t n, std::size_t len,
                   float* out) noexcept {
  const std::uint8_t* s = rows[0];
  const float w0 = w[0];
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<float>(s[i]) * w0;
  for (std::uint32_t k = 1; k < n; ++k) {
    s = rows[k];
    const float wk = w[k];
    for (std::size_t i = 0; i < len; ++i) out[i] += static_cast<float>(s[i]) * wk;
  }
}

// The horizontal pass's view of one axis's taps, the tap count fixed at compile time when N != 0.
template <std::uint32_t N>
struct Window {
  const std::uint32_t* first;
  const float* weights;
  std::uint32_t n;

  explicit Window(const Taps& taps) noexcept
      : first(taps.first.data()), weights(taps.weights.data()), n(N != 0 ? N : taps.count) {}
  [[nodiscard]] std::uint32_t count() const noexcept { return N != 0 ? N : n; }
};

// Horizontal pass over RGBA, the four channels of a pixel in one vector: `col` holds the source
// row's channels; the sums for target pixel x.
template <std::uint32_t N>
inline Float4 horizontal_pixel(const float* col, const Window<N>& taps, std::uint32_t x) noexcept {
  const std::uint32_t n = taps.count();
  const float* w = taps.weights + std::size_t{x} * n;
  const float* p = col + std::size_t{taps.first[x]} * 4;
  Float4 acc = load4(p) * w[0];
  for (std::uint32_t k = 1; k < n; ++k) acc += load4(p + std::size_t{k} * 4) * w[k];
  return acc;
}

// Each pixel's sums rounded to levels and turned into its grey, four pixels at a time. Sums stay
// within [0, 255.5): the vertical and horizontal weights each add up to one within a few units in
// the last place.
template <std::uint32_t N>
void horizontal_rgba_grey(const float* col, const Taps& all, std::uint32_t width, float* out) noexcept {
  const Window<N> taps(all);
  std::uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const Planes sums = planes(horizontal_pixel(col, taps, x), horizontal_pixel(col, taps, x + 1),
                               horizontal_pixel(col, taps, x + 2), horizontal_pixel(col, taps, x + 3));
    if (transparent4(sums.a)) {  // sums below 0.5 are level 0
      store4(out + x, splat(255.0f));
      continue;
    }
    store4(out + x, grey4({to_level_in_range(sums.r), to_level_in_range(sums.g), to_level_in_range(sums.b),
                           to_level_in_range(sums.a)}));
  }
  for (; x < width; ++x) {
    const Float4 sums = horizontal_pixel(col, taps, x);
    out[x] = to_level(darkened(to_level(sums[0]), to_level(sums[1]), to_level(sums[2]), to_level(sums[3])));
  }
}

// The same over one channel, each sum rounded and turned into its grey by the table.
template <std::uint32_t N>
void horizontal_grey(const float* col, const Taps& all, std::uint32_t width, float* out) noexcept {
  const Window<N> taps(all);
  const std::uint32_t n = taps.count();
  const float* table = opaque_grey();
  for (std::uint32_t x = 0; x < width; ++x) {
    const float* w = taps.weights + std::size_t{x} * n;
    const float* p = col + taps.first[x];
    float acc = p[0] * w[0];
    for (std::uint32_t k = 1; k < n; ++k) acc += p[k] * w[k];
    out[x] = table[to_byte(acc)];
  }
}

// Calls f.template operator()<N>() with N the tap count when it is a usual small one (enlarging
// takes two or three, halving four or five), so that the inner loops are unrolled; N = 0 otherwise.
template <class F>
void with_tap_count(std::uint32_t count, F&& f) {
  switch (count) {
    case 1: f.template operator()<1>(); break;
    case 2: f.template operator()<2>(); break;
    case 3: f.template operator()<3>(); break;
    case 4: f.template operator()<4>(); break;
    case 5: f.template operator()<5>(); break;
    default: f.template operator()<0>(); break;
  }
}

}  // namespace

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<std::uint32_t> starts(dst);
  std::vector<std::uint32_t> sizes(dst);
  std::vector<float> all;
  std::vector<float> window;
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  const float support = std::max(1.0f, ratio);
  for (std::uint32_t i = 0; i < dst; ++i) sizes[i] = window_of(i, src, ratio, support, starts[i], window, all);
  // The same windows, all of the widest size.
  Taps taps;
  taps.count = std::max<std::uint32_t>(1, *std::max_element(sizes.begin(), sizes.end()));
  taps.first.resize(dst);
  taps.weights.assign(std::size_t{dst} * taps.count, 0.0f);
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const std::uint32_t start = std::min(starts[i], src - taps.count);  // count <= src: windows lie inside
    taps.first[i] = start;
    std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(at), sizes[i],
                taps.weights.begin() + static_cast<std::ptrdiff_t>(std::size_t{i} * taps.count + (starts[i] - start)));
    at += sizes[i];
  }
  return taps;
}

Resampler::Resampler(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t width, std::uint32_t height)
    : src_width_(src_width),
      width_(width),
      vertical_(make_taps(src_height, height)),
      horizontal_(make_taps(src_width, width)),
      picked_(vertical_.count),
      pointers_(vertical_.count),
      column_(std::size_t{src_width} * 4) {}

std::uint32_t Resampler::rows_needed() const {
  std::uint32_t reached = 0;
  std::uint32_t keep = 1;
  for (std::uint32_t first : vertical_.first) {
    reached = std::max(reached, first + vertical_.count);
    keep = std::max(keep, reached - first);
  }
  return keep;
}

void Resampler::grey_row_of_picked(std::uint32_t y, float* out) {
  const bool opaque = std::all_of(picked_.begin(), picked_.end(), [](const SourceRow& r) { return r.opaque_grey; });
  for (std::uint32_t k = 0; k < vertical_.count; ++k) pointers_[k] = opaque ? picked_[k].grey : picked_[k].rgba;
  vertical_pass(pointers_.data(), vertical_.of(y), vertical_.count, std::size_t{src_width_} * (opaque ? 1 : 4),
                column_.data());
  with_tap_count(horizontal_.count, [&]<std::uint32_t N>() {
    if (opaque) {
      horizontal_grey<N>(column_.data(), horizontal_, width_, out);
    } else {
      horizontal_rgba_grey<N>(column_.data(), horizontal_, width_, out);
    }
  });
}

}  // namespace kelvara::escpos::detail
