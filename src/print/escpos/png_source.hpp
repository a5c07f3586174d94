#pragma once

// The encoder's PNG side: libspng with the decoder limits set, the whole picture at once (for the
// rare interlaced picture, and for tests), or row by row as the encoder asks for rows.

#include <spng.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::escpos::detail {

inline constexpr std::string_view UNREADABLE_PREFIX = "gambar struk tidak terbaca: ";

// Row-major, top row first, no row padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4: R, G, B, A
};

// Any PNG colour type and bit depth to 8-bit RGBA (tRNS applied, gamma untouched), read to IEND.
// The error is the decoder's own text.
[[nodiscard]] std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

// A decoder over an in-memory PNG with the limits set; open() reads up to IHDR so callers can
// refuse a size before anything large is allocated.
class PngReader {
 public:
  [[nodiscard]] std::expected<spng_ihdr, std::string> open(std::span<const std::uint8_t> png);

  // The whole picture at once.
  [[nodiscard]] std::expected<RgbaImage, std::string> decode();

  // Row by row, top to bottom: start_rows() once, then next_row() for each row, then finish().
  // Only for pictures without interlacing, whose rows arrive complete and in order.
  [[nodiscard]] std::expected<void, std::string> start_rows();
  [[nodiscard]] int next_row(std::uint8_t* out);

  // Once every row is in: the rest of the file up to IEND. The image data may end before its last
  // chunk does, so that chunk's checksum, and the IEND chunk itself, are only checked here; a
  // picture whose file is damaged there is damaged. libspng 0.7 accepts a file that ends inside
  // IEND's checksum, so the chunks are walked once more to find IEND whole with its checksum: a
  // file cut anywhere is refused, whatever survived of it.
  [[nodiscard]] std::expected<void, std::string> finish();

 private:
  struct SpngFree {
    void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
  };

  [[nodiscard]] std::expected<std::size_t, std::string> checked_size();

  std::unique_ptr<spng_ctx, SpngFree> ctx_;
  std::span<const std::uint8_t> png_;
  spng_ihdr ihdr_{};
};

// One decoded row as RGBA and, when it is opaque grey (most rows of a receipt), as one byte per
// pixel.
struct SourceRow {
  const std::uint8_t* rgba = nullptr;
  const std::uint8_t* grey = nullptr;  // R of each pixel, meaningful when opaque_grey
  bool opaque_grey = false;
};

// Copies R of each pixel and tells whether every pixel is opaque with R = G = B.
bool split_grey(const std::uint8_t* rgba, std::uint8_t* grey, std::uint32_t width) noexcept;

// The decoded rows that the resampler still needs, the last `keep` of them in a ring. A picture
// without interlacing is decoded as its rows are asked for, so memory stays a few rows whatever
// the height; an interlaced one revisits every row in its passes and is decoded whole first.
class SourceRows {
 public:
  SourceRows(PngReader& reader, const spng_ihdr& ihdr, std::uint32_t keep);

  [[nodiscard]] std::expected<void, std::string> start();

  // Decodes rows up to and including `last`. Rows older than the last `keep` are gone.
  [[nodiscard]] std::expected<void, std::string> reach(std::uint32_t last);

  // Every row is decoded even when the last ones are not needed, and the file is read to its end,
  // so that damage anywhere in it is found.
  [[nodiscard]] std::expected<void, std::string> finish();

  [[nodiscard]] const SourceRow& row(std::uint32_t j) const noexcept { return rows_[j % keep_]; }

 private:
  PngReader& reader_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t keep_;
  bool interlaced_;
  std::uint32_t decoded_ = 0;
  std::vector<std::uint8_t> whole_;
  std::vector<std::uint8_t> rgba_;
  std::vector<std::uint8_t> grey_;
  std::vector<SourceRow> rows_;
};

}  // namespace kelvara::escpos::detail
