#pragma once

// A receipt printer's view of an ESC/POS byte stream: which commands arrived and what paper
// would come out. Understands ESC @, GS v 0, ESC d, GS V, ESC p and DLE EOT; everything else is reported
// as unknown bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kelvara::escpos_view {

// Paper advanced by one ESC d line, in dot rows (the default 1/6 inch line spacing at 203 dpi).
inline constexpr std::uint32_t FEED_LINE_DOTS = 30;
// The rendered paper is clipped to these: no receipt head is wider than 1,024 dots, and a stream
// of feeds or narrow bands must not make the picture grow without end.
inline constexpr std::uint32_t MAX_PAGE_WIDTH = 1'024;
inline constexpr std::uint32_t MAX_PAGE_ROWS = 262'144;
// Commands kept for the log; a job of millions of two-byte commands must not take gigabytes.
// Past this the rest are counted, and still printed on the page.
inline constexpr std::size_t MAX_LISTED_COMMANDS = 100'000;

enum class CommandKind {
  initialize,
  raster,
  feed,
  cut,
  drawer_pulse,
  status_request,
  process_id_request,  // GS ( H fn 48: answered once what came before it is printed
  unknown,
  truncated
};

struct Command {
  CommandKind kind = CommandKind::unknown;
  std::size_t offset = 0;           // position of the first byte in the stream
  std::vector<std::uint8_t> bytes;  // the command's own bytes (for raster: the 8 header bytes)
  // raster: bytes per row, rows, mode; feed: lines; cut: m and n; drawer: m, t1, t2; status: n
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
  std::uint32_t row = 0;  // paper row where it acted: first row printed or fed, or where the paper was cut or the drawer pulsed
  std::string note;       // unknown and truncated: what was wrong
};

// What came out of the printer: 1-bit rows, bit 7 of each byte the leftmost dot, 1 = black.
struct Page {
  std::uint32_t width = 0;   // dots
  std::uint32_t height = 0;  // rows
  std::vector<std::uint8_t> bits;
  bool clipped = false;  // something fell outside MAX_PAGE_WIDTH or MAX_PAGE_ROWS

  [[nodiscard]] std::size_t stride() const noexcept { return (std::size_t{width} + 7) / 8; }
  [[nodiscard]] bool dot(std::uint32_t x, std::uint32_t y) const noexcept {
    return x < width && y < height && ((bits[y * stride() + x / 8] >> (7 - x % 8)) & 1) != 0;
  }
};

struct Printout {
  std::vector<Command> commands;
  std::size_t unlisted = 0;  // commands past MAX_LISTED_COMMANDS
  Page page;
};

[[nodiscard]] Printout parse(std::span<const std::uint8_t> stream);

// The stream without its status requests: a printer that answers them takes them in real time,
// and they are no part of the job it prints.
[[nodiscard]] std::vector<std::uint8_t> without_status_requests(std::span<const std::uint8_t> stream,
                                                                const Printout& printout);

// Whether the stream held nothing but status requests: a status query, not a job.
[[nodiscard]] bool only_status_requests(const Printout& printout);

// Where the paper was cut and the drawer pulsed, in stream order.
struct Mark {
  enum class Kind { cut, drawer } kind;
  std::uint32_t row;  // paper row the printer had reached
};
[[nodiscard]] std::vector<Mark> marks(const Printout& printout);

// One log line for a command, e.g. "000000 GS v 0 m=0 72x128 (raster rows 0-127)".
[[nodiscard]] std::string describe(const Command& command);

// The page as '#' (dot) and '.' (white), one text line per row.
[[nodiscard]] std::string dot_text(const Page& page, std::uint32_t first_row, std::uint32_t rows);

// The page as a 1-bit greyscale PNG; the page must have at least one row and column.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Page& page);

}  // namespace kelvara::escpos_view
