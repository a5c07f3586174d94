#pragma once

// Four floats at a time, for the two loops that GCC 12 does not vectorise well by itself from
// plain code: the greying of the resampler's four-channel sums and the ditherer's eight rows
// (plain loops there took 2.3 and 2.5 times the instructions).

#include <cstdint>
#include <cstring>

#include "print/escpos/grey.hpp"

namespace kelvara::escpos::detail {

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

// to_level for values known to lie in [0, 255.5), where both clamps change nothing: a value
// below 255.5 rounds to at most 255 anyway. Sums of bytes under weights that add up to one (within
// a few units in the last place) and the grey formula's results stay in that range.
inline Float4 to_level_in_range(Float4 v) noexcept {
  const Int4 t = __builtin_convertvector(v, Int4);
  const Float4 frac = v - __builtin_convertvector(t, Float4);
  const Int4 up = frac >= splat(0.5f);  // -1 where true
  return __builtin_convertvector(t - up, Float4);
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

}  // namespace kelvara::escpos::detail
