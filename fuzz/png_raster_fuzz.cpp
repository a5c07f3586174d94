// Receipt pictures as they arrive from the page: strict base64 text or raw PNG bytes, through
// the ESC/POS raster encoder.
//
// The first byte chooses how the rest is read: bit 0 set = base64 text to decode first (as the
// print command does), bit 1 = 80 mm paper (else 58 mm), bit 2 = cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "print/escpos/escpos.hpp"
#include "util/codec.hpp"

namespace {

void check(const std::vector<std::uint8_t>& copy, std::uint8_t paper, bool cut) {
  // Every successful copy is framed: ESC @ first, ESC d 4 (and GS V B 0) last.
  const std::size_t tail = cut ? 7 : 3;
  if (copy.size() < 2 + 8 + tail || copy[0] != 0x1B || copy[1] != 0x40) std::abort();
  if (copy[copy.size() - tail] != 0x1B || copy[copy.size() - tail + 1] != 0x64) std::abort();
  const std::size_t row_bytes = kelvara::escpos::detail::paper_dots(paper) / 8;
  if (copy[6] != row_bytes || copy[7] != 0) std::abort();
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
    auto bytes = kelvara::base64_decode_strict(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    if (!bytes) return 0;
    decoded = std::move(*bytes);
    rest = decoded;
  }
  auto copy = kelvara::escpos::encode_raster(rest, paper, cut);
  if (copy) {
    check(*copy, paper, cut);
  } else if (!copy.error().starts_with("gambar struk tidak terbaca: ")) {
    std::abort();
  }
  return 0;
}
