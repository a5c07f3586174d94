// What asking a printer for its status costs a receipt, on loopback (run by hand; not a test):
// the same 80 KiB job sent plainly, and sent through the status checks to a printer that answers
// as a ready one (one question before the job and one after). Each iteration opens its own
// connection, as a print does.
//   printer_status_bench [--benchmark_min_time=1]
#include "print/printer_status.hpp"
#include "print/transport.hpp"

#include "../print_test_support.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using kelvara::print::PrinterConfig;
using kelvara::print::PrinterKind;

const std::vector<std::uint8_t> JOB(80 * 1024, 0x55);

void BM_SendPlainly(benchmark::State& state) {
  for (auto _ : state) {
    kelvara::print::testing::LoopbackPrinter printer;
    const auto sent = kelvara::print::send_network("127.0.0.1:" + std::to_string(printer.port()), JOB);
    if (!sent) state.SkipWithError(sent.error().c_str());
    benchmark::DoNotOptimize(printer.received());
  }
}
BENCHMARK(BM_SendPlainly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendWithStatusBeforeAndAfter(benchmark::State& state) {
  kelvara::print::StatusMemory memory;
  for (auto _ : state) {
    kelvara::print::testing::LoopbackPrinter printer;
    PrinterConfig config;
    config.kind = PrinterKind::Network;
    config.target = "127.0.0.1:" + std::to_string(printer.port());
    const auto sent = kelvara::print::deliver_checked(config, JOB, kelvara::print::JobKind::Receipt, memory);
    if (!sent) state.SkipWithError(sent.error().c_str());
    benchmark::DoNotOptimize(printer.received());
  }
}
BENCHMARK(BM_SendWithStatusBeforeAndAfter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
