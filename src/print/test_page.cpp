#include "print/test_page.hpp"

#include "print/escpos/escpos.hpp"
#include "print/escpos/raster_bands.hpp"

#include <spng.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace kelvara::print {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Text ----

constexpr std::uint8_t LF = 0x0A;

// Printable ASCII as it is; a tab as a blank; every other byte, and every UTF-8 character beyond
// ASCII (its continuation bytes dropped), as one '?'. Nothing a printer could take for a command
// gets through. At most `limit` characters, the last three "..." when cut.
std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 && b < 0xC0) continue;
    out.push_back(b == '\t' ? ' ' : (b >= 0x20 && b <= 0x7E ? ch : '?'));
  }
  if (out.size() > limit) out.replace(limit - 3, std::string::npos, "...");
  return out;
}

void put_line(Bytes& out, std::string_view line) {
  out.insert(out.end(), line.begin(), line.end());
  out.push_back(LF);
}

std::string kind_text(const PrinterConfig& config) {
  switch (config.kind) {
    case PrinterKind::Network: return "jaringan (TCP)";
    case PrinterKind::System: return "antrean cetak sistem";
    case PrinterKind::Serial:
      return config.baud ? "port serial, " + std::to_string(*config.baud) + " baud" : "port serial";
  }
  return "";
}

// DD-MM-YYYY HH:MM, as dates are written in Indonesia.
std::string date_text(std::chrono::local_seconds when) {
  using namespace std::chrono;
  const auto day = floor<days>(when);
  const year_month_day ymd{day};
  const hh_mm_ss time{when - day};
  char text[64];
  std::snprintf(text, sizeof text, "%02u-%02u-%04d %02ld:%02ld", static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()));
  return text;
}

// ---- Pictures ----

// 8-bit grey, row-major, 0 black.
struct GreyPicture {
  std::uint32_t width;
  std::uint32_t height;
  Bytes pixels;

  GreyPicture(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t{w} * h, 255) {}
  void fill(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    for (std::uint32_t row = y; row < y + h && row < height; ++row)
      for (std::uint32_t col = x; col < x + w && col < width; ++col) pixels[std::size_t{row} * width + col] = v;
  }
};

// The picture as a PNG (8-bit greyscale), for the encoder to read like a receipt.
std::expected<Bytes, std::string> to_png(const GreyPicture& picture) {
  struct Free {
    void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
  };
  const std::unique_ptr<spng_ctx, Free> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected(std::string("out of memory"));
  spng_ihdr ihdr{};
  ihdr.width = picture.width;
  ihdr.height = picture.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0)
    rc = spng_encode_image(ctx.get(), picture.pixels.data(), picture.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) return std::unexpected(std::string(spng_strerror(rc)));
  std::size_t size = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &size, &error);
  if (!buffer) return std::unexpected(std::string(spng_strerror(error)));
  Bytes png(static_cast<const std::uint8_t*>(buffer), static_cast<const std::uint8_t*>(buffer) + size);
  std::free(buffer);
  return png;
}

// Digits 0-9, 5 x 7, one byte a row, bit 4 the leftmost.
constexpr std::array<std::array<std::uint8_t, 7>, 10> DIGITS = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
}};
constexpr std::uint32_t DIGIT_SCALE = 2;  // 10 x 14 dots: about 1.3 x 1.8 mm
constexpr std::uint32_t DIGIT_ADVANCE = 6 * DIGIT_SCALE;

std::uint32_t number_width(std::uint32_t digits) { return digits * DIGIT_ADVANCE - DIGIT_SCALE; }

void draw_number(GreyPicture& picture, std::uint32_t left, std::uint32_t top, const std::string& number) {
  for (std::size_t i = 0; i < number.size(); ++i) {
    const auto& glyph = DIGITS[static_cast<std::size_t>(number[i] - '0')];
    const std::uint32_t x0 = left + static_cast<std::uint32_t>(i) * DIGIT_ADVANCE;
    for (std::uint32_t row = 0; row < 7; ++row)
      for (std::uint32_t col = 0; col < 5; ++col)
        if ((glyph[row] >> (4 - col)) & 1u)
          picture.fill(x0 + col * DIGIT_SCALE, top + row * DIGIT_SCALE, DIGIT_SCALE, DIGIT_SCALE, 0);
  }
}

// Ruler rows: a line along the top edge, marks hanging from it, numbers under the long marks.
constexpr std::uint32_t RULER_LINE_ROWS = 2;
constexpr std::uint32_t MARK_WIDTH = 2;
constexpr std::uint32_t MARK_SHORT = 8;    // every 8 dots
constexpr std::uint32_t MARK_MIDDLE = 14;  // every 32
constexpr std::uint32_t MARK_LONG = 20;    // every 64, and the left edge
constexpr std::uint32_t NUMBER_TOP = RULER_LINE_ROWS + MARK_LONG + 2;
constexpr std::uint32_t RULER_ROWS = NUMBER_TOP + 7 * DIGIT_SCALE + 2;

// Mark n ends at dot 8n - 1 and its number ends there too: a number is printed whole exactly
// when its mark is, so the last one standing is the width printed (when a multiple of 64).
GreyPicture ruler(std::uint32_t width) {
  GreyPicture picture(width, RULER_ROWS);
  picture.fill(0, 0, width, RULER_LINE_ROWS, 0);
  picture.fill(0, RULER_LINE_ROWS, MARK_WIDTH, MARK_LONG, 0);
  draw_number(picture, 0, NUMBER_TOP, "0");
  for (std::uint32_t end = RULER_TICK_DOTS; end <= width; end += RULER_TICK_DOTS) {
    const std::uint32_t length = end % RULER_NUMBER_DOTS == 0 ? MARK_LONG : end % 32 == 0 ? MARK_MIDDLE : MARK_SHORT;
    picture.fill(end - MARK_WIDTH, RULER_LINE_ROWS, MARK_WIDTH, length, 0);
    if (end % RULER_NUMBER_DOTS == 0) {
      const std::string number = std::to_string(end);
      draw_number(picture, end - number_width(static_cast<std::uint32_t>(number.size())), NUMBER_TOP, number);
    }
  }
  return picture;
}

// Small on purpose: the encoder enlarges it to the paper width, as it does most receipts.
constexpr std::uint32_t GREY_STEP_PIXELS = 16;
constexpr std::uint32_t GREY_ROWS = 24;

// Framed in black, so that the white step shows where it is.
GreyPicture grey_scale() {
  GreyPicture picture(GREY_STEPS * GREY_STEP_PIXELS, GREY_ROWS);
  for (std::uint32_t step = 0; step < GREY_STEPS; ++step) {
    const auto value = static_cast<std::uint8_t>(255 * (GREY_STEPS - 1 - step) / (GREY_STEPS - 1));
    picture.fill(step * GREY_STEP_PIXELS, 0, GREY_STEP_PIXELS, GREY_ROWS, value);
  }
  picture.fill(0, 0, picture.width, 1, 0);
  picture.fill(0, GREY_ROWS - 1, picture.width, 1, 0);
  picture.fill(0, 0, 1, GREY_ROWS, 0);
  picture.fill(picture.width - 1, 0, 1, GREY_ROWS, 0);
  return picture;
}

std::expected<void, std::string> append_picture(Bytes& out, const GreyPicture& picture, std::uint8_t paper_mm,
                                                bool cut) {
  const auto png = to_png(picture);
  if (!png) return std::unexpected(png.error());
  const auto copy = escpos::encode_raster(*png, paper_mm, cut);
  if (!copy) return std::unexpected(copy.error());
  out.insert(out.end(), copy->begin(), copy->end());
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> test_page_bytes(const PrinterConfig& config,
                                                                     std::string_view role,
                                                                     std::chrono::local_seconds when) {
  const std::uint32_t width = escpos::detail::paper_dots(config.paper_mm);
  Bytes out(escpos::ESC_INIT.begin(), escpos::ESC_INIT.end());
  put_line(out, "HALAMAN TES PRINTER");
  put_line(out, "Peran  : " + printable(role, TEST_PAGE_ROLE_CHARS));
  put_line(out, "Jenis  : " + kind_text(config));
  put_line(out, "Alamat : " + printable(config.target, TEST_PAGE_ADDRESS_CHARS));
  put_line(out, "Kertas : " + std::to_string(config.paper_mm) + " mm, " + std::to_string(width) + " titik");
  put_line(out, "Tanggal: " + date_text(when));
  put_line(out, "");
  // Each picture is a copy of its own, starting with ESC @: harmless here, as every text line
  // before it has been printed by its LF and no mode was set.
  if (auto drawn = append_picture(out, ruler(width), config.paper_mm, false); !drawn) return std::unexpected(drawn.error());
  put_line(out, "Angka terakhir yang tercetak =");
  put_line(out, "lebar kertas dalam titik");
  put_line(out, "(tiap garis sesudahnya +8).");
  put_line(out, "384 titik = kertas 58 mm,");
  put_line(out, "576 titik = kertas 80 mm.");
  put_line(out, "Pilih lebar kertas di setelan");
  put_line(out, "printer yang sesuai angka ini.");
  put_line(out, "");
  put_line(out, "Skala abu-abu, putih ke hitam:");
  if (auto drawn = append_picture(out, grey_scale(), config.paper_mm, true); !drawn) return std::unexpected(drawn.error());
  return out;
}

std::chrono::local_seconds local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return std::chrono::local_seconds(std::chrono::seconds(now));
  // tm_gmtoff: the zone's offset at that moment, summer time included.
  return std::chrono::local_seconds(std::chrono::seconds(now + local.tm_gmtoff));
}

}  // namespace kelvara::print
