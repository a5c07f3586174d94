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

// What encoding changed in the picture.
struct EncodeReport {
  // Dots left white so that no picture byte reads as a real-time command (DLE EOT, DLE ENQ,
  // DLE DC4), which a printer would act on in the middle of the image.
  std::uint64_t dots_cleared = 0;
};

// One receipt copy: ESC @, the picture scaled to the paper width as GS v 0 bands of at most
// 128 rows, ESC d 4 and, when `cut`, GS V B 0. Fails only when the picture cannot be decoded:
// "gambar struk tidak terbaca: {}" with the decoder's text. The raster holds no real-time command:
// where picture bytes would read as one, a dot is cleared (counted in `report`). Besides the output, memory stays a few
// rows of the picture whatever its height (an interlaced picture is the exception: decoded whole).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_raster(std::span<const std::uint8_t> png,
                                                                                 std::uint8_t paper_mm, bool cut,
                                                                                 EncodeReport* report = nullptr);

// The copy repeated `copies` times, then ESC p 0 25 250 when `open_drawer`.
[[nodiscard]] std::vector<std::uint8_t> build_print_job(std::span<const std::uint8_t> copy, std::uint8_t copies,
                                                        bool open_drawer);

// The seven bytes 1B 40 1B 70 00 19 FA.
[[nodiscard]] std::vector<std::uint8_t> drawer_pulse();

}  // namespace kelvara::escpos
