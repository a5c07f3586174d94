#include "print/escpos/escpos.hpp"

#include <spng.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace kelvara::escpos {
namespace detail {
namespace {

// ---- PNG decoding (libspng) ----

struct SpngFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;

std::string spng_text(int code) { return spng_strerror(code); }

// A decoder over an in-memory PNG with the limits set; open() reads up to IHDR so callers can
// refuse a size before anything large is allocated.
class PngReader {
 public:
  [[nodiscard]] std::expected<spng_ihdr, std::string> open(std::span<const std::uint8_t> png) {
    ctx_.reset(spng_ctx_new(0));
    if (!ctx_) return std::unexpected(spng_text(SPNG_EMEM));
    // An empty span may carry a null pointer, which libspng refuses as an argument; hand it a
    // valid address so that it judges the (empty) content itself.
    static constexpr std::uint8_t empty = 0;
    const void* data = png.empty() ? &empty : png.data();
    if (int rc = spng_set_png_buffer(ctx_.get(), data, png.size()); rc != 0) return std::unexpected(spng_text(rc));
    if (int rc = spng_set_image_limits(ctx_.get(), MAX_PNG_WIDTH, MAX_PNG_HEIGHT); rc != 0)
      return std::unexpected(spng_text(rc));
    if (int rc = spng_set_chunk_limits(ctx_.get(), MAX_PNG_CHUNK_BYTES, MAX_PNG_CHUNK_CACHE_BYTES); rc != 0)
      return std::unexpected(spng_text(rc));
    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx_.get(), &ihdr); rc != 0) return std::unexpected(spng_text(rc));
    // Checked before width * height * 4 is ever formed.
    if (std::uint64_t{ihdr.width} * ihdr.height > MAX_PNG_PIXELS) return std::unexpected(spng_text(SPNG_EUSER_HEIGHT));
    ihdr_ = ihdr;
    return ihdr;
  }

  // The whole picture at once.
  [[nodiscard]] std::expected<RgbaImage, std::string> decode() {
    RgbaImage image;
    image.width = ihdr_.width;
    image.height = ihdr_.height;
    if (auto size = checked_size(); !size) {
      return std::unexpected(std::move(size.error()));
    } else {
      image.pixels.resize(*size);
    }
    if (int rc = spng_decode_image(ctx_.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_RGBA8,
                                   SPNG_DECODE_TRNS);
        rc != 0)
      return std::unexpected(spng_text(rc));
    if (auto ok = finish(); !ok) return std::unexpected(std::move(ok.error()));
    return image;
  }

  // Row by row, top to bottom: start_rows() once, then next_row() for each row. Only for pictures
  // without interlacing, whose rows arrive complete and in order.
  [[nodiscard]] std::expected<void, std::string> start_rows() {
    if (auto size = checked_size(); !size) return std::unexpected(std::move(size.error()));
    if (int rc = spng_decode_image(ctx_.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
        rc != 0)
      return std::unexpected(spng_text(rc));
    return {};
  }

  // The decoder answers the last row with "end of image" instead of success.
  [[nodiscard]] int next_row(std::uint8_t* out) {
    const int rc = spng_decode_row(ctx_.get(), out, std::size_t{ihdr_.width} * 4);
    return rc == SPNG_EOI ? 0 : rc;
  }

  // Once every row is in: the rest of the file up to IEND. The image data may end before its last
  // chunk does, so that chunk's checksum, and the IEND chunk itself, are only checked here; a
  // picture whose file is damaged there is damaged.
  [[nodiscard]] std::expected<void, std::string> finish() {
    if (int rc = spng_decode_chunks(ctx_.get()); rc != 0) return std::unexpected(spng_text(rc));
    return {};
  }

 private:
  [[nodiscard]] std::expected<std::size_t, std::string> checked_size() {
    const std::size_t want = std::size_t{ihdr_.width} * ihdr_.height * 4;  // bounded by MAX_PNG_PIXELS in open()
    std::size_t size = 0;
    if (int rc = spng_decoded_image_size(ctx_.get(), SPNG_FMT_RGBA8, &size); rc != 0)
      return std::unexpected(spng_text(rc));
    if (size != want) return std::unexpected(spng_text(SPNG_EOVERFLOW));
    return size;
  }

  SpngCtx ctx_;
  spng_ihdr ihdr_{};
};

// The decoded rows that the resampler still needs, the last `keep` of them in a ring, each as
// RGBA and, when it is opaque grey (most rows of a receipt), as one byte per pixel. A picture
// without interlacing is decoded as its rows are asked for, so memory stays a few rows whatever
// the height; an interlaced one revisits every row in its passes and is decoded whole first.
class SourceRows {
 public:
  struct Row {
    const std::uint8_t* rgba = nullptr;
    const std::uint8_t* grey = nullptr;  // R of each pixel, meaningful when opaque_grey
    bool opaque_grey = false;
  };

  SourceRows(PngReader& reader, const spng_ihdr& ihdr, std::uint32_t keep)
      : reader_(reader),
        width_(ihdr.width),
        height_(ihdr.height),
        keep_(std::clamp<std::uint32_t>(keep, 1, std::max<std::uint32_t>(ihdr.height, 1))),
        interlaced_(ihdr.interlace_method != 0) {}

  [[nodiscard]] std::expected<void, std::string> start() {
    if (interlaced_) {
      auto image = reader_.decode();
      if (!image) return std::unexpected(std::move(image.error()));
      whole_ = std::move(image->pixels);
    } else if (auto ok = reader_.start_rows(); !ok) {
      return ok;
    }
    rgba_.resize(std::size_t{keep_} * width_ * 4);
    grey_.resize(std::size_t{keep_} * width_);
    rows_.resize(keep_);
    return {};
  }

  // Decodes rows up to and including `last`. Rows older than the last `keep` are gone.
  [[nodiscard]] std::expected<void, std::string> reach(std::uint32_t last) {
    for (; decoded_ <= last && decoded_ < height_; ++decoded_) {
      const std::uint32_t slot = decoded_ % keep_;
      std::uint8_t* rgba = rgba_.data() + std::size_t{slot} * width_ * 4;
      if (interlaced_) {
        std::memcpy(rgba, whole_.data() + std::size_t{decoded_} * width_ * 4, std::size_t{width_} * 4);
      } else if (int rc = reader_.next_row(rgba); rc != 0) {
        return std::unexpected(spng_text(rc));
      }
      std::uint8_t* grey = grey_.data() + std::size_t{slot} * width_;
      rows_[slot] = {rgba, grey, split_grey(rgba, grey, width_)};
    }
    return {};
  }

  // Every row is decoded even when the last ones are not needed, and the file is read to its end,
  // so that damage anywhere in it is found.
  [[nodiscard]] std::expected<void, std::string> finish() {
    if (height_ > 0) {
      if (auto ok = reach(height_ - 1); !ok) return ok;
    }
    // An interlaced picture was read to its end when it was decoded whole.
    return interlaced_ ? std::expected<void, std::string>{} : reader_.finish();
  }

  [[nodiscard]] const Row& row(std::uint32_t j) const noexcept { return rows_[j % keep_]; }

 private:
  // Copies R of each pixel and tells whether every pixel is opaque with R = G = B.
  static bool split_grey(const std::uint8_t* rgba, std::uint8_t* grey, std::uint32_t width) noexcept {
    unsigned differ = 0;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = rgba + std::size_t{x} * 4;
      differ |= static_cast<unsigned>((p[0] ^ p[1]) | (p[1] ^ p[2]) | (p[3] ^ 0xFF));
      grey[x] = p[0];
    }
    return differ == 0;
  }

  PngReader& reader_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t keep_;
  bool interlaced_;
  std::uint32_t decoded_ = 0;
  std::vector<std::uint8_t> whole_;
  std::vector<std::uint8_t> rgba_;
  std::vector<std::uint8_t> grey_;
  std::vector<Row> rows_;
};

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
struct OpaqueGreyTable {
  float value[256];
  OpaqueGreyTable() noexcept {
    for (unsigned i = 0; i < 256; ++i) {
      const auto c = static_cast<std::uint8_t>(i);
      value[i] = grey_value(c, c, c, 255);
    }
  }
};

const float* opaque_grey() noexcept {
  static const OpaqueGreyTable table;
  return table.value;
}

// From 8-bit RGBA.
void grey_row(const std::uint8_t* rgba, std::uint32_t width, float* out) noexcept {
  std::uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const std::uint8_t* p = rgba + std::size_t{x} * 4;
    const Planes levels = planes(load4(p), load4(p + 4), load4(p + 8), load4(p + 12));
    store4(out + x, transparent4(levels.a) ? splat(255.0f) : grey4(levels));
  }
  for (; x < width; ++x) {
    const std::uint8_t* p = rgba + std::size_t{x} * 4;
    out[x] = grey_value(p[0], p[1], p[2], p[3]);
  }
}

void grey_row_of_opaque(const std::uint8_t* grey, std::uint32_t width, float* out) noexcept {
  const float* table = opaque_grey();
  for (std::uint32_t x = 0; x < width; ++x) out[x] = table[grey[x]];
}

// ---- Triangle-filter resampling ----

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

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  // Each window as the filter defines it, zero weights at either end dropped.
  std::vector<std::uint32_t> starts(dst);
  std::vector<std::uint32_t> sizes(dst);
  std::vector<float> all;
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  const float support = std::max(1.0f, ratio);
  std::vector<float> window;
  for (std::uint32_t i = 0; i < dst; ++i) {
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
    starts[i] = static_cast<std::uint32_t>(lo + static_cast<std::int64_t>(begin));
    sizes[i] = static_cast<std::uint32_t>(end - begin);
    all.insert(all.end(), window.begin() + static_cast<std::ptrdiff_t>(begin),
               window.begin() + static_cast<std::ptrdiff_t>(end));
  }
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

// How many source rows the vertical pass needs at hand at once when they arrive top to bottom
// and are dropped once no later target row uses them.
std::uint32_t rows_to_keep(const Taps& vertical) {
  std::uint32_t reached = 0;
  std::uint32_t keep = 1;
  for (std::uint32_t first : vertical.first) {
    reached = std::max(reached, first + vertical.count);
    keep = std::max(keep, reached - first);
  }
  return keep;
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

template <std::uint32_t N>
void horizontal_rgba(const float* col, const Taps& all, std::uint32_t width, float* sums) noexcept {
  const Window<N> taps(all);
  for (std::uint32_t x = 0; x < width; ++x) store4(sums + std::size_t{x} * 4, horizontal_pixel(col, taps, x));
}

// The same, each pixel's sums rounded to levels and turned into its grey, four pixels at a time.
// Sums stay within [0, 255.5): the vertical and horizontal weights each add up to one within a few
// units in the last place.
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

// ---- Resampling a picture that arrives row by row ----

// Produces target rows top to bottom. A target row whose source rows are all opaque grey is
// filtered on one channel: R, G and B see the same numbers and operations and so give the same
// value, and alpha, a constant 255 filtered by weights summing to one within a few units in the
// last place, rounds back to 255; the grey of such a pixel is the table's.
class Resampler {
 public:
  Resampler(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t width, std::uint32_t height)
      : src_width_(src_width),
        width_(width),
        vertical_(make_taps(src_height, height)),
        horizontal_(make_taps(src_width, width)),
        pointers_(vertical_.count),
        column_(std::size_t{src_width} * 4),
        sums_(std::size_t{width} * 4) {}

  [[nodiscard]] std::uint32_t rows_needed() const { return rows_to_keep(vertical_); }
  [[nodiscard]] std::uint32_t last_source_row(std::uint32_t y) const noexcept {
    return vertical_.first[y] + vertical_.count - 1;
  }

  // Target row y's unrounded RGBA sums; `source(j)` gives source row j.
  template <class SourceRgba>
  const float* rgba_sums(std::uint32_t y, SourceRgba&& source) {
    for (std::uint32_t k = 0; k < vertical_.count; ++k) pointers_[k] = source(vertical_.first[y] + k);
    vertical_pass(pointers_.data(), vertical_.of(y), vertical_.count, std::size_t{src_width_} * 4, column_.data());
    with_tap_count(horizontal_.count, [&]<std::uint32_t N>() {
      horizontal_rgba<N>(column_.data(), horizontal_, width_, sums_.data());
    });
    return sums_.data();
  }

  // Target row y as grey values.
  void grey_row_of(std::uint32_t y, const SourceRows& rows, float* out) {
    const std::uint32_t first = vertical_.first[y];
    bool opaque = true;
    for (std::uint32_t k = 0; k < vertical_.count && opaque; ++k) opaque = rows.row(first + k).opaque_grey;
    for (std::uint32_t k = 0; k < vertical_.count; ++k) {
      const SourceRows::Row& row = rows.row(first + k);
      pointers_[k] = opaque ? row.grey : row.rgba;
    }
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

 private:
  std::uint32_t src_width_;
  std::uint32_t width_;
  Taps vertical_;
  Taps horizontal_;
  std::vector<const std::uint8_t*> pointers_;
  std::vector<float> column_;
  std::vector<float> sums_;
};

// ---- Dither ----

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
class Ditherer {
 public:
  static constexpr unsigned LANES = 4;
  static constexpr unsigned VECTORS = 2;
  static constexpr unsigned GROUP = LANES * VECTORS;  // rows dithered together
  static constexpr std::ptrdiff_t LAG = 2;            // pixels each row runs behind the one above

  // Dots of one row of a group: bit `lane` of steps[x] is set where pixel x stays white.
  struct DotRow {
    const std::uint8_t* steps;
    unsigned lane;
    std::uint32_t width;

    [[nodiscard]] bool dot(std::uint32_t x) const noexcept { return ((steps[x] >> lane) & 1u) == 0; }

    // Eight dots to a byte, bit 7 the leftmost.
    void pack(std::uint8_t* out) const noexcept {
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
  };

  explicit Ditherer(std::uint32_t width)
      : width_(width),
        store_((GROUP + 2) * std::size_t{width}),
        steps_(std::size_t{width} + LAG * (GROUP - 1) + 1 + 8) {
    for (unsigned i = 0; i < GROUP + 2; ++i) rows_[i] = store_.data() + i * std::size_t{width};
  }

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

  void dither_group(float* below) noexcept {
    const std::ptrdiff_t width = width_;
    const float* first = rows_[0];
    // The row below row r, into which row r looks ahead: pixel x + 1 = s - 2r + 1 in step s.
    const float* below_of[GROUP];
    for (unsigned r = 0; r < GROUP; ++r) below_of[r] = r + 1 < GROUP ? rows_[r + 1] : below;
    const auto ahead_in = [&](unsigned r, std::ptrdiff_t s) { return below_of[r][s - LAG * r + 1]; };
    std::uint8_t* steps = steps_.data();

    Float4 carry[VECTORS] = {};   // 7/16 of the left neighbour's error
    Float4 under[VECTORS] = {};   // value below the left neighbour, waiting for this pixel's 3/16
    Float4 ahead[VECTORS] = {};   // value below this pixel, holding the left neighbour's 1/16
    Float4 handed[VECTORS] = {};  // finished values for each row below, from the last step
    for (unsigned r = 0; r < GROUP; ++r) ahead[r / LANES][r % LANES] = below_of[r][0];

    // A step with some row outside the picture or at its edges, one row at a time. Pixel x = width
    // finishes the value below the row's last pixel.
    const auto edge_step = [&](std::ptrdiff_t s) {
      Float4 finished[VECTORS] = {handed[0], handed[1]};
      unsigned white = 0;
      for (unsigned r = 0; r < GROUP; ++r) {
        const std::ptrdiff_t x = s - LAG * static_cast<std::ptrdiff_t>(r);
        if (x < 0 || x > width) continue;
        const unsigned v = r / LANES;
        const unsigned l = r % LANES;
        float out = 0.0f;
        bool has_out = false;
        if (x == width) {
          out = under[v][l];
          has_out = true;
        } else {
          const float in = r == 0 ? first[x] : handed[(r - 1) / LANES][(r - 1) % LANES];
          const float value = in + carry[v][l];
          const bool is_white = value >= 128.0f;
          const float e = value - (is_white ? 255.0f : 0.0f);
          white |= (is_white ? 1u : 0u) << r;
          carry[v][l] = e * (7.0f / 16.0f);
          if (x > 0) {
            out = under[v][l] + e * (3.0f / 16.0f);
            has_out = true;
          }
          under[v][l] = ahead[v][l] + e * (5.0f / 16.0f);
          if (x + 1 < width) ahead[v][l] = ahead_in(r, s) + e * (1.0f / 16.0f);
        }
        if (has_out) {
          finished[v][l] = out;
          if (r + 1 == GROUP) below[x - 1] = out;
        }
      }
      handed[0] = finished[0];
      handed[1] = finished[1];
      steps[s] = static_cast<std::uint8_t>(white);
    };

    // A step with every row at a pixel x with 0 < x < width - 1.
    const auto middle_step = [&](std::ptrdiff_t s) {
      const Float4 in[VECTORS] = {
          __builtin_shufflevector(Float4{first[s], 0.0f, 0.0f, 0.0f}, handed[0], 0, 4, 5, 6),
          __builtin_shufflevector(handed[0], handed[1], 3, 4, 5, 6),
      };
      unsigned white = 0;
      for (unsigned v = 0; v < VECTORS; ++v) {
        const Float4 value = in[v] + carry[v];
        const Int4 is_white = value >= splat(128.0f);
        // value - 0 is value, bit for bit; a masked constant rather than a branch, which dithering
        // would make unpredictable.
        const Float4 e = value - reinterpret_cast<Float4>(is_white & reinterpret_cast<Int4>(splat(255.0f)));
        white |= lane_bits(is_white) << (LANES * v);
        carry[v] = e * (7.0f / 16.0f);
        handed[v] = under[v] + e * (3.0f / 16.0f);
        under[v] = ahead[v] + e * (5.0f / 16.0f);
        const unsigned r = LANES * v;
        const Float4 below_ahead = {ahead_in(r, s), ahead_in(r + 1, s), ahead_in(r + 2, s), ahead_in(r + 3, s)};
        ahead[v] = below_ahead + e * (1.0f / 16.0f);
      }
      below[s - LAG * (GROUP - 1) - 1] = handed[VECTORS - 1][LANES - 1];
      steps[s] = static_cast<std::uint8_t>(white);
    };

    const std::ptrdiff_t last = width + LAG * (GROUP - 1);
    const std::ptrdiff_t middle_from = std::min<std::ptrdiff_t>(LAG * (GROUP - 1) + 1, last + 1);
    const std::ptrdiff_t middle_to = std::max<std::ptrdiff_t>(middle_from, width - 1);
    for (std::ptrdiff_t s = 0; s < middle_from; ++s) edge_step(s);
    for (std::ptrdiff_t s = middle_from; s < middle_to; ++s) middle_step(s);
    for (std::ptrdiff_t s = middle_to; s <= last; ++s) edge_step(s);
  }

  static_assert(VECTORS == 2, "the steps above are written for two vectors");

  std::uint32_t width_;
  std::vector<float> store_;
  float* rows_[GROUP + 2] = {};
  std::vector<std::uint8_t> steps_;
  unsigned filled_ = 0;
};

// ---- Frame ----

std::uint8_t* put(std::uint8_t* out, std::span<const std::uint8_t> bytes) noexcept {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// Writes one copy into storage of its exact final size: ESC @, then dot rows as GS v 0 bands,
// then the trailer.
class BandWriter {
 public:
  BandWriter(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height)
      : at_(put(out.data(), ESC_INIT)), row_bytes_(width / 8), height_(height) {}

  // Room for the next row's W/8 bytes, after a band header when a band starts.
  std::uint8_t* next_row() noexcept {
    if (y_ % BAND_ROWS == 0) {
      const std::uint32_t rows = std::min(BAND_ROWS, height_ - y_);
      at_ = put(at_, GS_V0_PREFIX);
      *at_++ = static_cast<std::uint8_t>(row_bytes_ & 0xFF);
      *at_++ = static_cast<std::uint8_t>(row_bytes_ >> 8);
      *at_++ = static_cast<std::uint8_t>(rows & 0xFF);
      *at_++ = static_cast<std::uint8_t>(rows >> 8);
    }
    std::uint8_t* row = at_;
    at_ += row_bytes_;
    ++y_;
    return row;
  }

  void trailer(bool cut) noexcept {
    at_ = put(at_, ESC_FEED_4);
    if (cut) at_ = put(at_, GS_PARTIAL_CUT);
  }

 private:
  std::uint8_t* at_;
  std::uint32_t row_bytes_;
  std::uint32_t height_;
  std::uint32_t y_ = 0;
};

}  // namespace

std::uint32_t paper_dots(std::uint8_t paper_mm) noexcept { return paper_mm >= 80 ? RECEIPT_DOTS_80 : RECEIPT_DOTS_58; }

Size target_size(std::uint32_t w, std::uint32_t h, std::uint32_t dots) noexcept {
  const std::uint64_t height = std::uint64_t{h} * dots / std::max<std::uint32_t>(w, 1);
  return {dots, static_cast<std::uint32_t>(std::clamp<std::uint64_t>(height, 1, UINT32_MAX))};
}

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  PngReader reader;
  if (auto ihdr = reader.open(png); !ihdr) return std::unexpected(std::move(ihdr.error()));
  return reader.decode();
}

RgbaImage resample(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 4);
  if (width == 0 || height == 0 || src.width == 0 || src.height == 0) return out;
  if (src.width == width && src.height == height) {
    out.pixels = src.pixels;
    return out;
  }
  Resampler resampler(src.width, src.height, width, height);
  const std::size_t src_stride = std::size_t{src.width} * 4;
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* sums = resampler.rgba_sums(y, [&](std::uint32_t j) { return src.pixels.data() + j * src_stride; });
    std::uint8_t* row = out.pixels.data() + y * stride;
    for (std::size_t i = 0; i < stride; ++i) row[i] = to_byte(sums[i]);
  }
  return out;
}

std::uint8_t grey_darken_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) noexcept {
  return static_cast<std::uint8_t>(grey_value(r, g, b, a));
}

GreyImage grey_darken(const RgbaImage& src) {
  GreyImage out;
  out.width = src.width;
  out.height = src.height;
  out.pixels.resize(std::size_t{src.width} * src.height);
  std::vector<float> row(src.width);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    grey_row(src.pixels.data() + std::size_t{y} * src.width * 4, src.width, row.data());
    std::uint8_t* g = out.pixels.data() + std::size_t{y} * src.width;
    for (std::uint32_t x = 0; x < src.width; ++x) g[x] = static_cast<std::uint8_t>(row[x]);
  }
  return out;
}

DotMap dither(const GreyImage& grey) {
  DotMap out;
  out.width = grey.width;
  out.height = grey.height;
  out.dots.resize(std::size_t{grey.width} * grey.height);
  const std::uint32_t w = grey.width;
  if (w == 0) return out;
  Ditherer ditherer(w);
  std::uint8_t* at = out.dots.data();
  const auto emit = [&](const Ditherer::DotRow& row) {
    for (std::uint32_t x = 0; x < w; ++x) *at++ = row.dot(x) ? 1 : 0;
  };
  for (std::uint32_t y = 0; y < grey.height; ++y) {
    const std::uint8_t* g = grey.pixels.data() + std::size_t{y} * w;
    float* row = ditherer.input();
    for (std::uint32_t x = 0; x < w; ++x) row[x] = static_cast<float>(g[x]);
    ditherer.push(emit);
  }
  ditherer.finish(emit);
  return out;
}

std::size_t stream_length(std::uint32_t width, std::uint32_t height, bool cut) noexcept {
  const std::size_t bands = (std::size_t{height} + BAND_ROWS - 1) / BAND_ROWS;
  return ESC_INIT.size() + bands * 8 + std::size_t{width / 8} * height + ESC_FEED_4.size() +
         (cut ? GS_PARTIAL_CUT.size() : 0);
}

std::vector<std::uint8_t> pack(const DotMap& dots, bool cut) {
  std::vector<std::uint8_t> out(stream_length(dots.width, dots.height, cut));
  BandWriter writer(out, dots.width, dots.height);
  for (std::uint32_t y = 0; y < dots.height; ++y) {
    const std::uint8_t* row = dots.dots.data() + std::size_t{y} * dots.width;
    std::uint8_t* bytes = writer.next_row();
    for (std::uint32_t k = 0; k < dots.width / 8; ++k) {
      unsigned byte = 0;
      for (unsigned b = 0; b < 8; ++b) byte |= (row[k * 8 + b] != 0 ? 0x80u : 0u) >> b;  // bit 7 leftmost
      bytes[k] = static_cast<std::uint8_t>(byte);
    }
  }
  writer.trailer(cut);
  return out;
}

}  // namespace detail

std::expected<std::vector<std::uint8_t>, std::string> encode_raster(std::span<const std::uint8_t> png,
                                                                    std::uint8_t paper_mm, bool cut) {
  using namespace detail;
  const auto fail = [](const std::string& why) {
    return std::unexpected(std::string(UNREADABLE_PREFIX) + why);
  };

  PngReader reader;
  auto ihdr = reader.open(png);
  if (!ihdr) return fail(ihdr.error());
  const std::uint32_t dots = paper_dots(paper_mm);
  const Size size = target_size(ihdr->width, ihdr->height, dots);
  // A narrow, tall picture is enlarged by up to `dots` times; refuse it before decoding.
  if (size.height > MAX_RASTER_ROWS) return fail(spng_strerror(SPNG_EUSER_HEIGHT));

  // Rows flow from the decoder through the resampler and the ditherer into the bands as they
  // are decoded; only the output is as large as the picture.
  const bool same_size = ihdr->width == size.width && ihdr->height == size.height;
  std::unique_ptr<Resampler> resampler;
  if (!same_size) resampler = std::make_unique<Resampler>(ihdr->width, ihdr->height, size.width, size.height);
  SourceRows source(reader, *ihdr, resampler ? resampler->rows_needed() : 1);
  if (auto ok = source.start(); !ok) return fail(ok.error());

  std::vector<std::uint8_t> out(stream_length(size.width, size.height, cut));
  BandWriter writer(out, size.width, size.height);
  Ditherer ditherer(size.width);
  const auto emit = [&](const Ditherer::DotRow& row) { row.pack(writer.next_row()); };
  for (std::uint32_t y = 0; y < size.height; ++y) {
    float* grey = ditherer.input();
    if (resampler) {
      if (auto ok = source.reach(resampler->last_source_row(y)); !ok) return fail(ok.error());
      resampler->grey_row_of(y, source, grey);
    } else {
      if (auto ok = source.reach(y); !ok) return fail(ok.error());
      const SourceRows::Row& row = source.row(y);
      if (row.opaque_grey) {
        grey_row_of_opaque(row.grey, size.width, grey);
      } else {
        grey_row(row.rgba, size.width, grey);
      }
    }
    ditherer.push(emit);
  }
  ditherer.finish(emit);
  if (auto ok = source.finish(); !ok) return fail(ok.error());
  writer.trailer(cut);
  return out;
}

std::vector<std::uint8_t> build_print_job(std::span<const std::uint8_t> copy, std::uint8_t copies, bool open_drawer) {
  std::vector<std::uint8_t> job;
  // copies <= 255 and a copy is bounded by MAX_RASTER_ROWS, so this cannot overflow.
  job.reserve(std::size_t{copies} * copy.size() + 8);
  for (unsigned i = 0; i < copies; ++i) job.insert(job.end(), copy.begin(), copy.end());
  if (open_drawer) job.insert(job.end(), ESC_DRAWER_KICK.begin(), ESC_DRAWER_KICK.end());
  return job;
}

std::vector<std::uint8_t> drawer_pulse() { return {DRAWER_SEQUENCE.begin(), DRAWER_SEQUENCE.end()}; }

}  // namespace kelvara::escpos
