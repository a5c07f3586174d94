#pragma once

// Rounding to levels and the grey of a pixel: luminance composited on white paper, darkened by
// the square law. Shared by the resampler (which greys its sums) and the unscaled path.

#include <cstdint>

namespace kelvara::escpos::detail {

// ---- Rounding ----

// Rounds half away from zero after clamping to 0..255; exact for every float in that range
// (v - trunc(v) is computed without rounding) and free of library calls, so loops vectorise.
inline float to_level(float v) noexcept {
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  const auto t = static_cast<std::int32_t>(v);
  const float frac = v - static_cast<float>(t);
  return static_cast<float>(t + static_cast<std::int32_t>(frac >= 0.5f));
}

inline std::uint8_t to_byte(float v) noexcept { return static_cast<std::uint8_t>(to_level(v)); }

// ---- Grey ----

// Luminance composited on white paper, then darkened by the square law: thermal dots spread, so
// mid-tones are printed lighter than asked. Unrounded; for one pixel (float) or several at once.
template <class F>
inline F darkened(F r, F g, F b, F a) noexcept {
  const F lum = 0.299f * r + 0.587f * g + 0.114f * b;
  const F alpha = a / 255.0f;
  const F v = lum * alpha + (1.0f - alpha) * 255.0f;
  const F n = v / 255.0f;
  return n * n * 255.0f;
}

inline float grey_value(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) noexcept {
  return to_level(darkened(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b), static_cast<float>(a)));
}

// Opaque greys (white paper, black text, anti-aliased edges: most of a receipt) take their value
// from a table filled by the same computation.
[[nodiscard]] const float* opaque_grey() noexcept;

// A row of 8-bit RGBA, and a row of opaque greys given by one byte per pixel, as grey values.
void grey_row(const std::uint8_t* rgba, std::uint32_t width, float* out) noexcept;
void grey_row_of_opaque(const std::uint8_t* grey, std::uint32_t width, float* out) noexcept;

}  // namespace kelvara::escpos::detail
