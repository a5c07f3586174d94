#pragma once

// A plain, whole-picture version of the receipt encoder, written straight from the algorithm and
// sharing no code with it: decode the whole picture (libspng, 8-bit RGBA), resample it with the
// triangle filter into a single-precision buffer (vertical pass, then horizontal), grey and darken
// each pixel, dither a W x H error buffer, pack the bands. The streaming encoder must give the
// same bytes.

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kelvara::escpos::reference {

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

inline std::optional<Picture> decode(const std::vector<std::uint8_t>& png) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (png.empty() || spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  Picture p{ihdr.width, ihdr.height, {}};
  p.rgba.resize(std::size_t{p.width} * p.height * 4);
  if (spng_decode_image(ctx.get(), p.rgba.data(), p.rgba.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
    return std::nullopt;
  return p;
}

// Round half away from zero, after clamping to 0..255.
inline float level(float v) {
  return static_cast<float>(std::lround(std::min(255.0f, std::max(0.0f, v))));
}

struct Window {
  std::int64_t lo = 0;
  std::vector<float> weights;
};

// The filter's window for each target index: source indices lo, lo + 1, ... and their weights.
inline std::vector<Window> windows(std::uint32_t src, std::uint32_t dst) {
  std::vector<Window> out(dst);
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  const float support = std::max(1.0f, ratio);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * ratio;
    const std::int64_t lo =
        std::min<std::int64_t>(std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(centre - support)), 0), src - 1);
    const std::int64_t hi = std::min<std::int64_t>(
        std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(centre + support)), lo + 1), src);
    float sum = 0.0f;
    for (std::int64_t j = lo; j < hi; ++j) {
      const float t = std::fabs((static_cast<float>(j) - (centre - 0.5f)) / support);
      const float w = std::max(0.0f, 1.0f - t);
      out[i].weights.push_back(w);
      sum += w;
    }
    for (float& w : out[i].weights) w /= sum;
    out[i].lo = lo;
  }
  return out;
}

inline Picture resample(const Picture& src, std::uint32_t width, std::uint32_t height) {
  if (src.width == width && src.height == height) return src;
  const auto rows = windows(src.height, height);
  const auto columns = windows(src.width, width);
  std::vector<float> tall(std::size_t{src.width} * height * 4);  // after the vertical pass
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < src.width; ++x)
      for (int c = 0; c < 4; ++c) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < rows[y].weights.size(); ++k)
          acc += static_cast<float>(src.rgba[((rows[y].lo + k) * src.width + x) * 4 + c]) * rows[y].weights[k];
        tall[(std::size_t{y} * src.width + x) * 4 + c] = acc;
      }
  Picture out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < columns[x].weights.size(); ++k)
          acc += tall[(std::size_t{y} * src.width + columns[x].lo + k) * 4 + c] * columns[x].weights[k];
        out.rgba[(std::size_t{y} * width + x) * 4 + c] = static_cast<std::uint8_t>(level(acc));
      }
  return out;
}

inline float grey(const std::uint8_t* p) {
  const float lum = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
  const float alpha = p[3] / 255.0f;
  const float v = lum * alpha + (1.0f - alpha) * 255.0f;
  const float n = v / 255.0f;
  return level(n * n * 255.0f);
}

// The copy for one picture, or nothing when it cannot be decoded.
inline std::optional<std::vector<std::uint8_t>> encode(const std::vector<std::uint8_t>& png, std::uint8_t paper_mm,
                                                       bool cut) {
  const auto decoded = decode(png);
  if (!decoded) return std::nullopt;
  const std::uint32_t width = paper_mm >= 80 ? 576 : 384;
  const std::uint32_t height = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, std::uint64_t{decoded->height} * width / decoded->width));
  const Picture picture = resample(*decoded, width, height);

  std::vector<float> buffer(std::size_t{width} * height);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = grey(&picture.rgba[i * 4]);
  std::vector<std::uint8_t> dots(buffer.size());
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const float v = buffer[std::size_t{y} * width + x];
      const bool dot = v < 128.0f;
      dots[std::size_t{y} * width + x] = dot ? 1 : 0;
      const float e = v - (dot ? 0.0f : 255.0f);
      auto spread = [&](std::int64_t dx, std::int64_t dy, float share) {
        const std::int64_t nx = x + dx;
        const std::int64_t ny = y + dy;
        if (nx >= 0 && nx < width && ny < height) buffer[ny * width + nx] += e * share;
      };
      spread(1, 0, 7.0f / 16.0f);
      spread(-1, 1, 3.0f / 16.0f);
      spread(0, 1, 5.0f / 16.0f);
      spread(1, 1, 1.0f / 16.0f);
    }

  std::vector<std::uint8_t> out = {0x1B, 0x40};
  for (std::uint32_t y = 0; y < height; ++y) {
    if (y % 128 == 0) {
      const std::uint32_t rows = std::min<std::uint32_t>(128, height - y);
      out.insert(out.end(), {0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(width / 8), 0x00,
                             static_cast<std::uint8_t>(rows & 0xFF), static_cast<std::uint8_t>(rows >> 8)});
    }
    for (std::uint32_t x = 0; x < width; x += 8) {
      unsigned byte = 0;
      for (std::uint32_t b = 0; b < 8; ++b) byte |= unsigned{dots[std::size_t{y} * width + x + b]} << (7 - b);
      out.push_back(static_cast<std::uint8_t>(byte));
    }
  }
  out.insert(out.end(), {0x1B, 0x64, 0x04});
  if (cut) out.insert(out.end(), {0x1D, 0x56, 0x42, 0x00});
  return out;
}

}  // namespace kelvara::escpos::reference
