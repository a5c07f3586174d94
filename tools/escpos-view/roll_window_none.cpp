// Builds without the toolkit: the tool still serves and writes its files, without the window.
#include "roll_window.hpp"

namespace kelvara::escpos_view {

bool roll_window_available() noexcept { return false; }

int show_roll(int&, char**&, const RollLook&, const std::string&, std::atomic<PrinterMode>&, DrawerSensor&, Power&,
              const std::function<int(const std::function<void(RollJob)>&)>&,
              const std::function<void()>&) {
  return 2;
}

}  // namespace kelvara::escpos_view
