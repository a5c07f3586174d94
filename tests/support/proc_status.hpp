#pragma once

// A figure of this process from /proc/self/status, in kB ("VmRSS", "VmHWM", ...); -1 when absent.

#include <fstream>
#include <string>

namespace kelvara::testing {

inline long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

}  // namespace kelvara::testing
