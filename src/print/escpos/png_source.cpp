#include "print/escpos/png_source.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "print/escpos/escpos.hpp"

namespace kelvara::escpos::detail {
namespace {

std::string spng_text(int code) { return spng_strerror(code); }

std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// Walks the chunks after the signature (PNG 5.3: length, type, data, CRC) to IEND and checks that
// it is there whole: empty, followed by its CRC. Bytes after IEND are no part of the picture.
std::expected<void, std::string> check_iend(std::span<const std::uint8_t> png) {
  constexpr std::size_t SIGNATURE = 8, HEADER = 8, CRC = 4;
  constexpr std::uint32_t MAX_CHUNK_LENGTH = 0x7FFF'FFFF;  // PNG 5.3: 2^31 - 1
  // The CRC-32 of the type "IEND" with no data, as every PNG ends.
  constexpr std::uint32_t IEND_CRC = 0xAE42'6082;
  std::size_t at = SIGNATURE;
  for (;;) {
    if (png.size() < at || png.size() - at < HEADER) return std::unexpected(spng_text(SPNG_IO_EOF));
    const std::uint32_t length = read_u32(png.data() + at);
    if (length > MAX_CHUNK_LENGTH) return std::unexpected(spng_text(SPNG_ECHUNK_SIZE));
    const bool iend = std::memcmp(png.data() + at + 4, "IEND", 4) == 0;
    if (iend && length != 0) return std::unexpected(spng_text(SPNG_ECHUNK_SIZE));
    // Both sides fit in size_t: length < 2^31 and at <= png.size().
    if (png.size() - at - HEADER < std::size_t{length} + CRC) return std::unexpected(spng_text(SPNG_IO_EOF));
    if (iend) {
      if (read_u32(png.data() + at + HEADER) != IEND_CRC) return std::unexpected(spng_text(SPNG_ECHUNK_CRC));
      return {};
    }
    at += HEADER + length + CRC;
  }
}

}  // namespace

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  PngReader reader;
  if (auto ihdr = reader.open(png); !ihdr) return std::unexpected(std::move(ihdr.error()));
  return reader.decode();
}

std::expected<spng_ihdr, std::string> PngReader::open(std::span<const std::uint8_t> png) {
  ctx_.reset(spng_ctx_new(0));
  if (!ctx_) return std::unexpected(spng_text(SPNG_EMEM));
  // An empty span may carry a null pointer, which libspng refuses as an argument; hand it a
  // valid address so that it judges the (empty) content itself.
  static constexpr std::uint8_t empty = 0;
  const void* data = png.empty() ? &empty : png.data();
  png_ = png;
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

std::expected<RgbaImage, std::string> PngReader::decode() {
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

std::expected<void, std::string> PngReader::start_rows() {
  if (auto size = checked_size(); !size) return std::unexpected(std::move(size.error()));
  if (int rc = spng_decode_image(ctx_.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
      rc != 0)
    return std::unexpected(spng_text(rc));
  return {};
}

// The decoder answers the last row with "end of image" instead of success.
int PngReader::next_row(std::uint8_t* out) {
  const int rc = spng_decode_row(ctx_.get(), out, std::size_t{ihdr_.width} * 4);
  return rc == SPNG_EOI ? 0 : rc;
}

std::expected<void, std::string> PngReader::finish() {
  if (int rc = spng_decode_chunks(ctx_.get()); rc != 0) return std::unexpected(spng_text(rc));
  return check_iend(png_);
}

std::expected<std::size_t, std::string> PngReader::checked_size() {
  const std::size_t want = std::size_t{ihdr_.width} * ihdr_.height * 4;  // bounded by MAX_PNG_PIXELS in open()
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx_.get(), SPNG_FMT_RGBA8, &size); rc != 0)
    return std::unexpected(spng_text(rc));
  if (size != want) return std::unexpected(spng_text(SPNG_EOVERFLOW));
  return size;
}

bool split_grey(const std::uint8_t* rgba, std::uint8_t* grey, std::uint32_t width) noexcept {
  unsigned differ = 0;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t* p = rgba + std::size_t{x} * 4;
    differ |= static_cast<unsigned>((p[0] ^ p[1]) | (p[1] ^ p[2]) | (p[3] ^ 0xFF));
    grey[x] = p[0];
  }
  return differ == 0;
}

SourceRows::SourceRows(PngReader& reader, const spng_ihdr& ihdr, std::uint32_t keep)
    : reader_(reader),
      width_(ihdr.width),
      height_(ihdr.height),
      keep_(std::clamp<std::uint32_t>(keep, 1, std::max<std::uint32_t>(ihdr.height, 1))),
      interlaced_(ihdr.interlace_method != 0) {}

std::expected<void, std::string> SourceRows::start() {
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

std::expected<void, std::string> SourceRows::reach(std::uint32_t last) {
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

std::expected<void, std::string> SourceRows::finish() {
  if (height_ > 0) {
    if (auto ok = reach(height_ - 1); !ok) return ok;
  }
  // An interlaced picture was read to its end when it was decoded whole.
  return interlaced_ ? std::expected<void, std::string>{} : reader_.finish();
}

}  // namespace kelvara::escpos::detail
