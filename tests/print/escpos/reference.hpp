#pragma once

// A plain, whole-picture version of the receipt encoder, written straight from the algorithm and
// sharing no code with it past the decoder: the whole picture as 8-bit RGBA, resampled with the
// triangle filter into a single-precision buffer (vertical pass, then horizontal), each pixel
// greyed and darkened, a W x H error buffer dithered, the bands packed. The streaming encoder
// must give the same bytes; its stages are checked here one by one.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "print/escpos/png_source.hpp"

namespace kelvara::escpos::reference {

using detail::RgbaImage;

struct GreyImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // 0 = black, 255 = white
};

struct DotMap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> dots;  // 1 = print a dot
};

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

// Separable triangle filter, vertical pass first, single-precision intermediate values.
inline RgbaImage resample(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
  if (src.width == width && src.height == height) return src;
  const auto rows = windows(src.height, height);
  const auto columns = windows(src.width, width);
  std::vector<float> tall(std::size_t{src.width} * height * 4);  // after the vertical pass
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < src.width; ++x)
      for (int c = 0; c < 4; ++c) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < rows[y].weights.size(); ++k)
          acc += static_cast<float>(src.pixels[((rows[y].lo + k) * src.width + x) * 4 + c]) * rows[y].weights[k];
        tall[(std::size_t{y} * src.width + x) * 4 + c] = acc;
      }
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < columns[x].weights.size(); ++k)
          acc += tall[(std::size_t{y} * src.width + columns[x].lo + k) * 4 + c] * columns[x].weights[k];
        out.pixels[(std::size_t{y} * width + x) * 4 + c] = static_cast<std::uint8_t>(level(acc));
      }
  return out;
}

// Luminance composited on white, darkened by the square law.
inline std::uint8_t grey(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  const float lum = 0.299f * r + 0.587f * g + 0.114f * b;
  const float alpha = a / 255.0f;
  const float v = lum * alpha + (1.0f - alpha) * 255.0f;
  const float n = v / 255.0f;
  return static_cast<std::uint8_t>(level(n * n * 255.0f));
}

inline GreyImage grey(const RgbaImage& src) {
  GreyImage out{src.width, src.height, std::vector<std::uint8_t>(std::size_t{src.width} * src.height)};
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    const std::uint8_t* p = &src.pixels[i * 4];
    out.pixels[i] = grey(p[0], p[1], p[2], p[3]);
  }
  return out;
}

// Floyd-Steinberg error diffusion, threshold 128, left to right on every row.
inline DotMap dither(const GreyImage& grey) {
  const std::uint32_t width = grey.width;
  const std::uint32_t height = grey.height;
  std::vector<float> buffer(grey.pixels.begin(), grey.pixels.end());
  DotMap out{width, height, std::vector<std::uint8_t>(buffer.size())};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const float v = buffer[std::size_t{y} * width + x];
      const bool dot = v < 128.0f;
      out.dots[std::size_t{y} * width + x] = dot ? 1 : 0;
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
  return out;
}

// ESC @, the GS v 0 bands of at most 128 rows, ESC d 4 and, when `cut`, GS V B 0.
inline std::vector<std::uint8_t> pack(const DotMap& dots, bool cut) {
  const std::uint32_t width = dots.width;
  const std::uint32_t height = dots.height;
  std::vector<std::uint8_t> out = {0x1B, 0x40};
  for (std::uint32_t y = 0; y < height; ++y) {
    if (y % 128 == 0) {
      const std::uint32_t rows = std::min<std::uint32_t>(128, height - y);
      out.insert(out.end(), {0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(width / 8), 0x00,
                             static_cast<std::uint8_t>(rows & 0xFF), static_cast<std::uint8_t>(rows >> 8)});
    }
    for (std::uint32_t x = 0; x < width; x += 8) {
      unsigned byte = 0;
      for (std::uint32_t b = 0; b < 8; ++b) byte |= unsigned{dots.dots[std::size_t{y} * width + x + b]} << (7 - b);
      out.push_back(static_cast<std::uint8_t>(byte));
    }
    // At the end of a band, a DLE followed by EOT, ENQ or DC4 anywhere in its data loses its dot.
    if (y % 128 == 127 || y + 1 == height) {
      const std::size_t data = std::size_t{width / 8} * (y % 128 + 1);
      for (std::size_t i = out.size() - data; i + 1 < out.size(); ++i)
        if (out[i] == 0x10 && (out[i + 1] == 0x04 || out[i + 1] == 0x05 || out[i + 1] == 0x14)) out[i] = 0x00;
    }
  }
  out.insert(out.end(), {0x1B, 0x64, 0x04});
  if (cut) out.insert(out.end(), {0x1D, 0x56, 0x42, 0x00});
  return out;
}

// The raster's height at the paper's width, never below one row.
inline std::uint32_t scaled_height(const RgbaImage& picture, std::uint32_t width) {
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{picture.height} * width / picture.width));
}

// The copy for one picture; the error is the decoder's text.
inline std::expected<std::vector<std::uint8_t>, std::string> encode(std::span<const std::uint8_t> png,
                                                                    std::uint8_t paper_mm, bool cut) {
  auto decoded = detail::decode_png(png);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const std::uint32_t width = paper_mm >= 80 ? 576 : 384;
  return pack(dither(grey(resample(*decoded, width, scaled_height(*decoded, width)))), cut);
}

}  // namespace kelvara::escpos::reference
