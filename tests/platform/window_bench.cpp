// Benchmarks of the real window (not a test): cold start to the start page, the app_info round trip
// from page script, the memory of the UI and web processes, and the UI main loop's longest stall
// while an 8 MiB argument crosses the bridge.
//   window_bench [--hardware-acceleration]     (needs DISPLAY; run under tests/services.sh)

#include "harness.hpp"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace kelvara::testing;

namespace {

// "Rss" and "Pss" of one process, in kB.
std::pair<long, long> memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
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

std::string name_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  char state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

void report_memory(const char* when) {
  const auto [rss, pss] = memory_of(getpid());
  std::printf("memory %s: UI process RSS %ld MB PSS %ld MB\n", when, rss / 1024, pss / 1024);
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || parent_of(pid) != getpid()) continue;
    const std::string name = name_of(pid);
    if (name.rfind("WebKit", 0) != 0) continue;
    const auto [child_rss, child_pss] = memory_of(pid);
    std::printf("memory %s: %s RSS %ld MB PSS %ld MB\n", when, name.c_str(), child_rss / 1024, child_pss / 1024);
  }
  closedir(proc);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fputs("window_bench needs a display: run it under tests/services.sh\n", stderr);
    return 2;
  }
  const bool acceleration = argc > 1 && std::string(argv[1]) == "--hardware-acceleration";
  std::printf("hardware acceleration: %s\n", acceleration ? "ALWAYS" : "NEVER");
  RecordingBrowser browser;
  DemoOrigin demo;

  // Cold start: from building the application to the start page loaded (origin down, so it stays).
  {
    const auto start = std::chrono::steady_clock::now();
    Program program("https://localhost:" + std::to_string(closed_port()), demo.cert_pem, {}, acceleration);
    if (!program.wait_for_js("return location.protocol === 'kelvara:' && document.readyState === 'complete';", 30s))
      return 1;
    const auto shown = std::chrono::steady_clock::now() - start;
    std::printf("cold start to start page loaded: %.0f ms\n",
                std::chrono::duration<double, std::milli>(shown).count());
  }

  Program program(demo.prod(), demo.cert_pem, [](std::string_view) { return true; }, acceleration);
  if (!program.wait_for_uri(demo.prod() + "/kasir")) return 1;
  (void)kelvara::platform::iterate_until([] { return false; }, 2s);
  report_memory("at /kasir");

  program.main().load(demo.prod() + "/bench");
  if (!program.wait_for_js("return location.pathname === '/bench' && document.readyState === 'complete'"
                           " && !!window.__KELVARA_IPC__;"))
    return 1;
  const auto timing = program.js(
      "const ipc = window.__KELVARA_IPC__; const t = [];"
      "for (let i = 0; i < 1000; i++) { const s = performance.now(); await ipc.invoke('app_info', {});"
      " t.push(performance.now() - s); }"
      "t.sort((a, b) => a - b);"
      "return {isolated: self.crossOriginIsolated, median: t[499], p99: t[989], max: t[999],"
      " mean: t.reduce((a, b) => a + b, 0) / t.length};",
      60s);
  std::printf("app_info round trip over 1000 sequential calls (ms): %s\n", timing.c_str());
  report_memory("after 1000 calls");

  // The UI main loop while an 8 MiB argument crosses: the page keeps calling app_info while its
  // print_raster travels, and the slowest of those round trips is the longest stall it met.
  const auto stall = program.js(
      "const ipc = window.__KELVARA_IPC__; const bytes = new Uint8Array(6 * 1024 * 1024);"
      "for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));"
      "let text = ''; for (let i = 0; i < bytes.length; i += 8192)"
      " text += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));"
      "const png = btoa(text); let done = false, reply = 0, worst = 0, calls = 0;"
      "const start = performance.now();"
      "ipc.invoke('print_raster', {png}).catch(() => {}).then(() => { done = true; reply = performance.now() - start; });"
      "while (!done) { const s = performance.now(); await ipc.invoke('app_info', {});"
      " worst = Math.max(worst, performance.now() - s); calls++; }"
      "return {argument_bytes: png.length, print_reply_ms: reply, longest_app_info_ms: worst, app_info_calls: calls};",
      60s);
  std::printf("8 MiB print_raster across the bridge: %s\n", stall.c_str());
  return 0;
}
