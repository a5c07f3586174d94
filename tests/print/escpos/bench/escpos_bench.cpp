// Throughput of the raster encoder's stages on receipt-like pictures: an 80 mm receipt drawn at
// the paper's 576 dots (no resampling) and the same receipt drawn at twice the size (1,152 wide,
// halved). Items are pixels: the decoded picture's for decode, the printed raster's otherwise.
// Each stage runs row by row as encode_raster runs it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "print/escpos/dither.hpp"
#include "print/escpos/escpos.hpp"
#include "print/escpos/grey.hpp"
#include "print/escpos/png_source.hpp"
#include "print/escpos/raster_bands.hpp"
#include "print/escpos/resample.hpp"
#include "support/png_maker.hpp"

namespace {

namespace detail = kelvara::escpos::detail;
using detail::RgbaImage;

// Printed raster rows. At scale 2 the picture is drawn 8,000 rows tall and the encoder halves it
// back to 4,000.
constexpr std::uint32_t RECEIPT_ROWS = 4'000;

// White paper with dark text lines (anti-aliased glyph edges), a grey logo and a barcode.
RgbaImage draw_receipt(std::uint32_t scale) {
  // `scale` multiplies every coordinate, so scale 2 draws the same receipt at twice the size in
  // both directions.
  RgbaImage img;
  img.width = 576 * scale;
  img.height = RECEIPT_ROWS * scale;
  // Every byte starts at 255, giving opaque white. `set` writes only the three colour channels, so
  // alpha stays 255 everywhere.
  img.pixels.assign(std::size_t{img.width} * img.height * 4, 255);
  auto set = [&](std::uint32_t x, std::uint32_t y, std::uint8_t v) {
    std::uint8_t* p = img.pixels.data() + (std::size_t{y} * img.width + x) * 4;
    p[0] = p[1] = p[2] = v;
  };
  std::uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so each run draws the same grey glyph
  // edges. Only its top bits are used.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (std::uint32_t y = 0; y < img.height; ++y) {
    // `line` counts 30-dot text lines in unscaled units, and `in_line` is the row within that line
    // (0..29). Rows 6..23 carry glyphs, which leaves 6 blank rows above and below the 18-row
    // cells.
    const std::uint32_t line = y / (30 * scale);
    const std::uint32_t in_line = (y / scale) % 30;
    // The top 160 unscaled rows hold only the logo; text begins below it.
    if (y < 160 * scale) {
      // Logo: a shaded disc.
      for (std::uint32_t x = 0; x < img.width; ++x) {
        // `dx` and `dy` put the disc's centre at dot (288, 80) with radius 70. The shade rises
        // with the squared radius, e.g. 40 at the centre and about 220 near the rim.
        const double dx = (static_cast<double>(x) / scale - 288.0) / 70.0;
        const double dy = (static_cast<double>(y) / scale - 80.0) / 70.0;
        const double r = dx * dx + dy * dy;
        if (r < 1.0) set(x, y, static_cast<std::uint8_t>(40 + 180 * r));
      }
    } else if (y > img.height - 200 * scale && y < img.height - 100 * scale) {
      // Barcode.
      for (std::uint32_t x = 60 * scale; x < 516 * scale; ++x)
        if (((x / scale) * 7 / 3) % 5 < 2) set(x, y, 0);
    } else if (in_line >= 6 && in_line < 24) {
      // Text: glyph cells of 12 x 18 dots, strokes with grey edges.
      for (std::uint32_t cell = 0; cell < 46; ++cell) {
        // `h` is a multiplicative hash of line and cell. A cell is a space when its top four bits
        // are below 3, about 3 cells in 16.
        const std::uint32_t h = (line * 131 + cell * 71) * 2654435761u;
        if ((h >> 28) < 3) continue;  // spaces
        for (std::uint32_t cx = 1; cx < 11; ++cx) {
          // A column is a stroke if its hash bit is set or it is the column `1 + in_line % 9`,
          // which moves across the cell row by row. Edge columns 1 and 10 get a grey of 96 plus
          // the generator's top 6 bits (96..159); all other strokes are black.
          const bool stroke = ((h >> (cx % 16)) & 1) != 0 || cx == 1 + (in_line % 9);
          if (!stroke) continue;
          for (std::uint32_t s = 0; s < scale; ++s) {
            // 46 cells of 12 dots starting at dot 6 end at dot 558, inside the 576-dot width at
            // either scale.
            const std::uint32_t x = (6 + cell * 12 + cx) * scale + s;
            set(x, y, (cx == 1 || cx == 10) ? static_cast<std::uint8_t>(96 + (next() >> 26)) : 0);
          }
        }
      }
    }
  }
  return img;
}

// Holds the drawn RGBA picture together with its PNG encoding, so decode benchmarks and stage
// benchmarks see the same pixels.
struct Fixture {
  RgbaImage picture;
  std::vector<std::uint8_t> png;
};

// Builds both fixtures on the first call and keeps them for the process, so no benchmark's timing
// includes drawing or PNG encoding. `scale` must be 1 or 2 to index the array.
const Fixture& receipt(std::uint32_t scale) {
  static const auto make = [](std::uint32_t k) {
    Fixture f{draw_receipt(k), {}};
    kelvara::escpos::test_png::PngSpec s;
    s.width = f.picture.width;
    s.height = f.picture.height;
    s.rows = f.picture.pixels;
    f.png = kelvara::escpos::test_png::make_png(s);
    return f;
  };
  static const Fixture fixtures[2] = {make(1), make(2)};
  return fixtures[scale - 1];
}

// `range(0)` is the scale. Items are the decoded picture's pixels, and `png_bytes` reports the
// compressed size that was read.
void BM_Decode(benchmark::State& state) {
  const auto& f = receipt(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto image = detail::decode_png(f.png);
    benchmark::DoNotOptimize(image);
  }
  state.SetItemsProcessed(state.iterations() * f.picture.width * f.picture.height);
  state.counters["png_bytes"] = static_cast<double>(f.png.size());
}

// The picture's rows as the decoder hands them to the resampler; with `opaque` false every row
// takes the four-channel path, as colour or transparency would.
struct Rows {
  // One grey byte per source pixel, filled row by row by `split_grey`.
  std::vector<std::uint8_t> grey;
  // One `SourceRow` per picture row: its RGBA bytes, its grey bytes, and a flag set only when
  // `split_grey` returned true for the row and `opaque` was asked for.
  std::vector<detail::SourceRow> rows;

  Rows(const RgbaImage& picture, bool opaque) : grey(std::size_t{picture.width} * picture.height) {
    for (std::uint32_t y = 0; y < picture.height; ++y) {
      const std::uint8_t* rgba = picture.pixels.data() + std::size_t{y} * picture.width * 4;
      std::uint8_t* g = grey.data() + std::size_t{y} * picture.width;
      const bool split = detail::split_grey(rgba, g, picture.width);
      rows.push_back({rgba, g, split && opaque});
    }
  }
  [[nodiscard]] const detail::SourceRow& row(std::uint32_t j) const { return rows[j]; }
};

// Uses the scale-2 picture (1,152 × 8,000) reduced to 576 × 4,000. The `Resampler` is built inside
// the loop, so its setup is part of each iteration's time. Argument 1 lets rows take the grey
// path; 0 forces the four-channel path.
void BM_Resample(benchmark::State& state) {
  const auto& f = receipt(2);
  const Rows rows(f.picture, state.range(0) != 0);
  std::vector<float> out(576);
  for (auto _ : state) {
    detail::Resampler resampler(f.picture.width, f.picture.height, 576, RECEIPT_ROWS);
    for (std::uint32_t y = 0; y < RECEIPT_ROWS; ++y) resampler.grey_row_of(y, rows, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 576 * RECEIPT_ROWS);
}

// The scale-1 picture is already 576 wide, so each row is read straight from the pixels with a
// stride of 576 × 4 bytes, as the no-resampling path would.
void BM_Grey(benchmark::State& state) {
  const auto& f = receipt(1);
  std::vector<float> out(576);
  for (auto _ : state) {
    for (std::uint32_t y = 0; y < RECEIPT_ROWS; ++y) {
      detail::grey_row(f.picture.pixels.data() + std::size_t{y} * 576 * 4, 576, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * 576 * RECEIPT_ROWS);
}

// Dithering and packing into bands.
void BM_Dither(benchmark::State& state) {
  // Grey rows are computed once, outside the timed loop, so only dithering and band packing are
  // measured.
  const auto& f = receipt(1);
  std::vector<float> grey(std::size_t{576} * RECEIPT_ROWS);
  for (std::uint32_t y = 0; y < RECEIPT_ROWS; ++y)
    detail::grey_row(f.picture.pixels.data() + std::size_t{y} * 576 * 4, 576, grey.data() + std::size_t{y} * 576);
  for (auto _ : state) {
    // The output buffer is sized by `stream_length` for this raster with a cut and allocated in
    // every iteration, as an encode would.
    std::vector<std::uint8_t> out(detail::stream_length(576, RECEIPT_ROWS, true));
    detail::BandWriter writer(out, 576, RECEIPT_ROWS);
    detail::Ditherer ditherer(576);
    // Each dot row the ditherer hands over is packed straight into the writer's next row slot.
    const auto emit = [&](const detail::Ditherer::DotRow& row) { row.pack(writer.next_row()); };
    for (std::uint32_t y = 0; y < RECEIPT_ROWS; ++y) {
      std::copy_n(grey.data() + std::size_t{y} * 576, 576, ditherer.input());
      ditherer.push(emit);
    }
    // `finish` comes after the last `push` and before the trailer, with the same `emit`, so every
    // one of the 4,000 rows is handed to the writer before the frame closes.
    ditherer.finish(emit);
    writer.trailer(true);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 576 * RECEIPT_ROWS);
}

// Paper 80 with a cut. Items are the printed 576 × 4,000 dots at both scales, so the two rates can
// be compared directly.
void BM_EncodeRaster(benchmark::State& state) {
  const auto& f = receipt(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto copy = kelvara::escpos::encode_raster(f.png, 80, true);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * 576 * RECEIPT_ROWS);
}

// `Arg(1)` and `Arg(2)` select the fixture scale; the resample benchmark's argument is named
// "opaque" in the report.
BENCHMARK(BM_Decode)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample)->ArgName("opaque")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Grey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dither)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRaster)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies `main`, which runs every benchmark registered above.
BENCHMARK_MAIN();
