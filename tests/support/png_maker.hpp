/*
 * Encodes a PngSpec into an in-memory PNG with libspng. make_png sets the header from the spec,
 * adds a PLTE chunk when a palette is given and a tRNS chunk when alpha or key values are given,
 * encodes the rows in one finalizing call, then copies the encoder's buffer into a vector.
 * solid_png fills an 8-bit RGBA spec with one colour and passes it to make_png. Every libspng
 * error code becomes a std::runtime_error carrying spng_strerror's text.
 */
#pragma once

// Builds PNG files for the tests with libspng's encoder: any colour type and bit depth, with
// optional palette and tRNS chunk, from rows already in PNG sample layout.

#include <spng.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvara::escpos::test_png {

struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint8_t colour_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  std::uint8_t bit_depth = 8;
  std::uint8_t interlace = 0;
  // A 2×1 picture takes 8 bytes here at RGBA 8-bit, and 16 bytes at RGBA 16-bit.
  std::vector<std::uint8_t> rows;                     // packed as PNG stores them (16-bit big-endian), no filter bytes
  std::vector<std::array<std::uint8_t, 3>> palette;   // for colour type 3
  std::vector<std::uint8_t> trns_alpha;               // palette alphas
  std::vector<std::uint16_t> trns_key;                // grey: {g}; truecolour: {r, g, b}
};

inline std::vector<std::uint8_t> make_png(const PngSpec& s) {
  // The unique_ptr frees the context on every throw below as well as on return.
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  // Encoding to memory lets spng_get_png_buffer hand back the finished bytes, with no file or
  // stream involved.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = s.width;
  ihdr.height = s.height;
  ihdr.bit_depth = s.bit_depth;
  ihdr.color_type = s.colour_type;
  ihdr.interlace_method = s.interlace;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr)) throw std::runtime_error(spng_strerror(rc));
  if (!s.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(s.palette.size());
    for (std::size_t i = 0; i < s.palette.size(); ++i) {
      plte.entries[i].red = s.palette[i][0];
      plte.entries[i].green = s.palette[i][1];
      plte.entries[i].blue = s.palette[i][2];
    }
    if (int rc = spng_set_plte(ctx.get(), &plte)) throw std::runtime_error(spng_strerror(rc));
  }
  // The colour type decides which vector is read: indexed takes trns_alpha, greyscale takes
  // trns_key[0], and every other type takes three key values, where at() throws std::out_of_range
  // if fewer are given.
  if (!s.trns_alpha.empty() || !s.trns_key.empty()) {
    spng_trns trns{};
    if (s.colour_type == SPNG_COLOR_TYPE_INDEXED) {
      trns.n_type3_entries = static_cast<std::uint32_t>(s.trns_alpha.size());
      std::memcpy(trns.type3_alpha, s.trns_alpha.data(), s.trns_alpha.size());
    } else if (s.colour_type == SPNG_COLOR_TYPE_GRAYSCALE) {
      trns.gray = s.trns_key.at(0);
    } else {
      trns.red = s.trns_key.at(0);
      trns.green = s.trns_key.at(1);
      trns.blue = s.trns_key.at(2);
    }
    if (int rc = spng_set_trns(ctx.get(), &trns)) throw std::runtime_error(spng_strerror(rc));
  }
  // SPNG_FMT_RAW passes the rows through unconverted, and SPNG_ENCODE_FINALIZE writes the closing
  // chunk so the buffer is a complete file.
  if (int rc = spng_encode_image(ctx.get(), s.rows.data(), s.rows.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE))
    throw std::runtime_error(spng_strerror(rc));
  std::size_t size = 0;
  int error = 0;
  // libspng gives ownership of this buffer to the caller, which is why it is freed after copying.
  void* buffer = spng_get_png_buffer(ctx.get(), &size, &error);
  if (buffer == nullptr) throw std::runtime_error(spng_strerror(error));
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
  std::free(buffer);
  return out;
}

// An 8-bit RGBA picture filled with one colour.
inline std::vector<std::uint8_t> solid_png(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                           std::uint8_t b, std::uint8_t a) {
  PngSpec s;
  s.width = width;
  s.height = height;
  // Four bytes per pixel, computed in size_t: 3×2 pixels give 24 bytes; every other spec field
  // keeps its default of RGBA, 8 bits, no interlace.
  s.rows.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < s.rows.size(); i += 4) {
    s.rows[i] = r;
    s.rows[i + 1] = g;
    s.rows[i + 2] = b;
    s.rows[i + 3] = a;
  }
  return make_png(s);
}

}  // namespace kelvara::escpos::test_png
