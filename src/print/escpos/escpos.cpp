/*
 * Streams a PNG into an ESC/POS byte stream: the PNG reader's rows pass, when the size changes,
 * through a resampler to the paper width, become grey rows, are dithered in groups of eight, and
 * are packed into a band writer whose output buffer is sized up front. The order matters: the
 * source starts before any row is reached, the ditherer is finished after the last row, then the
 * source is finished and the trailer written. It also repeats a copy into a print job and returns
 * the drawer sequence.
 */
#include "print/escpos/escpos.hpp"

#include <memory>
#include <utility>

#include "print/escpos/dither.hpp"
#include "print/escpos/grey.hpp"
#include "print/escpos/png_source.hpp"
#include "print/escpos/raster_bands.hpp"
#include "print/escpos/resample.hpp"

namespace kelvara::escpos {

std::expected<std::vector<std::uint8_t>, std::string> encode_raster(std::span<const std::uint8_t> png,
                                                                    std::uint8_t paper_mm, bool cut,
                                                                    EncodeReport* report) {
  using namespace detail;
  const auto fail = [](const std::string& why) {
    // Every failure carries UNREADABLE_PREFIX, whatever stage failed.
    return std::unexpected(std::string(UNREADABLE_PREFIX) + why);
  };

  PngReader reader;
  auto ihdr = reader.open(png);
  if (!ihdr) return fail(ihdr.error());
  const std::uint32_t dots = paper_dots(paper_mm);
  const Size size = target_size(ihdr->width, ihdr->height, dots);
  // A narrow, tall picture is enlarged by up to `dots` times; refuse it before decoding.
  if (size.height > MAX_RASTER_ROWS) return fail(spng_strerror(SPNG_EUSER_HEIGHT));

  // Rows flow from the decoder through the resampler and the ditherer into the bands as they
  // are decoded; only the output is as large as the picture.
  const bool same_size = ihdr->width == size.width && ihdr->height == size.height;
  std::unique_ptr<Resampler> resampler;
  if (!same_size) resampler = std::make_unique<Resampler>(ihdr->width, ihdr->height, size.width, size.height);
  // The source keeps as many decoded rows as one output row needs: the resampler's count, or one
  // when the size is kept.
  SourceRows source(reader, *ihdr, resampler ? resampler->rows_needed() : 1);
  if (auto ok = source.start(); !ok) return fail(ok.error());

  // Sized once from the final width, height and cut; the writer fills it in place.
  std::vector<std::uint8_t> out(stream_length(size.width, size.height, cut));
  BandWriter writer(out, size.width, size.height);
  Ditherer ditherer(size.width);
  // Dot rows arrive top to bottom, in whole groups, so they lag behind the rows pushed.
  const auto emit = [&](const Ditherer::DotRow& row) { row.pack(writer.next_row()); };
  for (std::uint32_t y = 0; y < size.height; ++y) {
    float* grey = ditherer.input();
    if (resampler) {
      // Output rows are asked for in increasing y, so the source only decodes forward.
      if (auto ok = source.reach(resampler->last_source_row(y)); !ok) return fail(ok.error());
      resampler->grey_row_of(y, source, grey);
    } else {
      if (auto ok = source.reach(y); !ok) return fail(ok.error());
      const SourceRow& row = source.row(y);
      if (row.opaque_grey) {
        grey_row_of_opaque(row.grey, size.width, grey);
      } else {
        grey_row(row.rgba, size.width, grey);
      }
    }
    ditherer.push(emit);
  }
  // Emits the rows the ditherer still holds after the last full group.
  ditherer.finish(emit);
  if (auto ok = source.finish(); !ok) return fail(ok.error());
  writer.trailer(cut);
  if (report) report->dots_cleared = writer.cleared_dots();
  return out;
}

std::vector<std::uint8_t> build_print_job(std::span<const std::uint8_t> copy, std::uint8_t copies, bool open_drawer) {
  std::vector<std::uint8_t> job;
  // copies <= 255 and a copy is bounded by MAX_RASTER_ROWS, so this cannot overflow.
  job.reserve(std::size_t{copies} * copy.size() + 8);
  // With copies == 0 the job is empty, or only the drawer kick.
  for (unsigned i = 0; i < copies; ++i) job.insert(job.end(), copy.begin(), copy.end());
  if (open_drawer) job.insert(job.end(), ESC_DRAWER_KICK.begin(), ESC_DRAWER_KICK.end());
  return job;
}

std::vector<std::uint8_t> drawer_pulse() { return {DRAWER_SEQUENCE.begin(), DRAWER_SEQUENCE.end()}; }

}  // namespace kelvara::escpos
