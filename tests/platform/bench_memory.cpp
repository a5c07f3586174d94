/*
 * Measures the memory of a group of processes from /proc and compares it with the kernel's own
 * figures. process_tree collects a root and its descendants by parent links. measure_group reads
 * the physical frame of every present page through pagemap. Each process is charged the page size
 * divided by the number of times that frame is mapped across the group. wait_until_gone polls
 * until every given process has exited or become a zombie.
 */
#include "bench_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace kelvara::bench {

namespace {

// In a pagemap entry, bit 63 marks a present page and bits 0–54 hold its frame number.
constexpr std::uint64_t PRESENT_BIT = std::uint64_t{1} << 63;
constexpr std::uint64_t FRAME_MASK = (std::uint64_t{1} << 55) - 1;
// Pagemap entries read at once: 512 KiB of entries, 256 MiB of address space.
constexpr std::size_t ENTRIES_PER_READ = std::size_t{1} << 16;

std::string proc_file(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// The state letter and parent of a process, or none when it is gone.
std::optional<std::pair<char, pid_t>> state_of(pid_t pid) {
  std::ifstream in(proc_file(pid, "stat"));
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The command name in stat may contain spaces or ')', so the search uses the last ')'. After ")
  // " come the state letter and then the parent pid.
  const auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return std::nullopt;
  std::istringstream rest(all.substr(close + 2));
  char state = '?';
  pid_t parent = -1;
  rest >> state >> parent;
  return std::pair{state, parent};
}

// "Rss" and "Pss" of smaps_rollup, in KiB.
std::pair<long, long> kernel_memory_of(pid_t pid) {
  std::ifstream in(proc_file(pid, "smaps_rollup"));
  long rss = 0, pss = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    long value = 0;
    if (!(words >> key >> value)) continue;
    if (key == "Rss:") rss = value;
    if (key == "Pss:") pss = value;
  }
  return {rss, pss};
}

struct Range {
  std::uint64_t start = 0, end = 0;
};

// The mappings of `pid` that hold resident pages the kernel counts as memory: those with a
// resident size and without the "pf" or "io" flag (raw frame or device ranges, [vvar] among them).
std::vector<Range> resident_ranges(pid_t pid) {
  std::ifstream in(proc_file(pid, "smaps"));
  std::vector<Range> out;
  Range current;
  long rss = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.empty()) continue;
    // A header such as "7f00-7f10" does not end in ':' the way field lines do.
    if (first.back() != ':') {  // a mapping's first line: "start-end perms offset ..."
      const auto dash = first.find('-');
      current.start = std::stoull(first.substr(0, dash), nullptr, 16);
      current.end = std::stoull(first.substr(dash + 1), nullptr, 16);
      rss = 0;
    } else if (first == "Rss:") {
      words >> rss;
    } else if (first == "VmFlags:") {  // a mapping's last line
      bool raw = false;
      for (std::string flag; words >> flag;) raw = raw || flag == "pf" || flag == "io";
      if (rss > 0 && !raw) out.push_back(current);
    }
  }
  return out;
}

// The frame numbers of the present pages of `pid`, one per mapping of a page.
std::vector<std::uint64_t> present_frames(pid_t pid) {
  std::vector<std::uint64_t> frames;
  const int fd = open(proc_file(pid, "pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return frames;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<std::uint64_t> entries(ENTRIES_PER_READ);
  for (const Range& range : resident_ranges(pid)) {
    // Pagemap holds one 8-byte entry per virtual page. With 4096-byte pages, address 0x400000 is
    // page 1024, read at offset 8192.
    for (std::uint64_t at = range.start / page; at < range.end / page;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(ENTRIES_PER_READ, range.end / page - at));
      const ssize_t got = pread(fd, entries.data(), want * sizeof(std::uint64_t), static_cast<off_t>(at * sizeof(std::uint64_t)));
      if (got <= 0) break;
      const std::size_t n = static_cast<std::size_t>(got) / sizeof(std::uint64_t);
      for (std::size_t i = 0; i < n; ++i)
        if (entries[i] & PRESENT_BIT) frames.push_back(entries[i] & FRAME_MASK);
      // The cursor advances by the entries actually read, so a short read continues where it
      // stopped.
      at += n;
    }
  }
  close(fd);
  return frames;
}

}  // namespace

std::string process_name(pid_t pid) {
  std::ifstream in(proc_file(pid, "comm"));
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      // Names that are not numbers give 0 from atoi and are skipped.
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      // Keyed by parent, so equal_range below yields each process's children. Processes that
      // vanished during the scan are left out.
      if (const auto state = state_of(pid)) children.emplace(state->second, pid);
    }
    closedir(proc);
  }
  std::vector<pid_t> tree{root};
  // Breadth-first over a vector that grows while it is read. An index is used because push_back
  // invalidates iterators.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

GroupMemory measure_group(const std::vector<pid_t>& pids) {
  GroupMemory group;
  std::vector<std::vector<std::uint64_t>> frames;
  std::vector<std::uint64_t> all;
  for (pid_t pid : pids) {
    frames.push_back(present_frames(pid));
    all.insert(all.end(), frames.back().begin(), frames.back().end());
  }
  std::sort(all.begin(), all.end());
  const double page_kib = static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < all.size(); ++i) distinct += i == 0 || all[i] != all[i - 1];
  group.total_kib = static_cast<double>(distinct) * page_kib;
  // When every frame reads as zero, as the kernel reports to an unprivileged reader, the sorted
  // maximum is 0 and the frames are marked unknown.
  group.frames_known = all.empty() || all.back() != 0;
  for (std::size_t p = 0; p < pids.size(); ++p) {
    ProcessMemory memory;
    memory.pid = pids[p];
    memory.name = process_name(pids[p]);
    for (std::uint64_t frame : frames[p]) {
      const auto [first, last] = std::equal_range(all.begin(), all.end(), frame);
      // A frame mapped three times in the group, counting repeats within one process, adds
      // page_kib / 3 per mapping, about 1.33 KiB for 4 KiB pages.
      memory.group_pss_kib += page_kib / static_cast<double>(last - first);
    }
    std::tie(memory.rss_kib, memory.kernel_pss_kib) = kernel_memory_of(pids[p]);
    group.kernel_total_kib += memory.kernel_pss_kib;
    group.processes.push_back(std::move(memory));
  }
  return group;
}

bool wait_until_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto running = [](pid_t pid) {
    const auto state = state_of(pid);
    // A missing stat file also counts as gone.
    return state && state->first != 'Z' && state->first != 'X';
  };
  while (std::ranges::any_of(pids, running)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string describe_group(const GroupMemory& group) {
  std::string text;
  char item[96];
  for (const auto& p : group.processes) {
    // Shown in MiB with one decimal, joined by " + ".
    std::snprintf(item, sizeof item, "%s%s %.1f", text.empty() ? "" : " + ", p.name.c_str(), p.group_pss_kib / 1024);
    text += item;
  }
  return text;
}

std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (pid_t pid : process_tree(getpid()))
    if (process_name(pid).starts_with("WebKitWebProces")) out.push_back(pid);
  return out;
}

pid_t web_process() {
  const auto pids = web_processes();
  // Returns 0 when there are no web processes or more than one.
  return pids.size() == 1 ? pids.front() : 0;
}

GroupMemory window_memory() {
  std::vector<pid_t> group;
#ifndef __SANITIZE_ADDRESS__
  group.push_back(getpid());
#endif
  for (pid_t pid : process_tree(getpid()))
    if (process_name(pid).starts_with("WebKit")) group.push_back(pid);
  return measure_group(group);
}

}  // namespace kelvara::bench
