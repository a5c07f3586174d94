#pragma once

// The raster's size on paper and its framing: ESC @, dot rows as GS v 0 bands, ESC d 4 and
// GS V B 0.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvara::escpos::detail {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Printable width for a paper width in millimetres.
[[nodiscard]] std::uint32_t paper_dots(std::uint8_t paper_mm) noexcept;

// W x max(1, floor(h * W / w)); w must be at least 1.
[[nodiscard]] Size target_size(std::uint32_t w, std::uint32_t h, std::uint32_t dots) noexcept;

// Exact length of one copy with this raster.
[[nodiscard]] std::size_t stream_length(std::uint32_t width, std::uint32_t height, bool cut) noexcept;

// Picture bytes that a printer would act on as a real-time command wherever they arrive: DLE EOT,
// DLE ENQ and DLE DC4 (10 04, 10 05, 10 14; a drawer pulse, a power-off, a cleared buffer).
// Clears the one dot of each 0x10 that starts such a pair; the change never makes a new pair.
// Gives the number of dots cleared.
std::uint64_t break_realtime_commands(std::uint8_t* data, std::size_t size) noexcept;

// Writes one copy into storage of its exact final size (stream_length): ESC @, then dot rows as
// GS v 0 bands, then the trailer.
class BandWriter {
 public:
  BandWriter(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height);

  // Room for the next row's W/8 bytes, after a band header when a band starts.
  [[nodiscard]] std::uint8_t* next_row() noexcept;

  // Ends the copy; every band's data is then free of real-time commands.
  void trailer(bool cut) noexcept;

  // Dots cleared so that no picture byte reads as a real-time command.
  [[nodiscard]] std::uint64_t cleared_dots() const noexcept { return cleared_; }

 private:
  void seal_band() noexcept;
  std::uint8_t* at_;
  std::uint8_t* band_ = nullptr;  // the open band's first data byte
  std::uint64_t cleared_ = 0;
  std::uint32_t row_bytes_;
  std::uint32_t height_;
  std::uint32_t y_ = 0;
};

}  // namespace kelvara::escpos::detail
