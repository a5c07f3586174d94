#include "printer_mode.hpp"

#include <algorithm>
#include <iterator>

namespace kelvara::escpos_view {

std::optional<PrinterMode> mode_from_name(std::string_view name) {
  // The match is exact and case-sensitive: "paper-out" gives paper_out, while "paper_out" gives
  // none.
  for (std::size_t i = 0; i < std::size(MODE_NAMES); ++i)
    if (MODE_NAMES[i] == name) return static_cast<PrinterMode>(i);
  return std::nullopt;
}

std::string_view mode_name(PrinterMode mode) { return MODE_NAMES[static_cast<std::size_t>(mode)]; }

std::string_view mode_label(PrinterMode mode) {
  switch (mode) {
    case PrinterMode::ready: return "Siap";
    case PrinterMode::paper_near_end: return "Kertas hampir habis";
    case PrinterMode::paper_out: return "Kertas habis";
    case PrinterMode::cover_open: return "Penutup terbuka";
    case PrinterMode::offline: return "Offline";
    case PrinterMode::no_status: return "Tanpa status";
    case PrinterMode::swallow: return "Terima tapi tidak mencetak";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

bool mode_prints(PrinterMode mode) {
  return mode == PrinterMode::ready || mode == PrinterMode::paper_near_end || mode == PrinterMode::no_status;
}

std::optional<std::uint8_t> status_reply(PrinterMode mode, std::uint8_t n, bool drawer_high) {
  // An n outside 1 to 4 gets no reply, even in a mode that answers.
  if (mode == PrinterMode::no_status || mode == PrinterMode::swallow || n < 1 || n > 4) return std::nullopt;
  // Fixed bits of every reply: 1 and 4 set, 0 and 7 clear.
  std::uint8_t reply = 0x12;
  // These three modes halt printing, so they set the offline bit of DLE EOT 1. For example,
  // cover_open with the drawer high gives 0x12|0x04|0x08 = 0x1E.
  const bool stopped = mode == PrinterMode::paper_out || mode == PrinterMode::cover_open || mode == PrinterMode::offline;
  switch (n) {
    case 1:  // bit 2: drawer connector pin 3; bit 3: offline
      if (drawer_high) reply |= 0x04;
      if (stopped) reply |= 0x08;
      break;
    case 2:  // bit 2: cover open; bit 5: printing stopped at the paper end
      if (mode == PrinterMode::cover_open) reply |= 0x04;
      if (mode == PrinterMode::paper_out) reply |= 0x20;
      break;
    case 3:  // error causes: none here
      break;
    case 4:  // bits 2-3: paper near its end; bits 5-6: paper end
      if (mode == PrinterMode::paper_near_end) reply |= 0x0C;
      // Paper end also sets the near-end bits, so paper_out gives 0x12|0x6C = 0x7E.
      if (mode == PrinterMode::paper_out) reply |= 0x6C;
      break;
  }
  return reply;
}

std::array<std::uint8_t, 4> status_back(PrinterMode mode, bool drawer_high) {
  std::array<std::uint8_t, 4> bytes = {0x10, 0x00, 0x00, 0x00};
  if (drawer_high) bytes[0] |= 0x04;
  // For example, paper_out gives {0x18, 0x00, 0x0F, 0x00}.
  if (mode == PrinterMode::paper_out || mode == PrinterMode::cover_open || mode == PrinterMode::offline)
    bytes[0] |= 0x08;
  if (mode == PrinterMode::cover_open) bytes[0] |= 0x20;
  if (mode == PrinterMode::paper_near_end) bytes[2] |= 0x03;  // roll paper near-end sensor
  if (mode == PrinterMode::paper_out) bytes[2] |= 0x0F;       // and the paper end sensor
  return bytes;
}

void Power::switch_off(std::optional<Clock::duration> back_after, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  off_ = true;
  // Clearing first keeps an earlier timed switch-off from outliving a plain one.
  back_at_.reset();
  if (back_after) back_at_ = now + *back_after;
}

void Power::switch_on(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  // Switching on a printer that is already on does not restart its start-up time.
  if (!off_) return;
  off_ = false;
  back_at_.reset();
  ready_at_ = now + starting_for_;
}

void Power::toggle(Clock::time_point now) {
  // state() first applies a timed return that is due, so a printer whose back_at_ has passed
  // counts as on and is switched off.
  if (state(now) == State::off) {
    switch_on(now);
  } else {
    switch_off(std::nullopt, now);
  }
}

Power::State Power::state(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  // A timed return is applied only when state is asked. ready_at_ counts from back_at_, not from
  // now: with 2 s of start-up and a return due at t=10, a query at t=11 reads starting until t=12.
  if (off_ && back_at_ && now >= *back_at_) {
    off_ = false;
    ready_at_ = *back_at_ + starting_for_;
    back_at_.reset();
  }
  if (off_) return State::off;
  return now < ready_at_ ? State::starting : State::on;
}

void DrawerSensor::pulse(Clock::time_point now) noexcept {
  // An open drawer stays as it is; a closed one springs open now.
  if (open(now)) return;
  // Zero means closed, so a reading of 0 ticks is stored as 1.
  opened_at_ = std::max<std::int64_t>(now.time_since_epoch().count(), 1);
}

bool DrawerSensor::open(Clock::time_point now) const noexcept {
  const std::int64_t at = opened_at_.load();
  if (at == 0) return false;
  const std::int64_t after = closes_after_.load();
  // An after of 0 reads closed at once, since now - at < 0 never holds.
  return after < 0 || now.time_since_epoch().count() - at < after;
}

std::vector<std::uint8_t> StatusListener::feed(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> found;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (skip_ > 0) {
      // Skipping may span pieces. The loop's own ++i supplies the last step, hence the n - 1.
      const std::uint64_t n = std::min<std::uint64_t>(skip_, bytes.size() - i);
      skip_ -= n;
      i += static_cast<std::size_t>(n) - 1;
      continue;
    }
    take(bytes[i], found);
  }
  return found;
}

void StatusListener::take(std::uint8_t b, std::vector<std::uint8_t>& found) {
  constexpr std::uint8_t DLE = 0x10, ESC = 0x1B, GS = 0x1D;
  if (have_ == 0 && b != DLE && b != ESC && b != GS) return;  // data or a one-byte command
  pending_[have_++] = b;
  const std::uint8_t first = pending_[0];
  std::size_t need = 0;  // length of the command once its second byte is known; 0: not one we follow
  if (have_ >= 2) {
    const std::uint8_t second = pending_[1];
    if (first == DLE && second == 0x04) need = 3;
    if (first == ESC && second == 'd') need = 3;
    if (first == ESC && second == 'p') need = 5;
    if (first == GS && second == 'v') need = 8;
    if (first == GS && second == 'a') need = 3;
    // At the second byte need is 3, which waits for a third byte. A function byte of 65 or more
    // then makes it 4.
    if (first == GS && second == 'V') need = (have_ >= 3 && pending_[2] >= 65) ? 4 : 3;
    if (need == 0) {
      have_ = 0;
      // For example, in ESC DLE EOT 1 the ESC is dropped and DLE starts the request.
      if (b == DLE || b == ESC || b == GS) take(b, found);  // the second byte may begin a command
      return;
    }
  }
  if (have_ < 2 || have_ < need) return;
  // A DLE EOT whose n lies outside 1 to 4 is consumed but not reported.
  if (first == DLE && pending_[2] >= 1 && pending_[2] <= 4) found.push_back(pending_[2]);
  if (first == ESC && pending_[1] == 'p') ++pulses_;
  if (first == GS && pending_[1] == 'a') status_back_ = (pending_[2] & 0x0F) != 0;
  if (first == GS && pending_[1] == 'v' && pending_[2] == '0') {
    // Width xL xH and height yL yH are little-endian, after the mode byte in pending_[3]. A GS v
    // whose third byte is not '0' is consumed without a skip.
    const std::uint64_t row_bytes = pending_[4] | (std::uint64_t{pending_[5]} << 8);
    const std::uint64_t rows = pending_[6] | (std::uint64_t{pending_[7]} << 8);
    skip_ = row_bytes * rows;
  }
  have_ = 0;
}

std::vector<RealtimeScanner::Found> RealtimeScanner::feed(std::span<const std::uint8_t> bytes) {
  std::vector<Found> found;
  for (const std::uint8_t b : bytes) {
    if (have_ == 2) {
      found.push_back({last_[1], b});
      have_ = 0;
      continue;
    }
    if (have_ == 1) {
      // After DLE and a known command byte, the next byte is taken as n whatever it is. A second
      // DLE at this point restarts below, so DLE DLE EOT 1 is found.
      if (b == 0x04 || b == 0x05 || b == 0x14) {
        last_[1] = b;
        have_ = 2;
        continue;
      }
      have_ = 0;
    }
    if (b == 0x10) {
      last_[0] = b;
      have_ = 1;
    }
  }
  return found;
}

std::uint32_t PaperPath::printed(std::uint32_t rows) {
  // At 8 dot rows per mm, 10 mm allows 80 rows. A take that would pass the limit prints nothing,
  // and every later byte returns 0.
  if (paper_mm_ && static_cast<double>(rows_ + rows) > *paper_mm_ * 8) {
    out_of_paper_ = true;
    return 0;
  }
  rows_ += rows;
  return rows;
}

std::uint32_t PaperPath::take(std::uint8_t b, std::vector<std::uint8_t>& replies) {
  if (out_of_paper_) return 0;
  if (raster_left_ > 0) {
    --raster_left_;
    // Each completed row is one dot row: with a width of 2, every second data byte prints.
    if (--row_left_ > 0) return 0;
    row_left_ = row_bytes_;
    return printed(1);
  }
  constexpr std::uint8_t ESC = 0x1B, GS = 0x1D;
  if (have_ == 0 && b != ESC && b != GS) return 0;
  pending_[have_++] = b;
  if (have_ < 2) return 0;
  const std::uint8_t first = pending_[0], second = pending_[1];
  if (first == ESC && second == 'd') {
    if (have_ < 3) return 0;
    have_ = 0;
    // Each of the n lines fed counts as 30 dot rows.
    return printed(std::uint32_t{pending_[2]} * 30);
  }
  if (first == GS && second == 'v') {
    if (have_ < 8) return 0;
    have_ = 0;
    row_bytes_ = pending_[4] | (std::uint32_t{pending_[5]} << 8);
    raster_left_ = std::uint64_t{row_bytes_} * (pending_[6] | (std::uint32_t{pending_[7]} << 8));
    row_left_ = row_bytes_;
    if (row_bytes_ == 0) raster_left_ = 0;
    return 0;
  }
  if (first == GS && second == '(' ) {
    // Always read as 11 bytes. The reply carries the four ID bytes, and only pL 6, pH 0 and fn and
    // m 0x30 with process_id_ set give one.
    if (have_ < 11) return 0;
    have_ = 0;
    if (process_id_ && pending_[2] == 'H' && pending_[3] == 6 && pending_[4] == 0 && pending_[5] == 0x30 &&
        pending_[6] == 0x30)
      replies.insert(replies.end(), {0x37, 0x22, pending_[7], pending_[8], pending_[9], pending_[10], 0x00});
    return 0;
  }
  // Only ESC d, GS v and GS ( are followed here, and any other pair is dropped.
  have_ = 0;
  if (b == ESC || b == GS) pending_[have_++] = b;  // the second byte may begin a command
  return 0;
}

}  // namespace kelvara::escpos_view
