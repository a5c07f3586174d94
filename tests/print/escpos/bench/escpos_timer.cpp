// Times encode_raster on PNG files for pillow_compare.py, which runs Pillow's pipeline on the
// same files in the same run (by hand; not a test).
//
//   escpos_timer serve             reads "REPS PAPER PATH" lines on standard input; answers each
//                                  with "LENGTH FNV1A64 W1 C1 ... WREPS CREPS" (output length, a
//                                  hash of the output, then for each encode the wall-clock and the
//                                  process CPU milliseconds, all threads) or "error TEXT"
//   escpos_timer peak PAPER PATH   encodes PATH once and prints "BEFORE_KIB PEAK_KIB": the resident
//                                  memory with the file read, and its peak during the encode
//
// Files are read once and encoded from memory, as the print command does with the page's PNG.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "print/escpos/escpos.hpp"
#include "support/proc_status.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool read_file(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

std::uint64_t fnv1a(const Bytes& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// From /proc/self/status. Not getrusage: its maximum survives exec, so a child of a big process
// would report its parent's peak.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

using kelvara::testing::status_kib;

// Resets the peak to the present resident size (Linux 4.0 and later).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int serve() {
  std::map<std::string, Bytes> files;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    unsigned reps = 0;
    unsigned paper = 0;
    std::string path;
    if (!(words >> reps >> paper) || !std::getline(words >> std::ws, path) || paper > 255) {
      std::cout << "error bad request" << std::endl;
      continue;
    }
    auto it = files.find(path);
    if (it == files.end()) {
      Bytes bytes;
      if (!read_file(path, bytes)) {
        std::cout << "error cannot read " << path << std::endl;
        continue;
      }
      it = files.emplace(path, std::move(bytes)).first;
    }
    std::ostringstream answer;
    for (unsigned i = 0; i < reps; ++i) {
      const double cpu_start = cpu_ms();
      const auto start = std::chrono::steady_clock::now();
      auto copy = kelvara::escpos::encode_raster(it->second, static_cast<std::uint8_t>(paper), true);
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      const double cpu = cpu_ms() - cpu_start;
      if (!copy) {
        answer.str("");
        answer << "error " << copy.error();
        break;
      }
      if (i == 0) answer << copy->size() << ' ' << std::hex << fnv1a(*copy) << std::dec;
      answer << ' ' << took.count() << ' ' << cpu;
    }
    std::cout << answer.str() << std::endl;
  }
  return 0;
}

int peak(unsigned paper, const std::string& path) {
  Bytes bytes;
  if (!read_file(path, bytes)) {
    std::cerr << "cannot read " << path << '\n';
    return 1;
  }
  const long before = status_kib("VmRSS");
  reset_peak();
  auto copy = kelvara::escpos::encode_raster(bytes, static_cast<std::uint8_t>(paper), true);
  if (!copy) {
    std::cerr << copy.error() << '\n';
    return 1;
  }
  std::cout << before << ' ' << status_kib("VmHWM") << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "serve") return serve();
  if (args.size() == 3 && args[0] == "peak") return peak(static_cast<unsigned>(std::stoul(args[1])), args[2]);
  std::cerr << "usage: escpos_timer serve | escpos_timer peak PAPER FILE.png\n";
  return 2;
}
