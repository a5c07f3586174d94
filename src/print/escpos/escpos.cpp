#include "print/escpos/escpos.hpp"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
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

// A decoder over an in-memory PNG with the limits set; header() reads up to IHDR so callers
// can refuse a size before anything large is allocated.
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
    return ihdr;
  }

  [[nodiscard]] std::expected<RgbaImage, std::string> decode(const spng_ihdr& ihdr) {
    RgbaImage image;
    image.width = ihdr.width;
    image.height = ihdr.height;
    const std::size_t want = std::size_t{ihdr.width} * ihdr.height * 4;  // bounded by MAX_PNG_PIXELS above
    std::size_t size = 0;
    if (int rc = spng_decoded_image_size(ctx_.get(), SPNG_FMT_RGBA8, &size); rc != 0)
      return std::unexpected(spng_text(rc));
    if (size != want) return std::unexpected(spng_text(SPNG_EOVERFLOW));
    image.pixels.resize(size);
    if (int rc = spng_decode_image(ctx_.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc != 0)
      return std::unexpected(spng_text(rc));
    return image;
  }

 private:
  SpngCtx ctx_;
};

// ---- Triangle-filter resampling ----

// Contributions of source samples to each target sample for one axis. Zero weights at either end
// of a window are dropped: adding p * 0 to a sum leaves it unchanged, so the result is the same.
struct Taps {
  std::vector<std::uint32_t> first;   // per target: first source index
  std::vector<std::uint32_t> offset;  // per target: index of its first weight; one extra at the end
  std::vector<float> weights;

  [[nodiscard]] std::uint32_t count(std::uint32_t i) const noexcept { return offset[i + 1] - offset[i]; }
};

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  Taps taps;
  taps.first.resize(dst);
  taps.offset.resize(std::size_t{dst} + 1);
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
    taps.first[i] = static_cast<std::uint32_t>(lo + static_cast<std::int64_t>(begin));
    taps.offset[i] = static_cast<std::uint32_t>(taps.weights.size());
    taps.weights.insert(taps.weights.end(), window.begin() + static_cast<std::ptrdiff_t>(begin),
                        window.begin() + static_cast<std::ptrdiff_t>(end));
  }
  taps.offset[dst] = static_cast<std::uint32_t>(taps.weights.size());
  return taps;
}

// Rounds half away from zero after clamping to 0..255; exact for every float in that range
// (v - trunc(v) is computed without rounding) and free of library calls, so loops vectorise.
inline std::uint8_t to_byte(float v) noexcept {
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  const auto t = static_cast<std::int32_t>(v);
  const float frac = v - static_cast<float>(t);
  return static_cast<std::uint8_t>(t + static_cast<std::int32_t>(frac >= 0.5f));
}

// Produces the target picture one RGBA row at a time: the vertical pass for that row into a
// single-precision row of the source width, then the horizontal pass. Memory is one source-wide
// float row and one target row, whatever the height.
class RowResampler {
 public:
  RowResampler(const RgbaImage& src, std::uint32_t width, std::uint32_t height)
      : src_(src), width_(width), identity_(src.width == width && src.height == height) {
    if (identity_) return;
    vertical_ = make_taps(src.height, height);
    horizontal_ = make_taps(src.width, width);
    column_.resize(std::size_t{src.width} * 4);
    sums_.resize(std::size_t{width} * 4);
    row_.resize(std::size_t{width} * 4);
  }

  [[nodiscard]] const std::uint8_t* row(std::uint32_t y) {
    const std::size_t src_stride = std::size_t{src_.width} * 4;
    if (identity_) return src_.pixels.data() + y * src_stride;

    // Vertical pass: sum in ascending source order, starting from zero.
    float* col = column_.data();
    std::fill(column_.begin(), column_.end(), 0.0f);
    const std::uint32_t n = vertical_.count(y);
    const float* w = vertical_.weights.data() + vertical_.offset[y];
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint8_t* s = src_.pixels.data() + (vertical_.first[y] + k) * src_stride;
      const float wk = w[k];
      for (std::size_t i = 0; i < src_stride; ++i) col[i] += static_cast<float>(s[i]) * wk;
    }

    // Horizontal pass, the four channels alike, into a float row; then rounding in a loop of
    // its own (both shapes the compiler turns into vector code).
    float* sums = sums_.data();
    for (std::uint32_t x = 0; x < width_; ++x) {
      const std::uint32_t m = horizontal_.count(x);
      const float* hw = horizontal_.weights.data() + horizontal_.offset[x];
      const float* p = col + std::size_t{horizontal_.first[x]} * 4;
      float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
      for (std::uint32_t k = 0; k < m; ++k) {
        const float wk = hw[k];
        const float* q = p + std::size_t{k} * 4;
        a0 += q[0] * wk;
        a1 += q[1] * wk;
        a2 += q[2] * wk;
        a3 += q[3] * wk;
      }
      float* o = sums + std::size_t{x} * 4;
      o[0] = a0;
      o[1] = a1;
      o[2] = a2;
      o[3] = a3;
    }
    std::uint8_t* out = row_.data();
    for (std::size_t i = 0; i < std::size_t{width_} * 4; ++i) out[i] = to_byte(sums[i]);
    return out;
  }

 private:
  const RgbaImage& src_;
  std::uint32_t width_;
  bool identity_;
  Taps vertical_;
  Taps horizontal_;
  std::vector<float> column_;
  std::vector<float> sums_;
  std::vector<std::uint8_t> row_;
};

// ---- Grey, dither, pack: one row at a time ----

inline float grey_value(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) noexcept {
  const float lum = 0.299f * static_cast<float>(r) + 0.587f * static_cast<float>(g) + 0.114f * static_cast<float>(b);
  const float alpha = static_cast<float>(a) / 255.0f;
  float v = lum * alpha + (1.0f - alpha) * 255.0f;  // composite on white paper
  const float n = v / 255.0f;
  v = n * n * 255.0f;  // square law: thermal dots spread, so mid-tones are printed lighter than asked
  return static_cast<float>(to_byte(v));
}

// Receipts are mostly opaque greys (white paper, black text, anti-aliased edges): those take
// their value from a table filled by the same computation.
struct OpaqueGreyTable {
  float value[256];
  OpaqueGreyTable() noexcept {
    for (unsigned i = 0; i < 256; ++i) {
      const auto c = static_cast<std::uint8_t>(i);
      value[i] = grey_value(c, c, c, 255);
    }
  }
};

void grey_row(const std::uint8_t* rgba, std::uint32_t width, float* out) noexcept {
  static const OpaqueGreyTable table;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t* p = rgba + std::size_t{x} * 4;
    out[x] = (p[3] == 255 && p[0] == p[1] && p[1] == p[2]) ? table.value[p[0]] : grey_value(p[0], p[1], p[2], p[3]);
  }
}

// Floyd-Steinberg for one pixel. `cur` holds the row's values with the error from the row above
// already added; the share for the right neighbour is carried in `carry` (the neighbour's value
// is its buffer value plus that share: the same single addition as in a whole-picture buffer);
// `next` (null on the last row) receives the error for the row below.
inline void dither_pixel(const float* cur, float* next, std::uint8_t* dots, std::uint32_t x, std::uint32_t width,
                         float& carry) noexcept {
  const float v = cur[x] + carry;
  const bool dot = v < 128.0f;
  dots[x] = dot ? 1 : 0;
  const float e = dot ? v : v - 255.0f;
  carry = e * (7.0f / 16.0f);
  if (next != nullptr) {
    if (x > 0) next[x - 1] += e * (3.0f / 16.0f);
    next[x] += e * (5.0f / 16.0f);
    if (x + 1 < width) next[x + 1] += e * (1.0f / 16.0f);
  }
}

void dither_row(const float* cur, float* next, std::uint8_t* dots, std::uint32_t width) noexcept {
  float carry = 0.0f;
  for (std::uint32_t x = 0; x < width; ++x) dither_pixel(cur, next, dots, x, width, carry);
}

// Two rows at once, the lower one pixel behind: pixel x - 1 of the lower row is visited once the
// upper row has passed x, so it has received all its error from above, in the same order as
// row-by-row. The two dependency chains interleave, which roughly doubles the speed.
void dither_row_pair(const float* upper, float* lower, float* below, std::uint8_t* dots_upper,
                     std::uint8_t* dots_lower, std::uint32_t width) noexcept {
  float carry_upper = 0.0f;
  float carry_lower = 0.0f;
  if (width == 0) return;
  dither_pixel(upper, lower, dots_upper, 0, width, carry_upper);
  for (std::uint32_t x = 1; x < width; ++x) {
    dither_pixel(upper, lower, dots_upper, x, width, carry_upper);
    dither_pixel(lower, below, dots_lower, x - 1, width, carry_lower);
  }
  dither_pixel(lower, below, dots_lower, width - 1, width, carry_lower);
}

// Bit 7 is the leftmost of eight dots.
void pack_row(const std::uint8_t* dots, std::uint32_t width, std::uint8_t* out) noexcept {
  for (std::uint32_t k = 0; k < width / 8; ++k) {
    const std::uint8_t* d = dots + std::size_t{k} * 8;
    unsigned byte = 0;
    for (unsigned b = 0; b < 8; ++b) byte |= (d[b] != 0 ? 0x80u : 0u) >> b;
    out[k] = static_cast<std::uint8_t>(byte);
  }
}

std::uint8_t* put(std::uint8_t* out, std::span<const std::uint8_t> bytes) noexcept {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

std::uint8_t* put_band_header(std::uint8_t* out, std::uint32_t bytes_per_row, std::uint32_t rows) noexcept {
  out = put(out, GS_V0_PREFIX);
  *out++ = static_cast<std::uint8_t>(bytes_per_row & 0xFF);
  *out++ = static_cast<std::uint8_t>(bytes_per_row >> 8);
  *out++ = static_cast<std::uint8_t>(rows & 0xFF);
  *out++ = static_cast<std::uint8_t>(rows >> 8);
  return out;
}

std::uint8_t* put_trailer(std::uint8_t* out, bool cut) noexcept {
  out = put(out, ESC_FEED_4);
  if (cut) out = put(out, GS_PARTIAL_CUT);
  return out;
}

// Grey rows come from `next_grey(y, out)`; dot rows go to `emit(y, dots)`, top to bottom. The
// error buffer is three rows (the pair being dithered and the row below it): every value receives
// the same additions in the same order as in a whole-picture buffer, so the dots are the same.
template <class GreyRows, class Emit>
void dither_rows(std::uint32_t width, std::uint32_t height, GreyRows&& next_grey, Emit&& emit) {
  std::vector<float> upper(width);
  std::vector<float> lower(width);
  std::vector<float> below(width);
  std::vector<std::uint8_t> dots_upper(width);
  std::vector<std::uint8_t> dots_lower(width);
  if (height == 0) return;
  next_grey(0u, upper.data());
  std::uint32_t y = 0;
  for (; y + 1 < height; y += 2) {
    next_grey(y + 1, lower.data());
    const bool more = y + 2 < height;
    if (more) next_grey(y + 2, below.data());
    dither_row_pair(upper.data(), lower.data(), more ? below.data() : nullptr, dots_upper.data(), dots_lower.data(),
                    width);
    emit(y, dots_upper.data());
    emit(y + 1, dots_lower.data());
    std::swap(upper, below);
  }
  if (y < height) {
    dither_row(upper.data(), nullptr, dots_upper.data(), width);
    emit(y, dots_upper.data());
  }
}

}  // namespace

std::uint32_t paper_dots(std::uint8_t paper_mm) noexcept { return paper_mm >= 80 ? RECEIPT_DOTS_80 : RECEIPT_DOTS_58; }

Size target_size(std::uint32_t w, std::uint32_t h, std::uint32_t dots) noexcept {
  const std::uint64_t height = std::uint64_t{h} * dots / std::max<std::uint32_t>(w, 1);
  return {dots, static_cast<std::uint32_t>(std::clamp<std::uint64_t>(height, 1, UINT32_MAX))};
}

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  PngReader reader;
  auto ihdr = reader.open(png);
  if (!ihdr) return std::unexpected(std::move(ihdr.error()));
  return reader.decode(*ihdr);
}

RgbaImage resample(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 4);
  if (width == 0 || height == 0 || src.width == 0 || src.height == 0) return out;
  RowResampler rows(src, width, height);
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) std::memcpy(out.pixels.data() + y * stride, rows.row(y), stride);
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
  dither_rows(
      w, grey.height,
      [&](std::uint32_t y, float* row) {
        const std::uint8_t* g = grey.pixels.data() + std::size_t{y} * w;
        for (std::uint32_t x = 0; x < w; ++x) row[x] = static_cast<float>(g[x]);
      },
      [&](std::uint32_t y, const std::uint8_t* dots) { std::memcpy(out.dots.data() + std::size_t{y} * w, dots, w); });
  return out;
}

std::size_t stream_length(std::uint32_t width, std::uint32_t height, bool cut) noexcept {
  const std::size_t bands = (std::size_t{height} + BAND_ROWS - 1) / BAND_ROWS;
  return ESC_INIT.size() + bands * 8 + std::size_t{width / 8} * height + ESC_FEED_4.size() +
         (cut ? GS_PARTIAL_CUT.size() : 0);
}

std::vector<std::uint8_t> pack(const DotMap& dots, bool cut) {
  std::vector<std::uint8_t> out(stream_length(dots.width, dots.height, cut));
  const std::uint32_t row_bytes = dots.width / 8;
  std::uint8_t* p = put(out.data(), ESC_INIT);
  for (std::uint32_t y = 0; y < dots.height; ++y) {
    if (y % BAND_ROWS == 0) p = put_band_header(p, row_bytes, std::min(BAND_ROWS, dots.height - y));
    pack_row(dots.dots.data() + std::size_t{y} * dots.width, dots.width, p);
    p += row_bytes;
  }
  put_trailer(p, cut);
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
  auto image = reader.decode(*ihdr);
  if (!image) return fail(image.error());

  // The whole copy is written into storage of its exact final size, reserved once.
  std::vector<std::uint8_t> out(stream_length(size.width, size.height, cut));
  const std::uint32_t row_bytes = size.width / 8;
  std::uint8_t* p = put(out.data(), ESC_INIT);

  RowResampler rows(*image, size.width, size.height);
  dither_rows(
      size.width, size.height, [&](std::uint32_t y, float* grey) { grey_row(rows.row(y), size.width, grey); },
      [&](std::uint32_t y, const std::uint8_t* row_dots) {
        if (y % BAND_ROWS == 0) p = put_band_header(p, row_bytes, std::min(BAND_ROWS, size.height - y));
        pack_row(row_dots, size.width, p);
        p += row_bytes;
      });
  put_trailer(p, cut);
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
