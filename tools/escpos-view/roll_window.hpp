#pragma once

// The paper roll of the stand-in printer in a window (escpos-view --show). The window is the
// only toolkit code of the tool and stays out of this header.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "escpos_view.hpp"
#include "printer_mode.hpp"

namespace kelvara::escpos_view {

// One job as the window shows it.
struct RollJob {
  unsigned number = 0;
  std::string received;  // local time, "HH:MM:SS"
  std::size_t bytes = 0;
  std::vector<Mark> marks;
  Page page;
  std::string note;  // what cut the job short, if anything
};

// False in builds without the toolkit.
[[nodiscard]] bool roll_window_available() noexcept;

// How the window presents itself: its name (the title reads "NAME — ADDRESS"), and the screen
// edge it opens at (the right one, beside the till, unless asked for the left one, for a second
// printer beside the first).
struct RollLook {
  std::string name = "Printer virtual";
  bool left_edge = false;
};

// Opens the window titled after `look` and `address` and runs the toolkit's loop on this thread until the
// window is closed. `serve` runs on a thread of its own and hands each job to the function it is
// given, which may be called from any thread; `stop` must make `serve` return. The window's
// status switch sets `mode`, the state the printer answers and prints in; its drawer switches wire
// `drawer`'s sensor and push the drawer shut; its power switch switches `power`. The result is
// `serve`'s, or 1 when the window cannot be opened.
[[nodiscard]] int show_roll(int& argc, char**& argv, const RollLook& look, const std::string& address, std::atomic<PrinterMode>& mode,
                            DrawerSensor& drawer, Power& power,
                            const std::function<int(const std::function<void(RollJob)>&)>& serve,
                            const std::function<void()>& stop);

}  // namespace kelvara::escpos_view
