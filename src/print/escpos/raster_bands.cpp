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

constexpr std::uint8_t DLE = 0x10;

constexpr bool realtime_after_dle(std::uint8_t b) noexcept { return b == 0x04 || b == 0x05 || b == 0x14; }

// A band header is 1D 76 30 00 xL xH yL yH with yH = 0 and xH = 0 (at most 128 rows of at most 72
// bytes), and what follows a band's data is another header (1D) or the trailer (1B): neither
// can finish a DLE pair begun in the data, nor begin one that the data finishes. Only the data
// needs looking at, each band as one run so that pairs across rows are found.
static_assert(BAND_ROWS < 256 && RECEIPT_DOTS_80 / 8 < 256);

}  // namespace

std::uint64_t break_realtime_commands(std::uint8_t* data, std::size_t size) noexcept {
  std::uint64_t cleared = 0;
  if (size < 2) return 0;
  std::uint8_t* const last = data + size - 1;  // a DLE here has nothing after it in the data
  for (std::uint8_t* p = data; p < last;) {
    p = static_cast<std::uint8_t*>(std::memchr(p, DLE, static_cast<std::size_t>(last - p)));
    if (p == nullptr) break;
    // 0x10 is a single dot: clearing it breaks the pair, and the 00 left behind cannot be the
    // second byte of a pair begun before it.
    if (realtime_after_dle(p[1])) {
      *p = 0;
      ++cleared;
    }
    ++p;
  }
  return cleared;
}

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
    seal_band();
    const std::uint32_t rows = std::min(BAND_ROWS, height_ - y_);
    at_ = put(at_, GS_V0_PREFIX);
    *at_++ = static_cast<std::uint8_t>(row_bytes_ & 0xFF);
    *at_++ = static_cast<std::uint8_t>(row_bytes_ >> 8);
    *at_++ = static_cast<std::uint8_t>(rows & 0xFF);
    *at_++ = static_cast<std::uint8_t>(rows >> 8);
    band_ = at_;
  }
  std::uint8_t* row = at_;
  at_ += row_bytes_;
  ++y_;
  return row;
}

void BandWriter::seal_band() noexcept {
  if (band_ != nullptr) cleared_ += break_realtime_commands(band_, static_cast<std::size_t>(at_ - band_));
  band_ = nullptr;
}

void BandWriter::trailer(bool cut) noexcept {
  seal_band();
  at_ = put(at_, ESC_FEED_4);
  if (cut) at_ = put(at_, GS_PARTIAL_CUT);
}

}  // namespace kelvara::escpos::detail
