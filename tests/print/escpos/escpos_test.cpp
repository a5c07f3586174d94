/*
 * Checks `encode_raster` and the stages it is built from. It covers decoding each PNG colour type
 * to 8-bit RGBA, the text reported for unreadable input, the width-and-height rule, 128-row bands
 * and their framing, grey conversion and dithering through the reference stages, resampling, the
 * clearing of dots that would read as real-time commands, and job building with the drawer pulse.
 * Pictures are made in memory with `make_png` or `solid_png`, and output is walked with the
 * `escpos_view` parser as a printer would. A golden receipt is compared dot by dot at the end.
 */
#include "print/escpos/escpos.hpp"
#include "print/escpos/png_source.hpp"
#include "print/escpos/raster_bands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "encode_ok.hpp"
#include "escpos_view.hpp"
#include "support/png_maker.hpp"
#include "reference.hpp"

namespace kelvara::escpos {
namespace {

using test_png::make_png;
using test_png::PngSpec;
using test_png::solid_png;
namespace view = kelvara::escpos_view;

// ---- Decoding: every colour type and bit depth becomes 8-bit RGBA ----

struct DecodeCase {
  const char* name;
  PngSpec png;
  // The pixels `decode_png` must produce: four bytes per source pixel, in row order.
  Bytes rgba;  // expected pixels
};

std::vector<DecodeCase> decode_cases() {
  using C = std::uint8_t;
  std::vector<DecodeCase> cases;
  // No height is set here, and the test expects every case to decode to one row.
  auto spec = [](std::uint32_t w, std::uint8_t type, std::uint8_t depth, Bytes rows) {
    PngSpec s;
    s.width = w;
    s.colour_type = type;
    s.bit_depth = depth;
    s.rows = std::move(rows);
    return s;
  };
  // One bit per pixel, most significant first: bit 1 is white (255), bit 0 black.
  cases.push_back({"grey1", spec(2, SPNG_COLOR_TYPE_GRAYSCALE, 1, {0x80}), {255, 255, 255, 255, 0, 0, 0, 255}});
  // `0xD0` is `11 01 0000`: 3 scales to 255 and 1 to 85 (255 / 3).
  cases.push_back({"grey2", spec(2, SPNG_COLOR_TYPE_GRAYSCALE, 2, {0xD0}), {255, 255, 255, 255, 85, 85, 85, 255}});
  // `0xF8` holds nibbles F and 8: 15 scales to 255 and 8 to 8 × 17 = 136.
  cases.push_back({"grey4", spec(2, SPNG_COLOR_TYPE_GRAYSCALE, 4, {0xF8}), {255, 255, 255, 255, 136, 136, 136, 255}});
  {
    auto s = spec(2, SPNG_COLOR_TYPE_GRAYSCALE, 8, {200, 7});
    // Samples equal to the key value 7 get alpha 0; all others are opaque.
    s.trns_key = {7};
    cases.push_back({"grey8_trns", s, {200, 200, 200, 255, 7, 7, 7, 0}});
  }
  // 16-bit samples keep their high byte.
  cases.push_back({"grey16", spec(1, SPNG_COLOR_TYPE_GRAYSCALE, 16, {0xAB, 0xCD}), {0xAB, 0xAB, 0xAB, 255}});
  cases.push_back({"grey_alpha8", spec(1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, {100, 50}), {100, 100, 100, 50}});
  cases.push_back(
      {"grey_alpha16", spec(1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16, {0xFF, 0x00, 0x80, 0x00}), {255, 255, 255, 128}});
  for (std::uint8_t depth : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{4}, std::uint8_t{8}}) {
    // Index 1 in the first sample, index 0 in the second, whatever the depth.
    const C first = static_cast<C>(1u << (8 - depth));
    auto s = spec(2, SPNG_COLOR_TYPE_INDEXED, depth, depth == 8 ? Bytes{1, 0} : Bytes{first});
    s.palette = {{{255, 0, 0}}, {{0, 0, 255}}};
    s.trns_alpha = {128};
    cases.push_back({depth == 1 ? "palette1" : depth == 2 ? "palette2" : depth == 4 ? "palette4" : "palette8", s,
                     {0, 0, 255, 255, 255, 0, 0, 128}});
  }
  {
    auto s = spec(2, SPNG_COLOR_TYPE_TRUECOLOR, 8, {1, 2, 3, 4, 5, 6});
    // The key 1,2,3 matches only the first pixel, which becomes transparent.
    s.trns_key = {1, 2, 3};
    cases.push_back({"rgb8_trns", s, {1, 2, 3, 0, 4, 5, 6, 255}});
  }
  cases.push_back(
      {"rgb16", spec(1, SPNG_COLOR_TYPE_TRUECOLOR, 16, {0x12, 0xFF, 0x34, 0x00, 0x56, 0x80}), {0x12, 0x34, 0x56, 255}});
  cases.push_back({"rgba8", spec(1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {9, 8, 7, 6}), {9, 8, 7, 6}});
  cases.push_back({"rgba16", spec(1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, {1, 0, 2, 0, 3, 0, 4, 0}), {1, 2, 3, 4}});
  return cases;
}

TEST(EscposDecode, EveryColourTypeAndBitDepthBecomesRgba8) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    auto image = detail::decode_png(make_png(c.png));
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, c.png.width);
    EXPECT_EQ(image->height, 1u);
    EXPECT_EQ(image->pixels, c.rgba);
  }
}

TEST(EscposDecode, InterlacedPictureDecodesLikeTheSequentialOne) {
  PngSpec s;
  // 13 × 11 is not a multiple of 8, so some Adam7 passes get uneven widths.
  s.width = 13;
  s.height = 11;
  s.rows.resize(13 * 11 * 4);
  // `iota` wraps at 256, so every byte of the picture differs from its neighbours.
  std::iota(s.rows.begin(), s.rows.end(), std::uint8_t{0});
  auto plain = detail::decode_png(make_png(s));
  s.interlace = 1;
  auto interlaced = detail::decode_png(make_png(s));
  ASSERT_TRUE(plain && interlaced);
  EXPECT_EQ(plain->pixels, interlaced->pixels);
  EXPECT_EQ(plain->pixels, s.rows);
}

// ---- Undecodable input ----

Bytes png_with_ihdr(std::uint32_t width, std::uint32_t height) {
  // A real picture's bytes with the IHDR size patched and its CRC fixed.
  Bytes png = solid_png(1, 1, 0, 0, 0, 255);
  // Writes `v` big-endian at offset `at`.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // IHDR's data begins at 16 (8 signature, 4 length, 4 type): width at 16, height at 20.
  put32(16, width);
  put32(20, height);
  std::uint32_t crc = 0xFFFFFFFFu;
  // The CRC covers IHDR's type and 13 data bytes (offsets 12..28) and is stored at 29.
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put32(29, ~crc);
  return png;
}

TEST(EscposDecode, UnreadableInputFailsWithTheDecodersText) {
  const Bytes good = solid_png(40, 40, 10, 20, 30, 255);
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes bad_crc = good;
  bad_crc[good.size() - 20] ^= 0x55;
  // Every failure must start with this prefix; an empty `text` accepts any decoder text after it.
  const std::string prefix = "gambar struk tidak terbaca: ";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;  // empty: any decoder text
  };
  // Other formats, padded to the length of a PNG signature and header.
  auto padded = [](Bytes b) {
    // Padding to 64 bytes makes these fail on the signature rather than on length.
    b.resize(64, 0);
    return b;
  };
  const std::vector<Case> cases = {
      {"jpeg", padded({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01}), spng_strerror(SPNG_ESIGNATURE)},
      {"gif", padded({'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}), spng_strerror(SPNG_ESIGNATURE)},
      {"text", padded({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}), spng_strerror(SPNG_ESIGNATURE)},
      {"short jpeg", {0xFF, 0xD8, 0xFF, 0xE0}, ""},
      {"empty", {}, ""},
      {"signature only", Bytes(good.begin(), good.begin() + 8), ""},
      {"truncated", truncated, ""},
      {"damaged", bad_crc, ""},
      {"zero width", png_with_ihdr(0, 5), spng_strerror(SPNG_EWIDTH)},
      {"too wide", png_with_ihdr(MAX_PNG_WIDTH + 1, 1), spng_strerror(SPNG_EUSER_WIDTH)},
      {"too many pixels", png_with_ihdr(16'384, 4'096), spng_strerror(SPNG_EUSER_HEIGHT)},
      // One column enlarged to 576 dots would give 576 rows per source row.
      {"too tall after scaling", png_with_ihdr(1, 300), spng_strerror(SPNG_EUSER_HEIGHT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = encode_raster(c.bytes, 80, true);
    ASSERT_FALSE(out.has_value());
    // The message must carry some decoder text after the prefix.
    ASSERT_TRUE(out.error().starts_with(prefix)) << out.error();
    EXPECT_GT(out.error().size(), prefix.size());
    if (!c.text.empty()) {
      EXPECT_EQ(out.error(), prefix + c.text);
    }
  }
}

// ---- Size rule, bands, framing ----

struct Band {
  std::uint32_t bytes_per_row;
  // For a raster command, `a` is taken as bytes per row and `b` as its row count.
  std::uint32_t rows;
};

// Walks a copy as a printer would and returns its bands; checks the fixed framing on the way.
std::vector<Band> bands_of(const Bytes& copy, bool cut) {
  // The expected order is initialize at offset 0, one or more raster bands, the four-line feed,
  // then the partial cut only when `cut` is set. Any other command fails the test.
  const auto printout = view::parse(copy);
  std::vector<Band> bands;
  EXPECT_GE(printout.commands.size(), 3u);
  if (printout.commands.size() < 3) return bands;
  EXPECT_EQ(printout.commands.front().kind, view::CommandKind::initialize);
  EXPECT_EQ(printout.commands.front().offset, 0u);
  std::size_t i = 1;
  for (; i < printout.commands.size() && printout.commands[i].kind == view::CommandKind::raster; ++i)
    bands.push_back({printout.commands[i].a, printout.commands[i].b});
  EXPECT_LT(i, printout.commands.size());
  if (i < printout.commands.size()) {
    EXPECT_EQ(printout.commands[i].bytes, Bytes(ESC_FEED_4.begin(), ESC_FEED_4.end()));
  }
  // `i` counts the initialize command and the bands, so adding the feed and an optional cut must
  // give the total.
  EXPECT_EQ(printout.commands.size(), i + 1 + (cut ? 1 : 0));
  if (cut && i + 1 < printout.commands.size()) {
    EXPECT_EQ(printout.commands[i + 1].bytes, Bytes(GS_PARTIAL_CUT.begin(), GS_PARTIAL_CUT.end()));
  }
  return bands;
}

TEST(EscposEncode, PictureFillsThePaperWidthKeepingItsAspect) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t paper;
    std::uint32_t row_bytes, rows;
  };
  // Rows scale with the width: 200 × 100 onto 576 dots gives 100 × 576 / 200 = 288 rows, and 1152
  // × 10 gives 5.
  const Case cases[] = {
      {384, 50, 58, 48, 50},    // exact width: not resampled
      {200, 100, 80, 72, 288},  // enlarged
      {1000, 3, 58, 48, 1},     // reduced, never below one row
      {1152, 10, 80, 72, 5},    // halved
      {576, 1, 80, 72, 1},
      {100, 100, 76, 48, 384},  // anything below 80 mm is the narrow paper
      {100, 100, 255, 72, 576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Bytes copy = encode_ok(solid_png(c.w, c.h, 90, 90, 90, 255), c.paper, false);
    std::uint32_t rows = 0;
    for (const Band& b : bands_of(copy, false)) {
      EXPECT_EQ(b.bytes_per_row, c.row_bytes);
      rows += b.rows;
    }
    EXPECT_EQ(rows, c.rows);
    // `stream_length` must predict the whole copy's size from the dot width and row count.
    EXPECT_EQ(copy.size(), detail::stream_length(c.row_bytes * 8, c.rows, false));
    EXPECT_EQ(detail::target_size(c.w, c.h, c.row_bytes * 8), (detail::Size{c.row_bytes * 8, c.rows}));
  }
}

TEST(EscposEncode, BandsHoldAtMost128RowsWithLittleEndianHeaders) {
  struct Case {
    std::uint32_t rows;
    std::uint8_t paper;
    std::vector<std::uint32_t> bands;
  };
  const Case cases[] = {
      {300, 58, {128, 128, 44}}, {300, 80, {128, 128, 44}}, {1, 80, {1}},
      {128, 58, {128}},          {129, 80, {128, 1}},       {256, 58, {128, 128}},
  };
  for (const auto& c : cases) {
    // The picture is exactly the paper width, so band sizes depend only on `rows`.
    const std::uint32_t width = detail::paper_dots(c.paper);
    const Bytes copy = encode_ok(solid_png(width, c.rows, 0, 0, 0, 255), c.paper, true);
    // Starts after the two-byte initialize command.
    std::size_t at = 2;
    for (std::uint32_t rows : c.bands) {
      SCOPED_TRACE(at);
      const std::uint8_t x = static_cast<std::uint8_t>(width / 8);
      // GS v 0 with mode 0, the width in bytes and the row count, each as two little-endian bytes;
      // widths 48 and 72 keep the high width byte 0.
      const Bytes header = {0x1D, 0x76, 0x30, 0x00, x, 0x00, static_cast<std::uint8_t>(rows & 0xFF),
                            static_cast<std::uint8_t>(rows >> 8)};
      ASSERT_LE(at + 8, copy.size());
      EXPECT_EQ(Bytes(copy.begin() + at, copy.begin() + at + 8), header);
      at += 8 + std::size_t{width / 8} * rows;
    }
    // The trailer is ESC d 4 (feed four lines) and then GS V 66 0, the partial cut.
    EXPECT_EQ(Bytes(copy.begin() + at, copy.end()), (Bytes{0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x00}));
  }
}

TEST(EscposEncode, PureWhiteIsExactlyTheFrameAroundZeroBytes) {
  // 130 rows split into a 128-row band (`0x80`) and a 2-row band. All their 48-byte rows are zero
  // because white prints no dots, and without a cut the copy ends at the feed.
  const Bytes copy = encode_ok(solid_png(384, 130, 255, 255, 255, 255), 58, false);
  Bytes expected = {0x1B, 0x40, 0x1D, 0x76, 0x30, 0x00, 0x30, 0x00, 0x80, 0x00};
  expected.resize(expected.size() + 48 * 128, 0);
  expected.insert(expected.end(), {0x1D, 0x76, 0x30, 0x00, 0x30, 0x00, 0x02, 0x00});
  expected.resize(expected.size() + 48 * 2, 0);
  expected.insert(expected.end(), {0x1B, 0x64, 0x04});
  EXPECT_EQ(copy, expected);
}

TEST(EscposEncode, TransparencyPrintsNothing) {
  // Black, but fully transparent: white paper. Also through a resample.
  for (std::uint32_t width : {576u, 300u}) {
    // Width 300 goes through the resampler; 576 does not.
    const Bytes copy = encode_ok(solid_png(width, 40, 0, 0, 0, 0), 80, false);
    const auto printout = view::parse(copy);
    EXPECT_TRUE(std::all_of(printout.page.bits.begin(), printout.page.bits.end(), [](auto b) { return b == 0; }));
    EXPECT_GT(printout.page.height, 0u);
  }
}

TEST(EscposEncode, LeftmostDotIsTheMostSignificantBit) {
  for (std::uint32_t x : {0u, 1u, 7u, 8u, 200u, 383u}) {
    SCOPED_TRACE(x);
    PngSpec s;
    s.width = 384;
    s.height = 2;
    s.rows.assign(384 * 2 * 4, 255);
    // Row 1 starts at pixel 384; only RGB is set to 0, so the pixel stays opaque.
    std::fill_n(s.rows.begin() + (384 + x) * 4, 3, 0);  // one black pixel in the second row
    const Bytes copy = encode_ok(make_png(s), 58, false);
    Bytes row(48, 0);
    row[x / 8] = static_cast<std::uint8_t>(0x80 >> (x % 8));
    // The first row's 48 bytes begin at 10 (2 for initialize, 8 for the band header) and must be
    // empty; the second row follows at 58.
    EXPECT_EQ(Bytes(copy.begin() + 10, copy.begin() + 58), Bytes(48, 0));
    EXPECT_EQ(Bytes(copy.begin() + 58, copy.begin() + 106), row);
  }
}

// ---- Grey, darkening, dithering ----

TEST(EscposGrey, SquareLawDarkensMidTonesAndTransparencyIsWhite) {
  struct Case {
    std::uint8_t r, g, b, a, grey;
  };
  // Mid-tones follow a square law, e.g. 128 gives 128² / 255 ≈ 64.3, kept as 64, and 181 gives
  // 128. Any colour at alpha 0 gives white.
  const Case cases[] = {
      {128, 128, 128, 255, 64}, {192, 192, 192, 255, 145}, {255, 255, 255, 255, 255}, {0, 0, 0, 255, 0},
      {0, 0, 0, 0, 255},        {12, 200, 77, 0, 255},     {181, 181, 181, 255, 128}, {255, 0, 0, 255, 23},
      {0, 0, 0, 128, 63},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reference::grey(c.r, c.g, c.b, c.a), c.grey)
        << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a);
  }
}

TEST(EscposDither, ThresholdAndErrorDiffusion) {
  auto dots = [](std::uint32_t w, std::uint32_t h, Bytes grey) {
    return reference::dither(reference::GreyImage{w, h, std::move(grey)}).dots;
  };
  EXPECT_EQ(dots(1, 1, {128}), Bytes{0});  // exactly 128 stays white
  EXPECT_EQ(dots(1, 1, {127}), Bytes{1});
  // 100: dot (error +100); right neighbour 143.75 white (error -111.25); the next row gets
  // 131.25 - 20.86 = 110.39 (dot) and 106.25 - 34.77 + 48.30 = 119.78 (dot).
  EXPECT_EQ(dots(2, 2, {100, 100, 100, 100}), (Bytes{1, 0, 1, 1}));
  // No serpentine: the second row also runs left to right.
  EXPECT_EQ(dots(3, 2, {0, 255, 0, 255, 0, 255}), (Bytes{1, 0, 1, 0, 1, 0}));
}

TEST(EscposDither, UniformGreysGiveTheirDotDensity) {
  struct Case {
    std::uint8_t level;
    double density;
  };
  // The expected density is the dark share of the squared grey: level 128 becomes 64, so (255 −
  // 64) / 255 of the dots are set.
  for (const auto& c : {Case{128, (255.0 - 64.0) / 255.0}, Case{192, (255.0 - 145.0) / 255.0}}) {
    SCOPED_TRACE(int(c.level));
    const Bytes copy = encode_ok(solid_png(576, 256, c.level, c.level, c.level, 255), 80, false);
    const auto page = view::parse(copy).page;
    std::size_t set = 0;
    // Counts set dots: each byte of the page bits holds eight.
    for (auto b : page.bits) set += static_cast<std::size_t>(__builtin_popcount(b));
    const double density = static_cast<double>(set) / (576.0 * 256.0);
    EXPECT_NEAR(density, c.density, 0.01);
  }
}

// ---- Resampling ----

TEST(EscposResample, TriangleFilterInterpolatesAndAverages) {
  auto image = [](std::uint32_t w, std::uint32_t h, std::initializer_list<std::uint8_t> values) {
    reference::RgbaImage img{w, h, {}};
    // All four channels carry the same value, so alpha goes through the same weights and must come
    // out equal to the colour.
    for (auto v : values) img.pixels.insert(img.pixels.end(), {v, v, v, v});
    return img;
  };
  auto channel = [](const reference::RgbaImage& img) {
    Bytes out;
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
      EXPECT_EQ(img.pixels[i], img.pixels[i + 3]);  // alpha filtered alike
      out.push_back(img.pixels[i]);
    }
    return out;
  };
  // Enlarging is linear interpolation between sample centres.
  EXPECT_EQ(channel(reference::resample(image(2, 1, {0, 200}), 4, 1)), (Bytes{0, 50, 150, 200}));
  EXPECT_EQ(channel(reference::resample(image(1, 2, {0, 200}), 1, 4)), (Bytes{0, 50, 150, 200}));
  // Halving widens the filter: weights 3/7 3/7 1/7 and 1/7 3/7 3/7.
  EXPECT_EQ(channel(reference::resample(image(4, 1, {0, 70, 140, 210}), 2, 1)), (Bytes{50, 160}));
  EXPECT_EQ(channel(reference::resample(image(1, 4, {0, 70, 140, 210}), 1, 2)), (Bytes{50, 160}));
}

TEST(EscposEncode, StagesComposeToTheSameStream) {
  // A picture with detail in both directions, through each kind of scaling.
  PngSpec s;
  // Odd sizes force real resampling at both paper widths. Alpha is 0 in the first ten columns and
  // then falls across the rest.
  s.width = 97;
  s.height = 61;
  s.rows.resize(97 * 61 * 4);
  for (std::uint32_t y = 0; y < 61; ++y) {
    for (std::uint32_t x = 0; x < 97; ++x) {
      std::uint8_t* p = s.rows.data() + (y * 97 + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 13 + y * 7);
      p[1] = static_cast<std::uint8_t>((x ^ y) * 9);
      p[2] = static_cast<std::uint8_t>(y * 4);
      p[3] = static_cast<std::uint8_t>(x < 10 ? 0 : 255 - x);
    }
  }
  const Bytes png = make_png(s);
  for (std::uint8_t paper : {std::uint8_t{58}, std::uint8_t{80}}) {
    auto image = detail::decode_png(png);
    ASSERT_TRUE(image);
    const auto size = detail::target_size(image->width, image->height, detail::paper_dots(paper));
    // Reference resample, grey, dither and pack with a cut, composed in order, must give the
    // encoder's exact bytes.
    const Bytes staged =
        reference::pack(reference::dither(reference::grey(reference::resample(*image, size.width, size.height))), true);
    EXPECT_EQ(encode_ok(png, paper, true), staged);
  }
}

// ---- Picture bytes that a printer would take for a real-time command ----

// A 384-dot picture whose packed rows are exactly `rows` (48 bytes each): black and white only,
// so dithering keeps every dot.
Bytes picture_of_bytes(const std::vector<Bytes>& rows) {
  // A set bit becomes a black, opaque pixel and a clear bit stays white, so 48 bytes make each
  // 384-dot row.
  PngSpec s;
  s.width = 384;
  s.height = static_cast<std::uint32_t>(rows.size());
  s.rows.assign(std::size_t{s.width} * s.height * 4, 255);
  for (std::size_t y = 0; y < rows.size(); ++y)
    for (std::size_t x = 0; x < 384; ++x)
      if (rows[y][x / 8] & (0x80 >> (x % 8))) {
        std::uint8_t* p = &s.rows[(y * 384 + x) * 4];
        p[0] = p[1] = p[2] = 0;
      }
  return make_png(s);
}

// Looks for DLE followed by EOT, ENQ or DC4, the real-time commands the picture data must not
// contain.
bool holds_realtime_command(const Bytes& bytes, std::size_t from) {
  for (std::size_t i = from; i + 1 < bytes.size(); ++i)
    if (bytes[i] == 0x10 && (bytes[i + 1] == 0x04 || bytes[i + 1] == 0x05 || bytes[i + 1] == 0x14)) return true;
  return false;
}

TEST(EscposRealtime, PictureBytesNeverReadAsARealTimeCommand) {
  struct Place {
    std::size_t row, at;
    Bytes bytes;
    bool cleared;  // whether the DLE at (row, at) loses its dot
  };
  // Each place writes `bytes` into a row at byte `at`. `cleared` marks a DLE expected to lose its
  // one dot.
  const Place places[] = {
      {0, 0, {0x10, 0x04, 0x01}, true},    // DLE EOT 1, a status request
      {1, 10, {0x10, 0x05, 0x02}, true},   // DLE ENQ 2, a recovery request
      {2, 20, {0x10, 0x14, 0x01}, true},   // DLE DC4 1, a drawer pulse
      {3, 45, {0x10, 0x14, 0x02}, true},   // DLE DC4 2, power off; ends its row
      {4, 47, {0x10}, true},               // DLE DC4 8 (clear buffers) across two rows
      {5, 0, {0x14, 0x08, 0x01, 0x03}, false},
      {6, 30, {0x10, 0x10, 0x04, 0x04}, false},  // the second DLE starts the command
      {6, 31, {}, true},
      {7, 5, {0x10, 0x11, 0x10, 0x00, 0x04, 0x10, 0x40}, false},  // DLE before other bytes is data
      {127, 47, {0x10}, false},            // the next band's header stands between
      {128, 0, {0x04, 0x01}, false},
      {129, 47, {0x10}, false},            // the feed after the last row
  };
  // 130 rows make a 128-row band and a 2-row band, so rows 127 and 128 straddle a band header.
  std::vector<Bytes> rows(130, Bytes(48, 0));
  for (const Place& p : places) std::copy(p.bytes.begin(), p.bytes.end(), rows[p.row].begin() + p.at);
  // The expected picture: each cleared DLE byte becomes 0, and `cleared` counts them for the
  // report.
  std::vector<Bytes> guarded = rows;
  std::uint64_t cleared = 0;
  for (const Place& p : places)
    if (p.cleared) {
      ASSERT_EQ(guarded[p.row][p.at], 0x10);
      guarded[p.row][p.at] = 0x00;
      ++cleared;
    }
  EncodeReport report;
  auto copy = encode_raster(picture_of_bytes(rows), 58, false, &report);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(report.dots_cleared, cleared);
  // Scanning starts after initialize and the first band header.
  EXPECT_FALSE(holds_realtime_command(*copy, ESC_INIT.size() + 8)) << "a real-time command in the picture data";
  // Nothing else changed: the stream is that of the picture less those dots.
  EXPECT_EQ(*copy, encode_ok(picture_of_bytes(guarded), 58, false));
  // The whole job as the printer reads it: every copy, the drawer pulse behind.
  EXPECT_FALSE(holds_realtime_command(build_print_job(*copy, 3, true), 0));
  // A picture with none is left exactly as it is.
  EncodeReport none;
  auto plain = encode_raster(picture_of_bytes(guarded), 58, false, &none);
  ASSERT_TRUE(plain);
  EXPECT_EQ(none.dots_cleared, 0u);
}

// ---- Print job and drawer ----

TEST(EscposJob, CopiesThenDrawerPulse) {
  const Bytes copy = encode_ok(solid_png(100, 30, 0, 0, 0, 255), 58, true);
  // ESC p with drawer 0 and its two pulse times.
  const Bytes pulse = {0x1B, 0x70, 0x00, 0x19, 0xFA};
  struct Case {
    std::uint8_t copies;
    bool drawer;
  };
  for (const auto& c : {Case{3, true}, Case{3, false}, Case{1, true}, Case{0, true}, Case{0, false}}) {
    const Bytes job = build_print_job(copy, c.copies, c.drawer);
    Bytes expected;
    for (int i = 0; i < c.copies; ++i) expected.insert(expected.end(), copy.begin(), copy.end());
    if (c.drawer) expected.insert(expected.end(), pulse.begin(), pulse.end());
    EXPECT_EQ(job, expected);
    // The capacity is copies × copy length plus 8 in every case, including zero copies and no
    // drawer.
    EXPECT_EQ(job.capacity(), c.copies * copy.size() + 8);  // reserved once, never grown
  }
}

TEST(EscposJob, DrawerSequence) {
  // The standalone pulse initializes the printer first.
  EXPECT_EQ(drawer_pulse(), (Bytes{0x1B, 0x40, 0x1B, 0x70, 0x00, 0x19, 0xFA}));
}

// ---- Golden picture through the printer stand-in ----

Bytes read_file(const std::string& path) {
  // A file that cannot be opened fails the test and gives empty bytes.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(EscposGolden, ReceiptPictureGivesTheExpectedDots) {
  const Bytes png = read_file(KELVARA_TEST_DATA "/receipt.png");
  // The receipt happens to hold one DLE EOT 2 (10 04 02) in row 43, bytes 42-44: the DLE's one
  // dot, column 339, stays white on paper. Every other dot is the golden file's.
  Bytes dots = read_file(KELVARA_TEST_DATA "/receipt-58mm.dots");
  // Each row of the dots file is 384 characters plus one separator.
  const std::size_t line = 384 + 1;
  // Confirms the golden file has a dot where the DLE's dot is cleared before changing it.
  ASSERT_EQ(dots.at(43 * line + 339), '#');
  dots[43 * line + 339] = '.';
  EncodeReport report;
  const Bytes copy = encode_raster(png, 58, true, &report).value_or(Bytes{});
  EXPECT_EQ(report.dots_cleared, 1u);
  const auto printout = view::parse(copy);
  std::uint32_t raster_rows = 0;
  for (const auto& c : printout.commands) {
    ASSERT_NE(c.kind, view::CommandKind::unknown) << view::describe(c);
    ASSERT_NE(c.kind, view::CommandKind::truncated) << view::describe(c);
    // For raster commands `b` is the band's row count, as in `bands_of`.
    if (c.kind == view::CommandKind::raster) raster_rows += c.b;
  }
  EXPECT_EQ(printout.page.width, 384u);
  const std::string text = view::dot_text(printout.page, 0, raster_rows);
  EXPECT_EQ(text, std::string(dots.begin(), dots.end()));
  // The feed that follows is blank paper.
  EXPECT_EQ(printout.page.height, raster_rows + 4 * view::FEED_LINE_DOTS);
  const std::string feed = view::dot_text(printout.page, raster_rows, 4 * view::FEED_LINE_DOTS);
  EXPECT_EQ(feed.find('#'), std::string::npos);
}

}  // namespace
}  // namespace kelvara::escpos
