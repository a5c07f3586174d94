#include "print/escpos/raster_bands.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "print/escpos/escpos.hpp"

namespace kelvara::escpos::detail {
namespace {

std::uint8_t* put(std::uint8_t* out, std::span<const std::uint8_t> bytes) noexcept {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

}  // namespace

std::uint32_t paper_dots(std::uint8_t paper_mm) noexcept { return paper_mm >= 80 ? RECEIPT_DOTS_80 : RECEIPT_DOTS_58; }

Size target_size(std::uint32_t w, std::uint32_t h, std::uint32_t dots) noexcept {
  const std::uint64_t height = std::uint64_t{h} * dots / std::max<std::uint32_t>(w, 1);
  return {dots, static_cast<std::uint32_t>(std::clamp<std::uint64_t>(height, 1, UINT32_MAX))};
}

std::size_t stream_length(std::uint32_t width, std::uint32_t height, bool cut) noexcept {
  const std::size_t bands = (std::size_t{height} + BAND_ROWS - 1) / BAND_ROWS;
  return ESC_INIT.size() + bands * 8 + std::size_t{width / 8} * height + ESC_FEED_4.size() +
         (cut ? GS_PARTIAL_CUT.size() : 0);
}

BandWriter::BandWriter(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height)
    : at_(put(out.data(), ESC_INIT)), row_bytes_(width / 8), height_(height) {}

std::uint8_t* BandWriter::next_row() noexcept {
  if (y_ % BAND_ROWS == 0) {
    const std::uint32_t rows = std::min(BAND_ROWS, height_ - y_);
    at_ = put(at_, GS_V0_PREFIX);
    *at_++ = static_cast<std::uint8_t>(row_bytes_ & 0xFF);
    *at_++ = static_cast<std::uint8_t>(row_bytes_ >> 8);
    *at_++ = static_cast<std::uint8_t>(rows & 0xFF);
    *at_++ = static_cast<std::uint8_t>(rows >> 8);
  }
  std::uint8_t* row = at_;
  at_ += row_bytes_;
  ++y_;
  return row;
}

void BandWriter::trailer(bool cut) noexcept {
  at_ = put(at_, ESC_FEED_4);
  if (cut) at_ = put(at_, GS_PARTIAL_CUT);
}

}  // namespace kelvara::escpos::detail
