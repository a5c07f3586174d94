// Reads arbitrary bytes as a job sent to the printer stand-in. The command list must account for
// every byte in order, the page must stay within its limits and its picture must read back as the
// same dots; nothing may crash.
#include "check.hpp"
#include "escpos_view.hpp"

#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace {

using kelvara::fuzz::check;

// The picture's grey values, one byte per dot.
std::vector<std::uint8_t> read_grey(const std::vector<std::uint8_t>& png, std::uint32_t& width, std::uint32_t& height) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  check(ctx != nullptr && spng_set_png_buffer(ctx.get(), png.data(), png.size()) == 0);
  spng_ihdr ihdr{};
  check(spng_get_ihdr(ctx.get(), &ihdr) == 0);
  width = ihdr.width;
  height = ihdr.height;
  std::size_t size = 0;
  check(spng_decoded_image_size(ctx.get(), SPNG_FMT_G8, &size) == 0);
  std::vector<std::uint8_t> grey(size);
  check(spng_decode_image(ctx.get(), grey.data(), grey.size(), SPNG_FMT_G8, 0) == 0);
  return grey;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvara::escpos_view;
  const std::span<const std::uint8_t> stream(data, size);
  const Printout out = parse(stream);

  // Commands follow one another without gaps and hold the stream's own bytes; only raster data
  // lies between a raster header and the next command, and a truncated command ends the stream.
  std::size_t next = 0;
  for (const Command& c : out.commands) {
    check(c.offset == next && !c.bytes.empty() && c.offset + c.bytes.size() <= size);
    check(std::memcmp(data + c.offset, c.bytes.data(), c.bytes.size()) == 0);
    next = c.offset + c.bytes.size();
    if (c.kind == CommandKind::raster) next += std::size_t{c.a} * c.b;
    if (c.kind == CommandKind::truncated) next = size;
    check(next <= size && !describe(c).empty());
  }
  if (out.unlisted == 0) check(next == size);

  const Page& page = out.page;
  check(page.width <= MAX_PAGE_WIDTH && page.height <= MAX_PAGE_ROWS);
  check(page.bits.size() == page.stride() * page.height);
  for (const Mark& m : marks(out)) check(m.kind == Mark::Kind::cut || m.kind == Mark::Kind::drawer);
  if (page.height == 0) return 0;
  check(page.width > 0);
  const auto text = dot_text(page, 0, 4);
  check(text.size() == std::size_t{std::min<std::uint32_t>(4, page.height)} * (page.width + 1));

  // The written picture is the page, dot for dot (small pages only, to keep runs fast).
  if (std::size_t{page.width} * page.height > (std::size_t{1} << 20)) return 0;
  const auto png = encode_png(page);
  check(png.has_value());
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const auto grey = read_grey(*png, width, height);
  check(width == page.width && height == page.height && grey.size() == std::size_t{width} * height);
  for (std::uint32_t y = 0; y < page.height; ++y) {
    for (std::uint32_t x = 0; x < page.width; ++x) check((grey[std::size_t{y} * width + x] == 0) == page.dot(x, y));
  }
  return 0;
}
