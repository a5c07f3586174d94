// Row by row against the whole picture: the streaming encoder agrees with the plain reference on
// every shape of picture and every kind of damage, and its memory stays a few rows.

#include "print/escpos/escpos.hpp"
#include "print/escpos/png_source.hpp"
#include "print/escpos/raster_bands.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "encode_ok.hpp"
#include "reference.hpp"
#include "support/png_maker.hpp"
#include "support/proc_status.hpp"

namespace kelvara::escpos {
namespace {

using test_png::make_png;
using test_png::PngSpec;

// Kinds of pixel content. Each one steers the encoder down a different path: grey rows,
// four-channel rows, transparency, or smooth detail that resampling must average.
enum class Content {
  noise,                // every channel random
  opaque_grey,          // a receipt: white paper, black strokes, grey edges
  grey_and_colour,      // the same with a few rows of colour and transparency among them
  transparent,          // a logo: transparent background, opaque colour blobs
  gradient,             // smooth in both directions, half-transparent in places
};

// 8-bit RGBA for pixel (x, y).
std::array<std::uint8_t, 4> pixel(Content content, std::uint32_t x, std::uint32_t y, std::mt19937& random) {
  // Every draw comes from the one generator shared by all shapes, so a picture's pixels depend on
  // the shapes drawn before it as well as on the seed.
  const auto any = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
  const auto stroke = [&] {
    // `r` is 0..15: 11 chances in 16 of white, 3 of black and 2 of a random grey. The result is
    // always opaque.
    const std::uint32_t r = random() % 16;
    const std::uint8_t v = r < 11 ? 255 : r < 14 ? 0 : static_cast<std::uint8_t>(random() & 0xFF);
    return std::array<std::uint8_t, 4>{v, v, v, 255};
  };
  switch (content) {
    case Content::noise:
      return {any(), any(), any(), any()};
    case Content::opaque_grey:
      return stroke();
    case Content::grey_and_colour:
      // Rows with `y % 17 == 5` are random colour. In those rows every third pixel also has a
      // random alpha, the rest are opaque.
      if (y % 17 == 5) return {any(), any(), any(), static_cast<std::uint8_t>(x % 3 == 0 ? any() : 255)};
      return stroke();
    case Content::transparent:
      // Cells of 9 × 7 pixels; one diagonal in five is opaque colour, the rest fully transparent.
      if (((x / 9) + (y / 7)) % 5 != 0) return {any(), any(), any(), 0};
      return {any(), any(), any(), 255};
    case Content::gradient:
      // Channels wrap modulo 256. Alpha is 255 where `(x + y) % 300 < 200` and `(x * 7) & 0xFF`
      // elsewhere, giving partly transparent diagonal bands.
      return {static_cast<std::uint8_t>(x * 3 + y), static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(y * 5),
              static_cast<std::uint8_t>((x + y) % 300 < 200 ? 255 : (x * 7) & 0xFF)};
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

// Defaults describe 8-bit RGBA without interlacing; palette and grey shapes override the colour
// type and depth.
struct Shape {
  const char* name;
  std::uint32_t width, height;
  std::uint8_t paper;
  Content content;
  std::uint8_t colour_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  std::uint8_t bit_depth = 8;
  std::uint8_t interlace = 0;
};

PngSpec random_picture(const Shape& shape, std::mt19937& random) {
  PngSpec s;
  s.width = shape.width;
  s.height = shape.height;
  s.colour_type = shape.colour_type;
  s.bit_depth = shape.bit_depth;
  s.interlace = shape.interlace;
  // A full 256-entry palette of random colours, so any index byte is valid. Every fourth entry
  // gets a random alpha and the others are opaque.
  if (shape.colour_type == SPNG_COLOR_TYPE_INDEXED) {
    for (int i = 0; i < 256; ++i) {
      s.palette.push_back({static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                           static_cast<std::uint8_t>(random())});
      s.trns_alpha.push_back(i % 4 == 0 ? static_cast<std::uint8_t>(random()) : 255);
    }
  }
  for (std::uint32_t y = 0; y < shape.height; ++y)
    for (std::uint32_t x = 0; x < shape.width; ++x) {
      const auto p = pixel(shape.content, x, y, random);
      switch (shape.colour_type) {
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
          s.rows.insert(s.rows.end(), p.begin(), p.end());
          break;
        case SPNG_COLOR_TYPE_INDEXED:
          // `p[0] ^ p[2]` turns the content's pixel into an index that can be any value 0..255.
          s.rows.push_back(static_cast<std::uint8_t>(p[0] ^ p[2]));
          break;
        // At 16 bits, `p[0]` is the high byte and `p[1]` the low byte of each sample.
        case SPNG_COLOR_TYPE_GRAYSCALE:  // 8 or 16 bits
          s.rows.push_back(p[0]);
          if (shape.bit_depth == 16) s.rows.push_back(p[1]);
          break;
        default:
          // Any other colour type has no row layout here and fails the test rather than producing
          // a short picture.
          ADD_FAILURE() << "no rows for colour type " << int(shape.colour_type);
      }
    }
  return s;
}

TEST(EscposStream, RandomPicturesGiveTheWholePictureResult) {
  const Shape shapes[] = {
      {"exact 576", 576, 40, 80, Content::noise},
      {"exact 384, a receipt", 384, 300, 58, Content::opaque_grey},
      {"exact, colour rows among grey", 576, 90, 80, Content::grey_and_colour},
      {"enlarged logo 200x100", 200, 100, 80, Content::transparent},
      {"enlarged 82 times, narrow", 7, 40, 80, Content::noise},
      {"enlarged from one pixel", 1, 1, 58, Content::noise},
      {"one pixel narrower", 575, 50, 80, Content::gradient},
      {"one pixel wider", 577, 50, 80, Content::gradient},
      {"383 to 384", 383, 60, 58, Content::noise},
      {"halved receipt", 1152, 140, 80, Content::grey_and_colour},
      {"halved noise", 1152, 30, 80, Content::noise},
      {"reduced to one row", 1000, 3, 58, Content::noise},
      {"reduced by 5", 2000, 120, 58, Content::grey_and_colour},
      {"widest, reduced to one row", MAX_PNG_WIDTH, 40, 58, Content::opaque_grey, SPNG_COLOR_TYPE_GRAYSCALE},
      {"palette", 300, 80, 80, Content::noise, SPNG_COLOR_TYPE_INDEXED},
      {"grey 16-bit", 700, 60, 58, Content::gradient, SPNG_COLOR_TYPE_GRAYSCALE, 16},
      {"interlaced", 150, 77, 80, Content::grey_and_colour, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, 1},
      {"interlaced, exact", 384, 33, 58, Content::transparent, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, 1},
  };
  // A fixed seed keeps every picture, and so every failure, repeatable.
  std::mt19937 random(20240917);
  bool cut = false;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const Bytes png = make_png(random_picture(shape, random));
    // Alternating `cut` covers both trailer forms across the shapes.
    cut = !cut;
    // The reference encodes from the whole decoded picture; the streaming encoder must match it
    // byte for byte.
    const auto expected = reference::encode(png, shape.paper, cut);
    ASSERT_TRUE(expected.has_value());
    const Bytes copy = encode_ok(png, shape.paper, cut);
    // Sizes are checked first, so `mismatch` never reads past the end of `expected`.
    ASSERT_EQ(copy.size(), expected->size());
    const auto differs = std::mismatch(copy.begin(), copy.end(), expected->begin());
    EXPECT_EQ(differs.first, copy.end()) << "first difference at byte " << (differs.first - copy.begin());
  }
}

// Offsets of each chunk's type, data and CRC in a PNG.
struct Chunk {
  // The chunk's type is at `start + 4`, its data at `start + 8`, and its CRC at `start + 8 +
  // length`.
  std::size_t start;  // the length field
  std::size_t length;
  std::string type;
};

std::vector<Chunk> chunks_of(const Bytes& png) {
  std::vector<Chunk> out;
  // Starts after the 8-byte signature. Each chunk takes 12 framing bytes plus its data, and a
  // chunk with fewer than 12 bytes left is not listed. Lengths are read big-endian.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t length = (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                               (std::size_t{png[at + 2]} << 8) | png[at + 3];
    out.push_back({at, length, std::string(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                           png.begin() + static_cast<std::ptrdiff_t>(at + 8))});
    at += 12 + length;
  }
  return out;
}

// Bitwise reflected CRC-32, as PNG defines it, over the type and data bytes, complemented and
// stored big-endian after the data. `0u - (crc & 1u)` is all ones only when the low bit is set, so
// the polynomial is XORed in just then.
void fix_crc(Bytes& png, const Chunk& chunk) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = chunk.start + 4; i < chunk.start + 8 + chunk.length; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  for (int i = 0; i < 4; ++i) png[chunk.start + 8 + chunk.length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

TEST(EscposStream, DamagedPicturesFailAsWholePictureDecodingDoes) {
  std::mt19937 random(7);
  // 384 wide at 58 mm needs no resampling, and six rows keep the PNG small enough to cut at about
  // 97 points.
  Shape shape{"base", 384, 6, 58, Content::noise};  // printed as it is: the decoding is the work
  const Bytes good = make_png(random_picture(shape, random));
  std::vector<std::pair<std::string, Bytes>> damaged;
  // The step is at least 1, so very short files still advance. Size 0 is included; the full size
  // never is.
  for (std::size_t size = 0; size < good.size(); size += std::max<std::size_t>(1, good.size() / 97))
    damaged.push_back({"cut at " + std::to_string(size), Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size))});
  // Changed bytes inside the compressed rows, each chunk's CRC made right again, so that the damage
  // reaches the inflater and the row filters: early, in the middle, in the last row, in the checksum.
  for (const Chunk& chunk : chunks_of(good)) {
    if (chunk.type != "IDAT") continue;
    // About 61 offsets per IDAT chunk, each with its low bit, high bit and all bits flipped.
    for (std::size_t offset = 0; offset < chunk.length; offset += std::max<std::size_t>(1, chunk.length / 61)) {
      for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
        Bytes bytes = good;
        bytes[chunk.start + 8 + offset] ^= flip;
        // The CRC is recomputed so that the chunk check passes and the damage is met only when the
        // compressed rows are inflated and unfiltered.
        fix_crc(bytes, chunk);
        damaged.push_back({"IDAT byte " + std::to_string(offset) + " ^ " + std::to_string(flip), bytes});
      }
    }
  }
  int failures = 0;
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    // Whole-picture decoding is the yardstick. The streamed encode must fail exactly when it
    // fails, and the message prints the other side's text.
    const auto whole = detail::decode_png(bytes);
    const auto copy = encode_raster(bytes, 58, true);
    ASSERT_EQ(copy.has_value(), whole.has_value()) << (copy ? std::string("whole: ") + whole.error() : copy.error());
    if (!whole) {
      ++failures;
      // On failure, the encoder's text is the unreadable prefix followed by the decoder's own
      // text.
      EXPECT_EQ(copy.error(), std::string(detail::UNREADABLE_PREFIX) + whole.error());
    }
  }
  // Most damage must actually be caught; otherwise the agreement above would hold without showing
  // much.
  EXPECT_GT(failures, 100);
}

TEST(EscposStream, DamageAfterTheLastRowIsFound) {
  // The image data can end before its last chunk does: that chunk's checksum and the IEND chunk
  // come after the last row. A picture prints only when it was read whole, to IEND's checksum.
  for (const std::uint8_t interlace : {std::uint8_t{0}, std::uint8_t{1}}) {
    test_png::PngSpec spec;
    spec.width = 48;
    spec.height = 30;
    spec.colour_type = SPNG_COLOR_TYPE_GRAYSCALE;
    spec.interlace = interlace;
    spec.rows.resize(std::size_t{spec.width} * spec.height);
    // Grey levels `i * 7` wrap modulo 256, so the rows are not uniform and do not compress to
    // almost nothing.
    for (std::size_t i = 0; i < spec.rows.size(); ++i) spec.rows[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes good = make_png(spec);
    const auto whole = encode_raster(good, 58, true);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    const auto chunks = chunks_of(good);
    ASSERT_EQ(chunks.back().type, "IEND");
    // The chunk just before IEND; the assertion below confirms it is image data.
    const Chunk& last_idat = chunks[chunks.size() - 2];
    ASSERT_EQ(last_idat.type, "IDAT");
    struct Case {
      std::string what;
      Bytes bytes;
      int error;
    };
    std::vector<Case> cases;
    Bytes idat_crc = good;
    // Flips the low bit of the fourth and last CRC byte of that chunk.
    idat_crc[last_idat.start + 8 + last_idat.length + 3] ^= 0x01;
    cases.push_back({"checksum of the last IDAT chunk", idat_crc, SPNG_ECHUNK_CRC});
    for (const std::size_t at : {0, 3}) {
      Bytes iend_crc = good;
      // `good.size() - 4` is where IEND's CRC starts; `at` 0 and 3 hit its first and last byte.
      iend_crc[good.size() - 4 + at] ^= 0x01;
      cases.push_back({"checksum of IEND, byte " + std::to_string(at), iend_crc, SPNG_ECHUNK_CRC});
    }
    // IEND is 12 bytes: its length, its type and its checksum; without the last 12 there is none.
    for (std::size_t cut = 1; cut <= 12; ++cut) {
      // Every cut from 1 to 12 bytes leaves IEND partial or absent, and each must fail as end of
      // input.
      cases.push_back({"last " + std::to_string(cut) + " bytes cut", Bytes(good.begin(), good.end() - cut), SPNG_IO_EOF});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (interlace ? ", interlaced" : ""));
      const auto copy = encode_raster(c.bytes, 58, true);
      ASSERT_FALSE(copy.has_value());
      // The encoder reports the decoder's text behind the prefix; the decoder reports it bare.
      EXPECT_EQ(copy.error(), std::string(detail::UNREADABLE_PREFIX) + spng_strerror(c.error));
      const auto decoded = detail::decode_png(c.bytes);
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), spng_strerror(c.error));
    }
    // What follows IEND is no part of the picture.
    Bytes trailing = good;
    // Bytes after IEND must not change the output.
    trailing.insert(trailing.end(), {0x00, 0x01, 0x02});
    EXPECT_EQ(encode_raster(trailing, 58, true), whole);
  }
}

using kelvara::testing::status_kib;

TEST(EscposStream, MemoryStaysAFewRowsWhateverTheHeight) {
  // 576 x 12,000: 27 MB as RGBA if decoded whole; the output is 0.9 MB.
  PngSpec s;
  s.width = 576;
  // At 1 bit per pixel the 576-dot rows are 72 bytes each, so the PNG itself stays small while a
  // whole RGBA decode would not.
  s.height = 12'000;
  s.colour_type = SPNG_COLOR_TYPE_GRAYSCALE;
  s.bit_depth = 1;
  std::mt19937 random(3);
  s.rows.resize(std::size_t{s.width / 8} * s.height);
  // `i / 72` is the row number: 12 rows in every 40 are random bytes, the rest are white (`0xFF`).
  for (std::size_t i = 0; i < s.rows.size(); ++i) s.rows[i] = (i / 72) % 40 < 12 ? static_cast<std::uint8_t>(random()) : 0xFF;
  const Bytes png = make_png(s);
  // The rows are emptied before the baseline is taken.
  s.rows = {};

  // The baseline resident size is taken with the PNG already built.
  const long before = status_kib("VmRSS");
  {
    // Writing `5` to `clear_refs` resets the kernel's peak resident size to the present one. The
    // block closes the file before the peak is read.
    std::ofstream reset("/proc/self/clear_refs");  // the peak starts again from here
    reset << "5";
  }
  // A peak still more than 1 MiB above the baseline means the reset had no effect, and the growth
  // measured below would mean nothing.
  if (status_kib("VmHWM") > before + 1024) GTEST_SKIP() << "this kernel does not reset the peak resident size";
  const Bytes copy = encode_ok(png, 80, true);
  const long growth_kib = status_kib("VmHWM") - before;
  EXPECT_EQ(copy.size(), detail::stream_length(576, 12'000, true));
  // 12 MiB is far below the 27 MB that decoding the whole picture would need.
  EXPECT_LT(growth_kib, 12 * 1024) << "peak grew by " << growth_kib << " KiB";
}

}  // namespace
}  // namespace kelvara::escpos
