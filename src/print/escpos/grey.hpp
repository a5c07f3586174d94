#pragma once

// Rounding to levels and the grey of a pixel: luminance composited on white paper, darkened by
// the square law. Shared by the resampler (which greys its sums) and the unscaled path.

#include <cstdint>
#include <cstring>

namespace kelvara::escpos::detail {

// ---- Four values at a time ----

// Four floats that the compiler keeps in one vector register (GCC and Clang vector extensions;
// plain scalar code where the target has no vectors). Each lane sees the same operations in the
// same order as one value at a time would, so results are bit for bit those of scalar code.
using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));
using Byte4 = std::uint8_t __attribute__((vector_size(4)));

inline Float4 splat(float v) noexcept { return Float4{v, v, v, v}; }

inline Float4 load4(const float* p) noexcept {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline Float4 load4(const std::uint8_t* p) noexcept {
  Byte4 v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, Float4);
}

inline void store4(float* p, Float4 v) noexcept { std::memcpy(p, &v, sizeof v); }

// Bit i set where lane i of a comparison result is true.
inline unsigned lane_bits(Int4 mask) noexcept {
#if defined(__SSE__)
  return static_cast<unsigned>(__builtin_ia32_movmskps(reinterpret_cast<Float4>(mask)));
#else
  const Int4 bits = mask & Int4{1, 2, 4, 8};
  return static_cast<unsigned>(bits[0] | bits[1] | bits[2] | bits[3]);
#endif
}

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

// The same for values known to lie in [0, 255.5), where both clamps change nothing: a value
// below 255.5 rounds to at most 255 anyway. Sums of bytes under weights that add up to one (within
// a few units in the last place) and the grey formula's results stay in that range.
inline Float4 to_level_in_range(Float4 v) noexcept {
  const Int4 t = __builtin_convertvector(v, Int4);
  const Float4 frac = v - __builtin_convertvector(t, Float4);
  const Int4 up = frac >= splat(0.5f);  // -1 where true
  return __builtin_convertvector(t - up, Float4);
}

// ---- Grey ----

// Luminance composited on white paper, then darkened by the square law: thermal dots spread, so
// mid-tones are printed lighter than asked. Unrounded; for one pixel (float) or four (Float4).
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

// Four pixels as four vectors, one per channel.
struct Planes {
  Float4 r, g, b, a;
};

// From four vectors, one per pixel (R, G, B, A).
inline Planes planes(Float4 p0, Float4 p1, Float4 p2, Float4 p3) noexcept {
  const Float4 rg01 = __builtin_shufflevector(p0, p1, 0, 4, 1, 5);
  const Float4 rg23 = __builtin_shufflevector(p2, p3, 0, 4, 1, 5);
  const Float4 ba01 = __builtin_shufflevector(p0, p1, 2, 6, 3, 7);
  const Float4 ba23 = __builtin_shufflevector(p2, p3, 2, 6, 3, 7);
  return {__builtin_shufflevector(rg01, rg23, 0, 1, 4, 5), __builtin_shufflevector(rg01, rg23, 2, 3, 6, 7),
          __builtin_shufflevector(ba01, ba23, 0, 1, 4, 5), __builtin_shufflevector(ba01, ba23, 2, 3, 6, 7)};
}

// The grey of four pixels given as channel levels.
inline Float4 grey4(const Planes& p) noexcept { return to_level_in_range(darkened(p.r, p.g, p.b, p.a)); }

// Four pixels whose alpha levels are all 0 (a logo's transparent background, say) are white
// paper: alpha = 0 gives lum * 0 + 1 * 255 = 255 whatever the colour, and 255 stays 255.
inline bool transparent4(Float4 alpha_levels) noexcept { return lane_bits(alpha_levels < splat(0.5f)) == 0xF; }

// Opaque greys (white paper, black text, anti-aliased edges: most of a receipt) take their value
// from a table filled by the same computation.
[[nodiscard]] const float* opaque_grey() noexcept;

// A row of 8-bit RGBA, and a row of opaque greys given by one byte per pixel, as grey values.
void grey_row(const std::uint8_t* rgba, std::uint32_t width, float* out) noexcept;
void grey_row_of_opaque(const std::uint8_t* grey, std::uint32_t width, float* out) noexcept;

}  // namespace kelvara::escpos::detail
