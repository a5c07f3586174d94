#pragma once

// The printer test page: what the person setting up a till prints to see that a printer is the
// one they meant, how wide it really prints and how it renders greys.
//
// Top to bottom: ESC @; text lines in the printer's own font (plain ASCII, one LF each) naming
// the page, the role, the transport and address, the paper and the date; a ruler across the
// paper's printable width with a mark every 8 dots and a number every 64, each number ending at
// its mark, so that the last number (and the marks after it) printed tells the width the printer
// really prints; a note on reading it; and a grey scale from white to black, drawn as a small
// picture and put through the receipt encoder like any receipt (enlarged to the paper width,
// darkened, dithered), ending with the encoder's own feed and cut.
//
// Both pictures go through encode_raster, so their raster bands are framed, and kept free of
// real-time commands, exactly as a receipt's are; the text holds only bytes 0x20-0x7E and LF.

#include "print/printer_config.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::print {

// The ruler: a mark every RULER_TICK_DOTS, a number every RULER_NUMBER_DOTS.
inline constexpr std::uint32_t RULER_TICK_DOTS = 8;
inline constexpr std::uint32_t RULER_NUMBER_DOTS = 64;
// Steps of the grey scale, white to black.
inline constexpr std::uint32_t GREY_STEPS = 8;
// Longest role and address printed; longer ones are cut and end in "...".
inline constexpr std::size_t TEST_PAGE_ROLE_CHARS = 32;
inline constexpr std::size_t TEST_PAGE_ADDRESS_CHARS = 96;

// The test page for the printer of `config` (already validated; its paper width decides the
// ruler's) serving `role` ("receipt", "kitchen", ...), dated `when` (the shop's local time).
// Role and address are printed as ASCII: other characters become '?'. Fails only when the
// encoder refuses its own pictures, which it does not; the error is then the encoder's text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> test_page_bytes(const PrinterConfig& config,
                                                                                   std::string_view role,
                                                                                   std::chrono::local_seconds when);

// The local time now, to the second, as the test page shows it.
[[nodiscard]] std::chrono::local_seconds local_now();

}  // namespace kelvara::print
