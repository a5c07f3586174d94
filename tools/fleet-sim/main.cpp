// fleet-sim: the requests a chain's tills send the update host in a day, with the background
// check's schedule as the updater keeps it, and without the spread that each installation's check
// offset gives. Every check is one manifest request at the second it starts (a sale in progress,
// which delays a check, is not modelled; neither are downloads, which follow a cashier's answer).
//   fleet-sim [--installations N] [--start-window SECONDS] [--hours H] [--seed S]
// The tills start at random seconds, uniform within the start window (default: 10000 tills within
// one hour, 24 hours simulated). Offsets are drawn as the program draws them.

#include "updater/fleet.hpp"
#include "updater/updater.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kelvara::updater::CHECK_INTERVAL;
using kelvara::updater::FIRST_CHECK_DELAY;

struct Options {
  long installations = 10000;
  long start_window = 3600;  // seconds
  long hours = 24;
  unsigned long seed = 1;
};

// Requests per second over the simulated time; counts for the first check and for the later ones.
struct Load {
  explicit Load(long seconds) : first(static_cast<std::size_t>(seconds), 0), later(static_cast<std::size_t>(seconds), 0) {}
  std::vector<int> first, later;
  void add(long at, bool is_first) {
    if (at < 0 || at >= static_cast<long>(first.size())) return;
    (is_first ? first : later)[static_cast<std::size_t>(at)]++;
  }
};

struct Figures {
  int peak_second = 0;
  long peak_second_at = 0;
  int peak_minute = 0;
  long total = 0;
};

Figures figures_of(const std::vector<int>& per_second) {
  Figures f;
  long minute = 0;
  for (std::size_t i = 0; i < per_second.size(); ++i) {
    f.total += per_second[i];
    if (per_second[i] > f.peak_second) f.peak_second = per_second[i], f.peak_second_at = static_cast<long>(i);
    minute += per_second[i];
    if (i >= 60) minute -= per_second[i - 60];
    f.peak_minute = std::max(f.peak_minute, static_cast<int>(minute));
  }
  return f;
}

std::vector<int> sum(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
  return out;
}

std::string clock_text(long seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

void print_row(const char* what, const std::vector<int>& per_second) {
  const Figures f = figures_of(per_second);
  std::printf("  %-42s %8d  %-9s %10d %10ld\n", what, f.peak_second, clock_text(f.peak_second_at).c_str(), f.peak_minute,
              f.total);
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    const long value = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || value <= 0) return false;
    if (name == "--installations") options.installations = value;
    else if (name == "--start-window") options.start_window = value;
    else if (name == "--hours") options.hours = value;
    else if (name == "--seed") options.seed = static_cast<unsigned long>(value);
    else return false;
  }
  return options.installations <= 10'000'000 && options.hours <= 24 * 365;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fputs("usage: fleet-sim [--installations N] [--start-window SECONDS] [--hours H] [--seed S]\n", stderr);
    return 2;
  }
  const long seconds = options.hours * 3600;
  std::mt19937_64 random(options.seed);
  std::uniform_int_distribution<long> start_at(0, options.start_window - 1);

  Load without(seconds), with(seconds);
  for (long i = 0; i < options.installations; ++i) {
    const long start = start_at(random);
    const long first = start + FIRST_CHECK_DELAY.count();
    const long offset = kelvara::updater::draw_fleet_place().check_offset.count();
    // Without the spread: the first check, then one every interval from it.
    without.add(first, true);
    for (long at = first + CHECK_INTERVAL.count(); at < seconds; at += CHECK_INTERVAL.count()) without.add(at, false);
    // With it: the first check, the offset, then one every interval.
    with.add(first, true);
    for (long at = first + offset; at < seconds; at += CHECK_INTERVAL.count()) with.add(at, false);
  }

  std::printf("%ld installations starting within %ld s (uniform), %ld h simulated; first check %lld s after the"
              " start, interval %lld s\n",
              options.installations, options.start_window, options.hours,
              static_cast<long long>(FIRST_CHECK_DELAY.count()), static_cast<long long>(CHECK_INTERVAL.count()));
  std::printf("  %-42s %8s  %-9s %10s %10s\n", "requests to the update host", "peak/s", "at", "peak/min", "total");
  print_row("first check after the start (either way)", with.first);
  print_row("later checks, without the spread", without.later);
  print_row("later checks, with the spread", with.later);
  print_row("all checks, without the spread", sum(without.first, without.later));
  print_row("all checks, with the spread", sum(with.first, with.later));
  std::printf("  (an even spread of %ld checks over %lld s is %.2f requests per second)\n", options.installations,
              static_cast<long long>(CHECK_INTERVAL.count()),
              static_cast<double>(options.installations) / static_cast<double>(CHECK_INTERVAL.count()));
  return 0;
}
