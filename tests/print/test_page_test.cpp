// The printer test page: its bytes against golden files, its layout as a printer reads it, and
// the ruler and grey scale as they come out on paper.
//
// The golden files are data/test-page-58mm.bin and data/test-page-80mm.bin. After a deliberate
// change to the page, write them anew and look at the result before committing:
//   KELVARA_UPDATE_GOLDEN=1 build/tests/print/test_page_test --gtest_filter='TestPage.MatchesGoldenFile'
//   build/tools/escpos-view/escpos-view --port 0 --count 1 /tmp/page   # prints "listening on 127.0.0.1:PORT"
//   socat -u FILE:tests/print/data/test-page-58mm.bin TCP:127.0.0.1:PORT    # then look at /tmp/page/job-001.png
#include "print/test_page.hpp"

#include "escpos_view.hpp"
#include "print/escpos/escpos.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelvara::print {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace view = kelvara::escpos_view;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::chrono::local_seconds at(int y, unsigned m, unsigned d, int hours, int minutes) {
  using namespace std::chrono;
  return local_seconds(sys_days(year{y} / m / d).time_since_epoch() + std::chrono::hours(hours) +
                       std::chrono::minutes(minutes) + seconds(42));
}

PrinterConfig printer(std::uint8_t paper_mm) {
  return {PrinterKind::Network, "192.168.1.87:9100", paper_mm, 1, true, false, false, std::nullopt};
}

constexpr std::uint8_t PAPERS[] = {58, 80};

std::uint32_t dots_of(std::uint8_t paper_mm) { return paper_mm == 80 ? 576 : 384; }

// The page split the way a printer reads it: text (printable ASCII and LF) and commands.
struct Piece {
  enum Kind { text, init, band, feed4, cut } kind;
  std::size_t offset;
  std::string line;            // text
  std::uint32_t row_bytes = 0;  // band
  std::uint32_t rows = 0;       // band
};

std::vector<Piece> split(const Bytes& page) {
  std::vector<Piece> pieces;
  std::size_t i = 0;
  auto starts = [&](std::initializer_list<std::uint8_t> prefix) {
    return page.size() - i >= prefix.size() && std::equal(prefix.begin(), prefix.end(), page.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (i < page.size()) {
    const std::size_t start = i;
    if (starts({0x1B, 0x40})) {
      pieces.push_back({Piece::init, start, {}});
      i += 2;
    } else if (starts({0x1B, 0x64, 0x04})) {
      pieces.push_back({Piece::feed4, start, {}});
      i += 3;
    } else if (starts({0x1D, 0x56, 0x42, 0x00})) {
      pieces.push_back({Piece::cut, start, {}});
      i += 4;
    } else if (starts({0x1D, 0x76, 0x30, 0x00}) && page.size() - i >= 8) {
      const std::uint32_t x = page[i + 4] | page[i + 5] << 8, y = page[i + 6] | page[i + 7] << 8;
      pieces.push_back({Piece::band, start, {}, x, y});
      i += 8 + std::size_t{x} * y;
      if (i > page.size()) ADD_FAILURE() << "band at " << start << " runs past the end";
    } else {
      std::string line;
      while (i < page.size() && page[i] != 0x0A) {
        if (page[i] < 0x20 || page[i] > 0x7E) {
          ADD_FAILURE() << "byte " << int(page[i]) << " at " << i << " is neither text nor a known command";
          return pieces;
        }
        line.push_back(static_cast<char>(page[i++]));
      }
      if (i == page.size()) {
        ADD_FAILURE() << "text at " << start << " does not end in LF";
        return pieces;
      }
      ++i;
      pieces.push_back({Piece::text, start, line});
    }
  }
  return pieces;
}

TEST(TestPage, MatchesGoldenFile) {
  for (const std::uint8_t paper : PAPERS) {
    SCOPED_TRACE(std::to_string(paper) + " mm");
    const auto page = test_page_bytes(printer(paper), "kitchen", at(2026, 12, 18, 11, 5));
    ASSERT_TRUE(page) << page.error();
    const std::string golden = KELVARA_TEST_DATA "/test-page-" + std::to_string(paper) + "mm.bin";
    if (std::getenv("KELVARA_UPDATE_GOLDEN")) {
      std::ofstream(golden, std::ios::binary).write(reinterpret_cast<const char*>(page->data()),
                                                    static_cast<std::streamsize>(page->size()));
    }
    EXPECT_EQ(*page, read_file(golden)) << "see the top of this file to write the golden file anew";
    EXPECT_LT(page->size(), 20'000u);
  }
}

TEST(TestPage, ReadsAsTextRulerNoteAndGreyScaleEndingInTheReceiptsCut) {
  for (const std::uint8_t paper : PAPERS) {
    SCOPED_TRACE(std::to_string(paper) + " mm");
    const auto page = test_page_bytes(printer(paper), "kitchen", at(2026, 12, 18, 9, 5));
    ASSERT_TRUE(page);
    const auto pieces = split(*page);
    std::string shape;
    std::vector<std::string> lines;
    for (const auto& p : pieces) {
      shape += "TIBFC"[p.kind];
      if (p.kind == Piece::text) lines.push_back(p.line);
      if (p.kind == Piece::band) {
        EXPECT_EQ(p.row_bytes, dots_of(paper) / 8);
      }
      // Lines fit the narrowest paper's 32 characters of the printer's own font.
      if (p.kind == Piece::text) {
        EXPECT_LE(p.line.size(), 32u) << p.line;
      }
    }
    // ESC @, seven lines, the ruler (a copy of its own: ESC @, one band, ESC d 4), seven lines of
    // note, a blank, the caption, the grey scale (a copy with its cut).
    EXPECT_EQ(shape, "ITTTTTTT" "IBF" "TTTTTTTTT" "IBFC");
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "HALAMAN TES PRINTER");
    EXPECT_EQ(lines[1], "Peran  : kitchen");
    EXPECT_EQ(lines[2], "Jenis  : jaringan (TCP)");
    EXPECT_EQ(lines[3], "Alamat : 192.168.1.87:9100");
    EXPECT_EQ(lines[4], "Kertas : " + std::to_string(paper) + " mm, " + std::to_string(dots_of(paper)) + " titik");
    EXPECT_EQ(lines[5], "Tanggal: 18-12-2026 09:05");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Angka terakhir yang tercetak ="), lines.end());
    // The end is the receipt encoder's own: ESC d 4, GS V B 0.
    const Bytes tail(page->end() - 7, page->end());
    EXPECT_EQ(tail, (Bytes{0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x00}));
  }
}

TEST(TestPage, RoleAndAddressArePrintedAsAsciiOnly) {
  struct Case {
    std::string role;
    std::string target;
    std::string role_line;
    std::string address_line;
  };
  const Case cases[] = {
      {"dapur", "/dev/ttyUSB0", "Peran  : dapur", "Alamat : /dev/ttyUSB0"},
      {"caf\xC3\xA9 \xF0\x9F\x8D\xB5", "Kasir\tDepan", "Peran  : caf? ?", "Alamat : Kasir Depan"},
      {std::string("a\x10\x04\x1B@\x1D", 6) + "V\x7F\n", "\xFF\xFE", "Peran  : a???@?V??", "Alamat : ??"},
      {std::string(40, 'r'), std::string(200, 'q'), "Peran  : " + std::string(29, 'r') + "...",
       "Alamat : " + std::string(93, 'q') + "..."},
  };
  for (const auto& c : cases) {
    PrinterConfig config = printer(58);
    config.kind = PrinterKind::Serial;
    config.baud = 19200;
    config.target = c.target;
    const auto page = test_page_bytes(config, c.role, at(2027, 1, 2, 23, 59));
    ASSERT_TRUE(page);
    std::vector<std::string> lines;
    for (const auto& p : split(*page))
      if (p.kind == Piece::text) lines.push_back(p.line);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[1], c.role_line);
    EXPECT_EQ(lines[2], "Jenis  : port serial, 19200 baud");
    EXPECT_EQ(lines[3], c.address_line);
    EXPECT_EQ(lines[5], "Tanggal: 02-01-2027 23:59");
  }
}

// What comes out of a printer that prints every dot it is sent.
TEST(TestPage, RulerMarksEveryEighthDotAndTheGreysDarkenLeftToRight) {
  for (const std::uint8_t paper : PAPERS) {
    SCOPED_TRACE(std::to_string(paper) + " mm");
    const std::uint32_t width = dots_of(paper);
    const auto page = test_page_bytes(printer(paper), "receipt", at(2026, 12, 18, 9, 5));
    ASSERT_TRUE(page);
    const auto printout = view::parse(*page);
    EXPECT_EQ(printout.page.width, width);
    EXPECT_FALSE(printout.page.clipped);
    std::vector<std::uint32_t> raster_starts;
    for (const auto& c : printout.commands) {
      EXPECT_NE(c.kind, view::CommandKind::truncated);
      if (c.kind == view::CommandKind::raster) raster_starts.push_back(c.row);
    }
    ASSERT_EQ(raster_starts.size(), 2u);
    const auto& paper_out = printout.page;
    // The ruler: the line along its top fills the width; below it, in the row where only the
    // marks are, exactly the two dots ending at every multiple of 8 (and the left edge) print.
    const std::uint32_t top = raster_starts[0];
    for (std::uint32_t x = 0; x < width; ++x) EXPECT_TRUE(paper_out.dot(x, top)) << x;
    const std::uint32_t marks_row = top + 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool mark = x < 2 || (x + 1) % 8 == 0 || (x + 2) % 8 == 0;
      EXPECT_EQ(paper_out.dot(x, marks_row), mark) << x;
    }
    // The number of the last mark ends in the last column: some of its dots print there.
    bool last_column_numbered = false;
    for (std::uint32_t y = top + 24; y < top + 40; ++y) last_column_numbered |= paper_out.dot(width - 2, y);
    EXPECT_TRUE(last_column_numbered);
    // The grey scale: eight steps in a frame, each a larger share of dots than the one before
    // it; white prints nothing, black everything; the frame's corner prints.
    const std::uint32_t grey_top = raster_starts[1];
    std::vector<double> share;
    for (std::uint32_t step = 0; step < GREY_STEPS; ++step) {
      // Clear of the frame and of the blur where two steps meet.
      const std::uint32_t x0 = step * width / GREY_STEPS + 12, x1 = (step + 1) * width / GREY_STEPS - 12;
      std::uint32_t dots = 0, all = 0;
      for (std::uint32_t y = grey_top + 12; y < grey_top + 48; ++y)
        for (std::uint32_t x = x0; x < x1; ++x, ++all) dots += paper_out.dot(x, y);
      share.push_back(static_cast<double>(dots) / all);
    }
    EXPECT_TRUE(paper_out.dot(0, grey_top) && paper_out.dot(width - 1, grey_top));
    EXPECT_EQ(share.front(), 0.0);
    EXPECT_EQ(share.back(), 1.0);
    for (std::size_t s = 1; s < share.size(); ++s) EXPECT_GT(share[s], share[s - 1]) << "step " << s;
  }
}

}  // namespace
}  // namespace kelvara::print
