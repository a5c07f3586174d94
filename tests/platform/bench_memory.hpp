#pragma once

// Memory of a group of processes (a UI process and its WebKit children), counted so that the
// machine's other processes cannot move it: each physical page is divided only among the
// mappings of the measured processes (from /proc/PID/pagemap, which gives frame numbers to root),
// so the group's total is the number of distinct pages it maps. The kernel's own PSS (which also
// divides among every other mapper on the machine) is kept beside it for reference.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvara::bench {

struct ProcessMemory {
  pid_t pid = 0;
  std::string name;
  double group_pss_kib = 0;  // its share, with pages divided among the group's mappings only
  long kernel_pss_kib = 0;   // smaps_rollup
  long rss_kib = 0;          // smaps_rollup
};

struct GroupMemory {
  std::vector<ProcessMemory> processes;
  double total_kib = 0;         // distinct pages of the whole group
  long kernel_total_kib = 0;    // sum of the kernel's PSS
  bool frames_known = true;     // false when pagemap hid the frame numbers (not root)
};

// The command name of a process ("WebKitWebProces"), empty when it is gone.
[[nodiscard]] std::string process_name(pid_t pid);

// `root` and every process below it, `root` first.
[[nodiscard]] std::vector<pid_t> process_tree(pid_t root);

[[nodiscard]] GroupMemory measure_group(const std::vector<pid_t>& pids);

// The WebKit web processes this (test) process runs, and the one web process of a window: 0
// when there is none or more than one.
[[nodiscard]] std::vector<pid_t> web_processes();
[[nodiscard]] pid_t web_process();

// The window's memory: its WebKit processes (web and network) and, outside the sanitizer build
// (whose shadow memory and quarantine say nothing about the program), this process, the window's
// own side.
[[nodiscard]] GroupMemory window_memory();

// Waits until none of `pids` runs any more (gone or a zombie); false when `limit` passed first.
bool wait_until_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit);

// "UI 12.3 + WebKitWebProces 45.6 + ..." in MiB.
[[nodiscard]] std::string describe_group(const GroupMemory& group);

}  // namespace kelvara::bench
