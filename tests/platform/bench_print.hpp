#pragma once

// window_bench's print_raster figures: the time from the page's print_raster call to its reply for
// receipts of about 2 MiB and 8 MiB sent to a loopback printer, and where that time goes.

#include "harness.hpp"

namespace kelvara::bench {

// `program`'s main window must show a page of the production origin with the command API.
// Changes the stored printer settings (of the bench's temporary configuration folder).
void report_print_raster(testing::Program& program);

}  // namespace kelvara::bench
