// What asking a printer for its status costs a receipt, on loopback (run by hand; not a test):
// the same 80 KiB job sent plainly, and sent through the status checks to a printer that answers
// as a ready one (one question before the job and one after). Each iteration opens its own
// connection, as a print does. BM_ConfirmedDelivery: what confirming a receipt costs once the
// printer is known, for a printer with process IDs, one with status only, and a silent one.
//   printer_status_bench [--benchmark_min_time=1]
#include "print/printer_status.hpp"
#include "print/transport.hpp"

#include "../print_test_support.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using kelvara::print::PrinterConfig;
using kelvara::print::PrinterKind;

const std::vector<std::uint8_t> JOB(80 * 1024, 0x55);

// Loopback connections made a thousand times a second to one port now and then meet the last
// one's closing and wait a second for the SYN to be sent again, which no till sees; the median
// and the 90th percentile of the iterations are reported beside the mean for that reason.
class Percentiles {
 public:
  void start() { since_ = std::chrono::steady_clock::now(); }
  void stop() { times_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since_).count()); }
  void report(benchmark::State& state) {
    if (times_.empty()) return;
    std::sort(times_.begin(), times_.end());
    state.counters["p50_ms"] = times_[times_.size() / 2];
    state.counters["p90_ms"] = times_[times_.size() * 9 / 10];
  }

 private:
  std::chrono::steady_clock::time_point since_;
  std::vector<double> times_;
};

void BM_SendPlainly(benchmark::State& state) {
  Percentiles times;
  for (auto _ : state) {
    kelvara::print::testing::LoopbackPrinter printer;
    times.start();
    const auto sent = kelvara::print::send_network("127.0.0.1:" + std::to_string(printer.port()), JOB);
    times.stop();
    if (!sent) state.SkipWithError(sent.error().c_str());
    benchmark::DoNotOptimize(printer.received());
  }
  times.report(state);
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

// A printer on loopback that takes job after job, one connection after the other, and answers at
// once: status questions as a ready printer, process-ID requests when it has them, or nothing at
// all. It prints in no time, so what a delivery costs beyond the bytes is what confirming it costs.
class AnsweringPrinter {
 public:
  enum class Manner { ProcessId, StatusOnly, Silent };
  explicit AnsweringPrinter(Manner manner) : manner_(manner) {
    const auto bound = kelvara::print::testing::bind_loopback();
    fd_ = bound.fd;
    port_ = bound.port;
    ::listen(fd_, 64);
    thread_ = std::thread([this] { serve(); });
  }
  ~AnsweringPrinter() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  AnsweringPrinter(const AnsweringPrinter&) = delete;
  AnsweringPrinter& operator=(const AnsweringPrinter&) = delete;
  [[nodiscard]] PrinterConfig config() const {
    PrinterConfig config;
    config.kind = PrinterKind::Network;
    config.target = "127.0.0.1:" + std::to_string(port_);
    return config;
  }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      // What was read and not yet looked at, kept across reads so a request split between two is
      // still found.
      std::vector<std::uint8_t> pending;
      std::uint8_t buffer[65536];
      for (ssize_t n; (n = ::read(conn, buffer, sizeof buffer)) > 0;) {
        pending.insert(pending.end(), buffer, buffer + n);
        pending.erase(pending.begin(), answer(conn, pending));
      }
      ::close(conn);
    }
  }

  // Answers every whole request in `bytes`, in order; returns where unread bytes begin.
  [[nodiscard]] std::vector<std::uint8_t>::const_iterator answer(int conn, const std::vector<std::uint8_t>& bytes) const {
    const std::uint8_t status_end[] = {0x10, 0x04, 0x04};
    // GS ( H fn 48: 1D 28 48 06 00 30 30 d1 d2 d3 d4, answered 37 22 d1 d2 d3 d4 00.
    const std::uint8_t id_head[] = {0x1D, 0x28, 0x48, 0x06, 0x00, 0x30, 0x30};
    std::size_t i = 0;
    for (; i < bytes.size(); ++i) {
      const std::size_t left = bytes.size() - i;
      if (left >= 3 && std::equal(std::begin(status_end), std::end(status_end), bytes.begin() + i)) {
        if (manner_ != Manner::Silent) (void)!::write(conn, "\x12\x12\x12\x12", 4);
        i += 2;
      } else if (left >= 11 && std::equal(std::begin(id_head), std::end(id_head), bytes.begin() + i)) {
        if (manner_ == Manner::ProcessId) {
          const std::uint8_t reply[] = {0x37, 0x22, bytes[i + 7], bytes[i + 8], bytes[i + 9], bytes[i + 10], 0x00};
          (void)!::write(conn, reply, sizeof reply);
        }
        i += 10;
      } else if (left < 11) {
        break;  // perhaps the start of a request: kept for the next read
      }
    }
    return bytes.begin() + static_cast<std::ptrdiff_t>(i);
  }

  Manner manner_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One printer and one memory for all iterations, as for a till's receipts of the day: the first
// receipt learns what the printer answers, the rest are what a sale costs.
void BM_ConfirmedDelivery(benchmark::State& state) {
  const auto manner = static_cast<AnsweringPrinter::Manner>(state.range(0));
  AnsweringPrinter printer(manner);
  kelvara::print::StatusMemory memory;
  const auto config = printer.config();
  (void)kelvara::print::deliver_checked(config, JOB, kelvara::print::JobKind::Receipt, memory);  // the first
  Percentiles times;
  for (auto _ : state) {
    times.start();
    const auto sent = kelvara::print::deliver_checked(config, JOB, kelvara::print::JobKind::Receipt, memory);
    times.stop();
    if (!sent) state.SkipWithError(sent.error().c_str());
  }
  times.report(state);
}
BENCHMARK(BM_ConfirmedDelivery)
    ->Arg(static_cast<int>(AnsweringPrinter::Manner::ProcessId))
    ->Arg(static_cast<int>(AnsweringPrinter::Manner::StatusOnly))
    ->Arg(static_cast<int>(AnsweringPrinter::Manner::Silent))
    ->ArgName("0=process-id,1=status-only,2=silent")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
