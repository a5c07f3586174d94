/*
 * Reads an ESC/POS byte stream into a list of commands and a 1-bit picture of the paper, then
 * turns those into log lines, a text dump, a PNG, or a copy of the stream without its status
 * requests. Parser moves one cursor through the stream. step() picks a handler from the lead byte,
 * and each recognised command is recorded by add(), which also moves the cursor on. Raster bands
 * are kept as Strips that point back into the stream, and rows_ counts the paper rows. render()
 * copies the strips onto a page clipped to the MAX_PAGE limits. The free functions work on the
 * finished Printout, and they rely on the commands being listed in stream order.
 */
#include "escpos_view.hpp"

#include <spng.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdarg>
#include <memory>

namespace kelvara::escpos_view {
namespace {

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t GS = 0x1D;
constexpr std::uint8_t DLE = 0x10;
constexpr std::uint8_t EOT = 0x04;

// A band of raster rows taken from the stream.
struct Strip {
  // Value of rows_ when the GS v 0 header was read, so any feeds before the band count too.
  std::uint64_t row = 0;
  std::uint32_t rows = 0;           // rendered rows (double height counted)
  std::uint32_t width = 0;          // rendered dots (double width counted)
  // render() reads the dots straight out of s_ at this offset, so the span must still be alive
  // when run() renders.
  std::size_t data = 0;             // stream offset of the raster data
  std::uint32_t bytes_per_row = 0;
  bool double_width = false;
  bool double_height = false;
};

// vsnprintf returns the length it would have written, so n is capped at 255 to match what fits. A
// negative n (encoding error) gives an empty string.
[[gnu::format(printf, 1, 2)]] std::string fmt(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return std::string(buffer, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// Example: the bytes 1B 40 give "1B 40"; 20 bytes give the first 16 and then " ... (20 bytes)".
std::string hex(std::span<const std::uint8_t> bytes, std::size_t limit = 16) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) out += fmt("%s%02X", i == 0 ? "" : " ", bytes[i]);
  if (bytes.size() > limit) out += fmt(" ... (%zu bytes)", bytes.size());
  return out;
}

class Parser {
 public:
  explicit Parser(std::span<const std::uint8_t> s) : s_(s) {}

  // Each step() moves i_ forward by at least one byte, so the loop ends. Commands are moved out,
  // so run() is meant to be called once.
  Printout run() {
    while (i_ < s_.size()) step();
    Printout out;
    out.commands = std::move(commands_);
    out.unlisted = unlisted_;
    out.page = render();
    return out;
  }

 private:
  [[nodiscard]] std::size_t left() const noexcept { return s_.size() - i_; }

  // Past the listing limit the command goes to a scratch record that the next one overwrites.
  Command& add(CommandKind kind, std::size_t length) {
    Command c;
    c.kind = kind;
    c.offset = i_;
    c.bytes.assign(s_.begin() + static_cast<std::ptrdiff_t>(i_), s_.begin() + static_cast<std::ptrdiff_t>(i_ + length));
    c.row = current_row();
    i_ += length;
    if (commands_.size() < MAX_LISTED_COMMANDS) {
      commands_.push_back(std::move(c));
      return commands_.back();
    }
    ++unlisted_;
    scratch_ = std::move(c);
    return scratch_;
  }

  [[nodiscard]] std::uint32_t current_row() const noexcept {
    // rows_ is 64-bit because long runs of feeds can pass 2^32 rows; the logged row sticks at
    // UINT32_MAX.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows_, UINT32_MAX));
  }

  void unknown() {
    // Adjacent unknown bytes grow one record, so 41 42 43 becomes one entry instead of three. This
    // is only done while nothing is unlisted, because after that commands_.back() is no longer the
    // latest command.
    if (unlisted_ == 0 && !commands_.empty() && commands_.back().kind == CommandKind::unknown &&
        commands_.back().offset + commands_.back().bytes.size() == i_) {
      commands_.back().bytes.push_back(s_[i_++]);
      return;
    }
    add(CommandKind::unknown, 1);
  }

  void truncated(std::string note) {
    // Takes every remaining byte, which ends the run() loop.
    add(CommandKind::truncated, left()).note = std::move(note);
  }

  void step() {
    const std::uint8_t b = s_[i_];
    // Only n from 1 to 4 is accepted. Any other DLE sequence is read one byte at a time as
    // unknown.
    if (b == DLE && left() >= 3 && s_[i_ + 1] == EOT && s_[i_ + 2] >= 1 && s_[i_ + 2] <= 4) {
      add(CommandKind::status_request, 3).a = s_[i_ + 2];
      return;
    }
    // Plain text and line feeds land here as unknown bytes; they never reach the page.
    if (b != ESC && b != GS) return unknown();
    if (left() < 2) return truncated("command cut short");
    const std::uint8_t c = s_[i_ + 1];
    if (b == ESC) {
      switch (c) {
        case '@':
          add(CommandKind::initialize, 2);
          return;
        case 'd': {
          if (left() < 3) return truncated("ESC d without its count");
          const std::uint32_t lines = s_[i_ + 2];
          add(CommandKind::feed, 3).a = lines;
          // Fed paper stays blank: it only moves what follows.
          rows_ += lines * FEED_LINE_DOTS;
          return;
        }
        case 'p': {
          if (left() < 5) return truncated("ESC p without m, t1 and t2");
          auto& cmd = add(CommandKind::drawer_pulse, 5);
          // bytes[2..4] are m, t1 and t2, read after add() has copied them.
          cmd.a = cmd.bytes[2];
          cmd.b = cmd.bytes[3];
          cmd.c = cmd.bytes[4];
          return;
        }
        default:
          return unknown();
      }
    }
    if (c == '(' && left() >= 5 && s_[i_ + 2] == 'H') {
      // pL and pH form a little-endian count of the bytes after them. With 06 00 the whole command
      // is 11 bytes: GS ( H 06 00 30 30 d1 d2 d3 d4.
      const std::size_t length = 5 + (s_[i_ + 3] | (std::size_t{s_[i_ + 4]} << 8));
      if (left() < length) return truncated("GS ( H cut short");
      if (length == 11 && s_[i_ + 5] == 0x30 && s_[i_ + 6] == 0x30) {
        add(CommandKind::process_id_request, length);
        return;
      }
      // Only the GS byte is taken here; the bytes after it are parsed as further commands.
      return unknown();
    }
    if (c == 'v') return raster();
    if (c == 'V') return cut();
    unknown();
  }

  void raster() {
    if (left() < 3) return truncated("GS v without 0");
    if (s_[i_ + 2] != '0') return unknown();
    if (left() < 8) return truncated("GS v 0 header cut short");
    const std::uint8_t m = s_[i_ + 3];
    // Both the binary values 0–3 and the digits '0'–'3' are allowed. m & 3 maps either form to the
    // same mode, for example 49 & 3 = 1.
    if (!(m <= 3 || (m >= 48 && m <= 51))) return unknown();
    const std::uint32_t x = s_[i_ + 4] | (std::uint32_t{s_[i_ + 5]} << 8);
    const std::uint32_t y = s_[i_ + 6] | (std::uint32_t{s_[i_ + 7]} << 8);
    const std::size_t offset = i_;
    const std::size_t data = std::size_t{x} * y;
    // have is the number of picture bytes actually present; the 8-byte header was checked above.
    const std::size_t have = std::min(data, left() - 8);
    auto& cmd = add(CommandKind::raster, 8);
    cmd.a = x;
    cmd.b = y;
    cmd.c = m & 3u;
    // Example: with x = 72, y = 128 and only 5000 data bytes left, 69 full rows are drawn. When x
    // is 0 there is no data, and the band is skipped below.
    const std::uint32_t complete_rows = x == 0 ? y : static_cast<std::uint32_t>(have / x);
    if (have < data) {
      // The header fields a, b and c stay set, and the complete rows are still printed.
      cmd.kind = CommandKind::truncated;
      cmd.note = fmt("GS v 0 data cut short: %zu of %zu bytes", have, data);
    }
    const bool dw = (m & 1u) != 0;
    const bool dh = (m & 2u) != 0;
    Strip strip{.row = rows_,
                .rows = complete_rows * (dh ? 2u : 1u),
                .width = x * 8 * (dw ? 2u : 1u),
                .data = offset + 8,
                .bytes_per_row = x,
                .double_width = dw,
                .double_height = dh};
    if (x > 0 && strip.rows > 0) {
      // Bands that start below the page's last row would be clipped away whole.
      if (rows_ < MAX_PAGE_ROWS) strips_.push_back(strip);
      // rows_ grows even for a band that was not kept, so later bands and Command.row stay at
      // their true paper positions.
      rows_ += strip.rows;
      widest_ = std::max(widest_, strip.width);
    }
    // Skipping the picture data keeps its bytes from being parsed as commands.
    i_ += have;
  }

  void cut() {
    if (left() < 3) return truncated("GS V without m");
    const std::uint8_t m = s_[i_ + 2];
    // Function A cuts (0, 1, 48, 49) are three bytes long; the other cut functions also carry n.
    if (m == 0 || m == 1 || m == 48 || m == 49) {
      add(CommandKind::cut, 3).a = m;
      return;
    }
    if (m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104) {
      if (left() < 4) return truncated("GS V without n");
      auto& cmd = add(CommandKind::cut, 4);
      cmd.a = m;
      cmd.b = cmd.bytes[3];
      return;
    }
    unknown();
  }

  // Strips are kept in rising row order, so the first row that falls below the page means every
  // later row does too, and render() returns there.
  Page render() const {
    Page page;
    page.width = std::min(widest_, MAX_PAGE_WIDTH);
    page.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows_, MAX_PAGE_ROWS));
    page.clipped = widest_ > MAX_PAGE_WIDTH || rows_ > MAX_PAGE_ROWS;
    // A feed-only stream gets one byte of white per row.
    if (page.width == 0 && page.height > 0) page.width = 8;  // feeds only: blank paper
    const std::size_t stride = page.stride();
    page.bits.assign(stride * page.height, 0);
    for (const Strip& strip : strips_) {
      for (std::uint32_t r = 0; r < strip.rows; ++r) {
        const std::uint64_t y = strip.row + r;
        if (y >= page.height) return page;
        // In double height each stored row is drawn twice: r = 0 and 1 both read row 0.
        const std::uint32_t src_row = strip.double_height ? r / 2 : r;
        const std::uint8_t* src = s_.data() + strip.data + std::size_t{src_row} * strip.bytes_per_row;
        std::uint8_t* dst = page.bits.data() + y * stride;
        if (!strip.double_width) {
          // A band narrower than the page leaves the rest of the row white; a wider one is cut at
          // the stride.
          std::memcpy(dst, src, std::min<std::size_t>(strip.bytes_per_row, stride));
          continue;
        }
        for (std::uint32_t x = 0; x < strip.width && x < page.width; ++x) {
          const std::uint32_t sx = x / 2;
          // Each page dot takes source dot x/2. Example: dots 6 and 7 both come from source dot 3,
          // which is bit 4 of byte 0.
          if ((src[sx / 8] >> (7 - sx % 8)) & 1) dst[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        }
      }
    }
    return page;
  }

  // A view only; the caller keeps the bytes alive.
  std::span<const std::uint8_t> s_;
  std::size_t i_ = 0;
  std::vector<Command> commands_;
  // Target of every command past MAX_LISTED_COMMANDS.
  Command scratch_;
  std::size_t unlisted_ = 0;
  std::vector<Strip> strips_;
  std::uint64_t rows_ = 0;
  std::uint32_t widest_ = 0;
};

struct SpngFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};

}  // namespace

Printout parse(std::span<const std::uint8_t> stream) { return Parser(stream).run(); }

// Copies the gaps between the listed status and process ID requests. Example: 1B 40 10 04 01 0A
// becomes 1B 40 0A.
std::vector<std::uint8_t> without_status_requests(std::span<const std::uint8_t> stream, const Printout& printout) {
  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::size_t from = 0;
  for (const Command& c : printout.commands) {
    if (c.kind != CommandKind::status_request && c.kind != CommandKind::process_id_request) continue;
    out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(from), stream.begin() + static_cast<std::ptrdiff_t>(c.offset));
    from = c.offset + c.bytes.size();
  }
  out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end());
  return out;
}

bool only_status_requests(const Printout& printout) {
  // Any unlisted command counts as something other than a request, and an empty list gives false.
  return printout.unlisted == 0 && !printout.commands.empty() &&
         std::ranges::all_of(printout.commands, [](const Command& c) {
           return c.kind == CommandKind::status_request || c.kind == CommandKind::process_id_request;
         });
}

std::vector<Mark> marks(const Printout& printout) {
  std::vector<Mark> out;
  for (const Command& c : printout.commands) {
    if (c.kind == CommandKind::cut) out.push_back({Mark::Kind::cut, c.row});
    if (c.kind == CommandKind::drawer_pulse) out.push_back({Mark::Kind::drawer, c.row});
  }
  return out;
}

std::string describe(const Command& c) {
  const std::string at = fmt("%06zu", c.offset);
  switch (c.kind) {
    case CommandKind::initialize:
      return at + " ESC @ initialise";
    case CommandKind::raster: {
      // Example: row 90, b = 128 and m = 2 give "paper rows 90-345".
      const std::uint64_t rows = std::uint64_t{c.b} * ((c.c & 2u) != 0 ? 2 : 1);
      return at + fmt(" GS v 0 m=%u %u bytes x %u rows (paper rows %u-%llu)", c.c, c.a, c.b, c.row,
                      static_cast<unsigned long long>(c.row + rows) - 1);
    }
    case CommandKind::feed:
      return at + fmt(" ESC d %u feed %u lines", c.a, c.a);
    case CommandKind::cut: {
      const bool partial = c.a == 1 || c.a == 49 || c.a == 66 || c.a == 98 || c.a == 104;
      const std::string n = c.bytes.size() == 4 ? fmt(" %u", c.b) : "";
      return at + fmt(" GS V %u%s %s cut", c.a, n.c_str(), partial ? "partial" : "full");
    }
    case CommandKind::drawer_pulse:
      // Even m means pin 2 and odd m means pin 5; t1 and t2 are in 2 ms steps. Example: ESC p 0 25
      // 250 gives on 50 ms, off 500 ms.
      return at + fmt(" ESC p %u %u %u drawer pin %d on %u ms off %u ms", c.a, c.b, c.c, c.a % 2 == 0 ? 2 : 5,
                      c.b * 2, c.c * 2);
    case CommandKind::status_request:
      return at + fmt(" DLE EOT %u status request (%s)", c.a,
                      c.a == 1 ? "printer" : c.a == 2 ? "offline cause" : c.a == 3 ? "error cause" : "roll paper");
    case CommandKind::process_id_request:
      // Bytes 7 to 10 are d1 to d4, the process ID.
      return at + " GS ( H process ID request " + hex(std::span(c.bytes).subspan(7));
    case CommandKind::unknown:
      return at + " unknown bytes: " + hex(c.bytes);
    case CommandKind::truncated:
      return at + " truncated: " + c.note + ": " + hex(c.bytes);
  }
  // Reached only for a value outside the enumerators listed above.
  return at;
}

std::string dot_text(const Page& page, std::uint32_t first_row, std::uint32_t rows) {
  std::string out;
  // The sum is done in 64 bits so that first_row + rows cannot wrap before the clamp to page
  // height.
  const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{first_row} + rows, page.height));
  for (std::uint32_t y = first_row; y < end; ++y) {
    for (std::uint32_t x = 0; x < page.width; ++x) out += page.dot(x, y) ? '#' : '.';
    out += '\n';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Page& page) {
  // A PNG header cannot describe zero width or zero height.
  if (page.width == 0 || page.height == 0) return std::unexpected("empty page");
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected(spng_strerror(SPNG_EMEM));
  // Encodes into libspng's own buffer instead of a file.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = page.width;
  ihdr.height = page.height;
  ihdr.bit_depth = 1;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc != 0) return std::unexpected(spng_strerror(rc));
  // PNG grey: 0 is black, so a printed dot (1) becomes a 0 bit.
  std::vector<std::uint8_t> rows(page.bits.size());
  // Page rows already have the PNG layout (stride bytes per row, leftmost dot in bit 7), so only
  // the polarity needs flipping.
  std::transform(page.bits.begin(), page.bits.end(), rows.begin(), [](std::uint8_t v) { return static_cast<std::uint8_t>(~v); });
  if (int rc = spng_encode_image(ctx.get(), rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE); rc != 0)
    return std::unexpected(spng_strerror(rc));
  std::size_t size = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &size, &error);
  if (buffer == nullptr) return std::unexpected(spng_strerror(error));
  // libspng hands the caller a buffer that must be released with free; owned does this after the
  // copy is made.
  std::unique_ptr<void, decltype(&std::free)> owned(buffer, &std::free);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

}  // namespace kelvara::escpos_view
