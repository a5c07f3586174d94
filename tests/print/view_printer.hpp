#pragma once

// The virtual printer (escpos-view) as a test's printer: one process in a given mode, on loopback
// TCP or a pseudo-terminal, with its job lines and the bytes of each job.

#include "print/printer_config.hpp"
#include "support/child_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelvara::print::testing {

// One escpos-view in `mode`, on loopback TCP or a pseudo-terminal.
class ViewPrinter {
 public:
  // `extra`: more options for escpos-view ("--port", "9100", "--speed", "150", ...).
  ViewPrinter(std::string mode, bool serial, std::vector<std::string> extra = {})
      : dir_(std::filesystem::temp_directory_path() /
             ("status-view-" + std::to_string(::getpid()) + "-" + mode + "-" + std::to_string(next_number()))) {
    std::filesystem::remove_all(dir_);
    std::vector<std::string> argv{ESCPOS_VIEW_EXE, "--status", mode};
    if (serial) argv.emplace_back("--serial");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(dir_.string());
    child_ = kelvara::testing::ChildProcess(argv, kelvara::testing::ChildOptions::reading_stdout());
    const std::string first = child_.next_line().value_or("");
    const std::string prefix = "listening on ";
    if (first.starts_with(prefix)) where_ = first.substr(prefix.size());
    config_.kind = serial ? PrinterKind::Serial : PrinterKind::Network;
    config_.target = where_;
    config_.paper_mm = 58;
  }
  ~ViewPrinter() {
    child_.stop();
    std::filesystem::remove_all(dir_);
  }
  [[nodiscard]] bool ok() const { return !where_.empty(); }
  [[nodiscard]] const PrinterConfig& config() const { return config_; }
  [[nodiscard]] std::string name() const { return where_; }
  [[nodiscard]] std::string port() const { return where_.substr(where_.rfind(':') + 1); }
  void signal(int number) { ::kill(child_.pid(), number); }
  // The next line the printer reports for a connection or opening: "job-001: 7 bytes, ..." or
  // "status: 12 requests, ready". Over a pseudo-terminal, waiting for it before opening the
  // device again is what keeps two openings apart.
  std::string next_report() {
    return child_
        .wait_line([](const std::string& line) { return line.starts_with("job-") || line.starts_with("status: "); })
        .value_or("<nothing>");
  }
  [[nodiscard]] std::vector<std::uint8_t> job_bytes(int n) const {
    char stem[32];
    std::snprintf(stem, sizeof stem, "job-%03d.bin", n);
    std::ifstream in(dir_ / stem, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static int next_number() {
    static std::atomic<int> number{0};
    return ++number;
  }
  std::filesystem::path dir_;
  kelvara::testing::ChildProcess child_;
  std::string where_;
  PrinterConfig config_;
};

}  // namespace kelvara::print::testing
