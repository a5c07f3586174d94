// Receipt pictures as they arrive from the page: strict base64 text or raw PNG bytes, through
// the ESC/POS raster encoder.
//
// The first byte chooses how the rest is read: bit 0 set = base64 text to decode first (as the
// print command does), bit 1 = 80 mm paper (else 58 mm), bit 2 = cut.
//
// The encoder decodes row by row and feeds each row on at once; the same picture decoded whole
// and put through the plain whole-picture encoder of the tests must give the same bytes, or, when
// it cannot be decoded, the same error.
#include <spng.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "print/escpos/escpos.hpp"
#include "print/escpos/png_source.hpp"
#include "print/escpos/raster_bands.hpp"
#include "reference.hpp"
#include "util/codec.hpp"

namespace {

namespace detail = kelvara::escpos::detail;
namespace reference = kelvara::escpos::reference;

// Whole-picture comparisons only below this many pixels (source or raster), to keep runs fast.
constexpr std::uint64_t COMPARE_MAX_PIXELS = std::uint64_t{1} << 18;

void check(const std::vector<std::uint8_t>& copy, std::uint8_t paper, bool cut) {
  // Every successful copy is framed: ESC @ first, ESC d 4 (and GS V B 0) last.
  const std::size_t tail = cut ? 7 : 3;
  if (copy.size() < 2 + 8 + tail || copy[0] != 0x1B || copy[1] != 0x40) std::abort();
  if (copy[copy.size() - tail] != 0x1B || copy[copy.size() - tail + 1] != 0x64) std::abort();
  const std::size_t row_bytes = detail::paper_dots(paper) / 8;
  if (copy[6] != row_bytes || copy[7] != 0) std::abort();
}

void compare_with_reference(std::span<const std::uint8_t> png, std::uint8_t paper, bool cut,
                         const std::expected<std::vector<std::uint8_t>, std::string>& copy) {
  auto whole = detail::decode_png(png);
  if (!whole) {
    // The same text, unless the encoder refused the picture as too tall once scaled before it
    // reached the damage.
    const std::string prefix(detail::UNREADABLE_PREFIX);
    if (copy) std::abort();
    if (copy.error() != prefix + whole.error() && copy.error() != prefix + spng_strerror(SPNG_EUSER_HEIGHT))
      std::abort();
    return;
  }
  const auto size = detail::target_size(whole->width, whole->height, detail::paper_dots(paper));
  if (size.height > kelvara::escpos::MAX_RASTER_ROWS) {
    if (copy) std::abort();
    return;
  }
  if (!copy) std::abort();
  if (std::uint64_t{whole->width} * whole->height > COMPARE_MAX_PIXELS ||
      std::uint64_t{size.width} * size.height > COMPARE_MAX_PIXELS)
    return;
  const auto whole_copy =
      reference::pack(reference::dither(reference::grey(reference::resample(*whole, size.width, size.height))), cut);
  if (whole_copy != *copy) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::uint8_t paper = (flags & 2) != 0 ? 80 : 58;
  const bool cut = (flags & 4) != 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  std::vector<std::uint8_t> decoded;
  if ((flags & 1) != 0) {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    auto bytes = kelvara::base64_decode_strict_vartime(text);
    // The print command's table-driven decoder takes and gives what the constant-time one does.
    const auto constant_time = kelvara::base64_decode_strict(text);
    if (bytes.has_value() != constant_time.has_value() || (bytes && *bytes != *constant_time) ||
        (!bytes && bytes.error() != constant_time.error()))
      std::abort();
    if (!bytes) return 0;
    decoded = std::move(*bytes);
    rest = decoded;
  }
  auto copy = kelvara::escpos::encode_raster(rest, paper, cut);
  if (copy) {
    check(*copy, paper, cut);
  } else if (!copy.error().starts_with(detail::UNREADABLE_PREFIX)) {
    std::abort();
  }
  compare_with_reference(rest, paper, cut, copy);
  return 0;
}
