#pragma once

// ESC/POS raster encoder: turns the receipt picture (a PNG) into the byte stream a thermal
// receipt printer prints as dots (ESC @, GS v 0 raster bands, ESC d, GS V), and builds the
// print job and the cash-drawer sequence (ESC p). Pure functions: no settings, no devices,
// no state between calls; safe to call from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::escpos {

// Printable width in dots of the two paper widths (8 dots per millimetre print heads).
inline constexpr std::uint32_t RECEIPT_DOTS_80 = 576;
inline constexpr std::uint32_t RECEIPT_DOTS_58 = 384;
// Rows per GS v 0 raster band.
inline constexpr std::uint32_t BAND_ROWS = 128;

// Decoder limits: a hostile PNG (a few kilobytes that inflate to gigapixels) must not exhaust
// memory or time. Exceeding one fails like any other undecodable picture.
inline constexpr std::uint32_t MAX_PNG_WIDTH = 16'384;
inline constexpr std::uint32_t MAX_PNG_HEIGHT = 262'144;
inline constexpr std::uint64_t MAX_PNG_PIXELS = std::uint64_t{1} << 25;  // 128 MiB as RGBA
inline constexpr std::size_t MAX_PNG_CHUNK_BYTES = std::size_t{8} << 20;
inline constexpr std::size_t MAX_PNG_CHUNK_CACHE_BYTES = std::size_t{16} << 20;
// Longest raster after scaling to the paper width: 131,072 dot rows is over 16 m of paper.
// Bounds the work a narrow, tall picture (enlarged by up to 576 times) can cause.
inline constexpr std::uint32_t MAX_RASTER_ROWS = 131'072;

// ESC/POS command bytes.
inline constexpr std::array<std::uint8_t, 2> ESC_INIT = {0x1B, 0x40};                      // ESC @
inline constexpr std::array<std::uint8_t, 4> GS_V0_PREFIX = {0x1D, 0x76, 0x30, 0x00};      // GS v 0, m = 0
inline constexpr std::array<std::uint8_t, 3> ESC_FEED_4 = {0x1B, 0x64, 0x04};              // ESC d 4
inline constexpr std::array<std::uint8_t, 4> GS_PARTIAL_CUT = {0x1D, 0x56, 0x42, 0x00};    // GS V B 0
inline constexpr std::array<std::uint8_t, 5> ESC_DRAWER_KICK = {0x1B, 0x70, 0x00, 0x19, 0xFA};  // ESC p 0 25 250
// ESC @ followed by ESC p 0 25 250: the drawer command's whole job.
inline constexpr std::array<std::uint8_t, 7> DRAWER_SEQUENCE = {0x1B, 0x40, 0x1B, 0x70, 0x00, 0x19, 0xFA};

// One receipt copy: ESC @, the picture scaled to the paper width as GS v 0 bands of at most
// 128 rows, ESC d 4 and, when `cut`, GS V B 0. Fails only when the picture cannot be decoded:
// "gambar struk tidak terbaca: {}" with the decoder's text. Besides the output, memory stays a few
// rows of the picture whatever its height (an interlaced picture is the exception: decoded whole).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_raster(std::span<const std::uint8_t> png,
                                                                                 std::uint8_t paper_mm, bool cut);

// The copy repeated `copies` times, then ESC p 0 25 250 when `open_drawer`.
[[nodiscard]] std::vector<std::uint8_t> build_print_job(std::span<const std::uint8_t> copy, std::uint8_t copies,
                                                        bool open_drawer);

// The seven bytes 1B 40 1B 70 00 19 FA.
[[nodiscard]] std::vector<std::uint8_t> drawer_pulse();

// The stages of encode_raster over whole pictures, for tests, benchmarks and the fuzz target.
// encode_raster itself runs them row by row as the picture is decoded, holding a few rows rather
// than the picture, and gives the same bytes. Images are row-major, top row first, no row padding.
namespace detail {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4: R, G, B, A
};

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

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

inline constexpr std::string_view UNREADABLE_PREFIX = "gambar struk tidak terbaca: ";

// Printable width for a paper width in millimetres.
[[nodiscard]] std::uint32_t paper_dots(std::uint8_t paper_mm) noexcept;

// W x max(1, floor(h * W / w)); w must be at least 1.
[[nodiscard]] Size target_size(std::uint32_t w, std::uint32_t h, std::uint32_t dots) noexcept;

// Any PNG colour type and bit depth to 8-bit RGBA (tRNS applied, gamma untouched). The error is
// the decoder's own text.
[[nodiscard]] std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

// Separable triangle filter, vertical pass first, single-precision intermediate values.
[[nodiscard]] RgbaImage resample(const RgbaImage& src, std::uint32_t width, std::uint32_t height);

// Luminance composited on white, darkened by the square law.
[[nodiscard]] GreyImage grey_darken(const RgbaImage& src);
[[nodiscard]] std::uint8_t grey_darken_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) noexcept;

// Floyd-Steinberg error diffusion, threshold 128, left to right on every row.
[[nodiscard]] DotMap dither(const GreyImage& grey);

// ESC @, the GS v 0 bands, ESC d 4 and, when `cut`, GS V B 0. The width must be a multiple of 8.
[[nodiscard]] std::vector<std::uint8_t> pack(const DotMap& dots, bool cut);

// Exact length of one copy with this raster.
[[nodiscard]] std::size_t stream_length(std::uint32_t width, std::uint32_t height, bool cut) noexcept;

}  // namespace detail
}  // namespace kelvara::escpos
