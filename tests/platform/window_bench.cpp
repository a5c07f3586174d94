// Benchmarks of the real window (not a test), printed with their goals (never asserted):
//  - the program against the bare engine (bare_window), each in its own processes, alternating for
//    ROUNDS rounds: cold start to the till page, the command round trip from page script and the
//    memory of all its processes at the till page;
//  - in this process: cold start to the start page, the app_info round trip, the memory of the UI
//    and web processes, and the UI main loop's longest stall while an 8 MiB argument crosses the
//    bridge;
//  - print_raster of 2 MiB and 8 MiB receipts to a loopback printer, and where the time goes;
//  - the real program (kelvara-pos as built, its own production origin) against the bare engine,
//    each in its own processes, at the till page: as built (libcurl loaded at the first update
//    check), as it was when it linked libcurl (loaded and initialised at the start), and as built
//    once its first update check has run. The program trusts only what the system trusts, so both
//    run in a private mount namespace whose system certificate bundle also holds a throwaway
//    certificate for localhost (needs root); the production origin must be https://localhost.
//   window_bench [--hardware-acceleration] [--real-program-only]    (needs DISPLAY; run under
//     tests/services.sh; --real-program-only: the real program's comparison alone)
//   window_bench --program-side ORIGIN CERT_PEM_FILE [--hardware-acceleration]
//     the program's side of the comparison (see bench_side.hpp); the bench starts it itself

#include "bench_memory.hpp"
#include "bench_print.hpp"
#include "bench_side.hpp"
#include "harness.hpp"

#include "core/build_config.hpp"
#include "updater/updater.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace kelvara::testing;
using namespace kelvara::bench;
using kelvara::Json;

namespace {

constexpr int ROUNDS = 5;
// Time the till page is left alone before its memory is counted.
constexpr auto SETTLE = 2s;
constexpr double MIB = 1024.0;  // KiB

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- the program's side, in a process of its own ----

WebKitWebView* the_web_view() {
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !view; w = w->next) {
    if (!GTK_IS_BIN(w->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return view;
}

int program_side(const std::string& origin, const std::string& cert_file, bool acceleration) {
  Program program(origin, read_file(cert_file), [](std::string_view) { return true; }, acceleration);
  Side side;
  side.view = the_web_view();
  if (!side.view) return 1;
  side.load = [&program](const std::string& address) { program.main().load(address); };
  side.ipc = "window.__KELVARA_IPC__";
  side.command = "app_info";
  return serve_side(side, origin);
}

// ---- the comparison ----

struct SideRun {
  bool ok = false;
  double cold_ms = 0;
  double p50_ms = 0, p99_ms = 0;
  GroupMemory memory;
};

// One run of a side: started, timed to the till page, counted there after SETTLE, its round trip
// timed, ended, and waited for until none of its processes is left.
SideRun run_side(const std::vector<std::string>& argv) {
  SideRun run;
  ChildOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  const auto start = std::chrono::steady_clock::now();
  ChildProcess child(argv, options);
  if (!child.started() || !child.wait_line([](const std::string& l) { return l == LOADED_LINE; })) return run;
  run.cold_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(SETTLE);
  const auto processes = process_tree(child.pid());
  run.memory = measure_group(processes);
  child.send("round-trip");
  const auto line = child.wait_prefix(std::string(ROUND_TRIP_LINE));
  child.send("quit");
  (void)child.wait_exit();
  if (!wait_until_gone(processes, 10s)) std::printf("  some of a side's processes outlived it\n");
  const auto timing = line ? kelvara::parse_json(line->substr(ROUND_TRIP_LINE.size())) : std::unexpected("no answer");
  if (!timing || !timing->is_object() || !timing->contains("p50")) {
    std::printf("  a side's round trip failed: %s\n", line ? line->c_str() : "no answer");
    return run;
  }
  run.p50_ms = timing->value("p50", 0.0);
  run.p99_ms = timing->value("p99", 0.0);
  run.ok = true;
  return run;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[values.size() / 2];
}

template <class F>
double median_over(const std::vector<SideRun>& runs, F&& figure) {
  std::vector<double> values;
  for (const auto& run : runs)
    if (run.ok) values.push_back(figure(run));
  return median(values);
}

void print_round(int round, const char* name, const SideRun& run) {
  if (!run.ok) {
    std::printf("  round %d %-7s failed\n", round, name);
    return;
  }
  std::printf("  round %d %-7s cold %6.0f ms  round trip p50 %.3f p99 %.3f ms  PSS %6.1f MiB (kernel %6.1f): %s\n",
              round, name, run.cold_ms, run.p50_ms, run.p99_ms, run.memory.total_kib / MIB,
              static_cast<double>(run.memory.kernel_total_kib) / MIB, describe_group(run.memory).c_str());
  if (!run.memory.frames_known) std::printf("  (pagemap hid the frame numbers: run as root for the divided PSS)\n");
}

void print_figure(const char* what, double bare, double program, const char* unit, const char* difference,
                  const char* goal, bool met) {
  std::printf("  %-34s %9.3f %9.3f %s  %-16s %s: %s\n", what, bare, program, unit, difference, goal,
              met ? "met" : "NOT met");
}

void report_comparison(const std::vector<SideRun>& bare, const std::vector<SideRun>& program) {
  const auto cold = [](const SideRun& r) { return r.cold_ms; };
  const auto p50 = [](const SideRun& r) { return r.p50_ms; };
  const auto p99 = [](const SideRun& r) { return r.p99_ms; };
  const auto pss = [](const SideRun& r) { return r.memory.total_kib / MIB; };
  const auto kernel = [](const SideRun& r) { return static_cast<double>(r.memory.kernel_total_kib) / MIB; };
  char text[64];
  std::printf("  %-34s %9s %9s %s  %-16s %s\n", "figure (median over rounds)", "bare", "program", "  ", "difference",
              "goal");
  const double cold_b = median_over(bare, cold), cold_p = median_over(program, cold);
  std::snprintf(text, sizeof text, "%+.0f ms", cold_p - cold_b);
  print_figure("cold start to /kasir loaded", cold_b, cold_p, "ms ", text, "<= bare + 150 ms", cold_p <= cold_b + 150);
  const double p50_b = median_over(bare, p50), p50_p = median_over(program, p50);
  std::snprintf(text, sizeof text, "%+.3f ms", p50_p - p50_b);
  print_figure("round trip p50", p50_b, p50_p, "ms ", text, "<= bare + 0.10 ms", p50_p <= p50_b + 0.10);
  const double p99_b = median_over(bare, p99), p99_p = median_over(program, p99);
  std::snprintf(text, sizeof text, "x%.2f", p99_b > 0 ? p99_p / p99_b : 0);
  print_figure("round trip p99", p99_b, p99_p, "ms ", text, "<= 1.5 x bare", p99_p <= 1.5 * p99_b);
  const double pss_b = median_over(bare, pss), pss_p = median_over(program, pss);
  std::snprintf(text, sizeof text, "%+.1f MiB", pss_p - pss_b);
  print_figure("total PSS at /kasir, own division", pss_b, pss_p, "MiB", text, "<= bare + 8 MiB", pss_p <= pss_b + 8);
  const double kernel_b = median_over(bare, kernel), kernel_p = median_over(program, kernel);
  std::printf("  %-34s %9.3f %9.3f MiB  %+.1f MiB         (reference: the kernel's PSS, shared with the machine)\n",
              "total PSS at /kasir, smaps_rollup", kernel_b, kernel_p, kernel_p - kernel_b);
}

// The program against the bare engine, alternating which starts first.
void compare_engines(const DemoOrigin& demo, bool acceleration) {
  TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string();
  std::ofstream(cert) << demo.cert_pem;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> bare_argv{(self.parent_path() / "bare_window").string(), demo.prod(), cert};
  std::vector<std::string> program_argv{self.string(), "--program-side", demo.prod(), cert};
  if (acceleration) {
    bare_argv.emplace_back("--hardware-acceleration");
    program_argv.emplace_back("--hardware-acceleration");
  }
  std::printf("engine comparison: bare_window against the program (each its own processes), %d rounds,"
              " %d sequential calls per round trip (bare: isolated-world echo; program: app_info)\n",
              ROUNDS, ROUND_TRIP_CALLS);
  std::vector<SideRun> bare, program;
  for (int round = 1; round <= ROUNDS; ++round) {
    const bool bare_first = round % 2 == 1;
    if (bare_first) bare.push_back(run_side(bare_argv));
    program.push_back(run_side(program_argv));
    if (!bare_first) bare.push_back(run_side(bare_argv));
    print_round(round, "bare", bare.back());
    print_round(round, "program", program.back());
  }
  report_comparison(bare, program);
}

// ---- the real program against the bare engine ----

constexpr const char* SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
// sh -c IN_NAMESPACE BUNDLE PROGRAM PRELOAD [ARGUMENTS...]: the bundle is bound over the system's
// in the side's own mount namespace; PRELOAD, when not empty, is preloaded into the program alone.
constexpr const char* IN_NAMESPACE =
    "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt || exit 1; [ -z \"$2\" ] || export LD_PRELOAD=\"$2\"; "
    "program=$1; shift 2; exec \"$program\" \"$@\"";

// Whether libcurl is mapped into `pid`.
bool maps_libcurl(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/maps").find("/libcurl") != std::string::npos; }

struct RealRun {
  bool ok = false;
  double to_request_ms = 0;  // from the start to the till page's request at the origin
  GroupMemory at_till;
  bool curl_at_till = false;
  bool before_first_check = true;
  GroupMemory after_check;  // RealSide::Program only
  bool curl_after_check = false;
};

enum class RealSide { Bare, Program, ProgramLinkingCurl };

struct RealSetup {
  std::string origin;  // https://localhost:PORT
  int port = 0;
  std::string cert, key, bundle;
};

// One run: the origin started for it (its request log read), the side started, counted SETTLE
// after the till page's request, and (the program as built) again after its first update check.
RealRun run_real_side(const RealSetup& setup, RealSide which) {
  RealRun run;
  TempDir home;
  ChildProcess origin({"sh", "-c", "exec python3 \"$0\" --cert \"$1\" --key \"$2\" --port \"$3\" --second-port 0"
                                    " --http-port 0 --verbose 2>&1",
                       std::string(KELVARA_SOURCE_DIR) + "/demo/server.py", setup.cert, setup.key,
                       std::to_string(setup.port)},
                      ChildOptions::reading_stdout());
  if (!origin.wait_prefix("ready ")) {
    std::printf("  the origin did not start on port %d\n", setup.port);
    return run;
  }
  ChildOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.env = {{"XDG_CONFIG_HOME", (home.path() / "config").string()},
                 {"XDG_DATA_HOME", (home.path() / "data").string()},
                 {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                 {"XDG_STATE_HOME", (home.path() / "state").string()},
                 {"KELVARA_POS_UPDATE_URL", setup.origin + "/pos-desktop/latest.json"}};
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> argv{"unshare", "-m", "sh", "-c", IN_NAMESPACE, setup.bundle};
  if (which == RealSide::Bare) {
    argv.insert(argv.end(), {(self.parent_path() / "bare_window").string(), "", setup.origin, setup.cert});
  } else {
    argv.insert(argv.end(), {KELVARA_PROGRAM, which == RealSide::ProgramLinkingCurl ? KELVARA_CURL_AT_START : ""});
  }
  const auto start = std::chrono::steady_clock::now();
  ChildProcess side(argv, options);
  const auto requested = [&](std::string_view path) {
    const std::string needle = "\"GET " + std::string(path) + " ";
    return origin.wait_line([&](const std::string& l) { return l.find(needle) != std::string::npos; }).has_value();
  };
  if (!side.started() || !requested("/kasir")) {
    std::printf("  a side did not ask for the till page\n");
    return run;
  }
  const auto since_start = [&] { return std::chrono::steady_clock::now() - start; };
  run.to_request_ms = std::chrono::duration<double, std::milli>(since_start()).count();
  std::this_thread::sleep_for(SETTLE + 1s);  // the page's scripts and pictures, then quiet
  const auto processes = process_tree(side.pid());
  run.at_till = measure_group(processes);
  run.curl_at_till = maps_libcurl(side.pid());
  run.before_first_check = since_start() < kelvara::updater::FIRST_CHECK_DELAY;
  if (which == RealSide::Program) {
    if (!requested("/pos-desktop/latest.json")) {
      std::printf("  the program made no update check\n");
      return run;
    }
    std::this_thread::sleep_for(SETTLE);
    run.after_check = measure_group(process_tree(side.pid()));
    run.curl_after_check = maps_libcurl(side.pid());
  }
  if (which == RealSide::Bare) side.send("quit");
  else (void)side.stop(SIGTERM);  // the program's normal way out
  (void)side.wait_exit();
  if (!wait_until_gone(processes, 10s)) std::printf("  some of a side's processes outlived it\n");
  run.ok = true;
  return run;
}

std::optional<RealSetup> real_setup(const TempDir& dir) {
  const auto prod = kelvara::url::Url::parse(kelvara::build::PROD_URL);
  if (!prod || prod->scheme() != "https" || prod->hostname() != "localhost") {
    std::printf("real program: skipped (its production origin %s is not https://localhost)\n",
                std::string(kelvara::build::PROD_URL).c_str());
    return std::nullopt;
  }
  if (run_command({"sh", "-c", "unshare -m true && echo yes"}) != "yes\n") {
    std::printf("real program: skipped (no private mount namespace here: run as root)\n");
    return std::nullopt;
  }
  RealSetup setup;
  setup.port = prod->port() ? *prod->port() : 443;
  setup.origin = "https://localhost:" + std::to_string(setup.port);
  setup.cert = (dir.path() / "cert.pem").string();
  setup.key = (dir.path() / "key.pem").string();
  setup.bundle = (dir.path() / "bundle.crt").string();
  (void)run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
                     setup.key, "-out", setup.cert});
  const std::string cert = read_file(setup.cert);
  if (cert.empty()) {
    std::printf("real program: skipped (openssl made no certificate)\n");
    return std::nullopt;
  }
  std::ofstream(setup.bundle) << read_file(SYSTEM_BUNDLE) << "\n" << cert;
  return setup;
}

void print_real_round(int round, const char* name, const RealRun& run, bool after_check = false) {
  if (!run.ok) {
    std::printf("  round %d %-26s failed\n", round, name);
    return;
  }
  const GroupMemory& memory = after_check ? run.after_check : run.at_till;
  std::printf("  round %d %-26s till page asked after %5.0f ms  PSS %6.1f MiB  libcurl %-10s %s%s\n", round, name,
              run.to_request_ms, memory.total_kib / MIB,
              (after_check ? run.curl_after_check : run.curl_at_till) ? "mapped" : "not mapped",
              describe_group(memory).c_str(),
              !after_check && !run.before_first_check ? "  (counted after the first check was due)" : "");
}

void compare_real_program() {
  TempDir dir;
  const auto setup = real_setup(dir);
  if (!setup) return;
  std::printf("real program: %s against bare_window at %s/kasir (each its own processes), %d rounds\n",
              KELVARA_PROGRAM, setup->origin.c_str(), ROUNDS);
  std::vector<RealRun> bare, lazy, linking;
  for (int round = 1; round <= ROUNDS; ++round) {
    // Which side starts first changes with every round.
    std::vector<RealSide> order{RealSide::Bare, RealSide::Program, RealSide::ProgramLinkingCurl};
    std::rotate(order.begin(), order.begin() + (round - 1) % 3, order.end());
    for (RealSide side : order) {
      auto run = run_real_side(*setup, side);
      (side == RealSide::Bare ? bare : side == RealSide::Program ? lazy : linking).push_back(std::move(run));
    }
    print_real_round(round, "bare", bare.back());
    print_real_round(round, "program, libcurl at start", linking.back());
    print_real_round(round, "program as built", lazy.back());
    print_real_round(round, "program after its check", lazy.back(), true);
  }
  const auto median_kib = [](const std::vector<RealRun>& runs, bool after_check) {
    std::vector<double> values;
    for (const auto& run : runs)
      if (run.ok) values.push_back((after_check ? run.after_check : run.at_till).total_kib / MIB);
    return median(values);
  };
  const double b = median_kib(bare, false);
  const auto row = [&](const char* what, double mib) {
    std::printf("  %-44s %7.1f MiB  %+6.1f MiB over bare  (goal <= +8 MiB: %s)\n", what, mib, mib - b,
                mib - b <= 8 ? "met" : "NOT met");
  };
  std::printf("  %-44s %7.1f MiB\n", "bare engine at /kasir (median)", b);
  row("program, libcurl loaded at start (before)", median_kib(linking, false));
  row("program as built, at /kasir (after)", median_kib(lazy, false));
  row("program as built, after its first check", median_kib(lazy, true));
}

// ---- the program in this process ----

void report_memory(const char* when) {
  std::vector<pid_t> pids{getpid()};
  for (pid_t pid : process_tree(getpid()))
    if (process_name(pid).rfind("WebKit", 0) == 0) pids.push_back(pid);
  const auto group = measure_group(pids);
  for (const auto& p : group.processes)
    std::printf("memory %s: %s RSS %ld MB PSS %ld MB\n", when, p.pid == getpid() ? "UI process" : p.name.c_str(),
                p.rss_kib / 1024, p.kernel_pss_kib / 1024);
  std::printf("memory %s: all of them, pages divided among these processes only: %.1f MiB\n", when,
              group.total_kib / MIB);
}

// Cold start: from building the application to the start page loaded (origin down, so it stays).
bool report_cold_start(const DemoOrigin& demo, bool acceleration) {
  const auto start = std::chrono::steady_clock::now();
  Program program("https://localhost:" + std::to_string(closed_port()), demo.cert_pem, {}, acceleration);
  if (!program.wait_for_js("return location.protocol === 'kelvara:' && document.readyState === 'complete';", 30s))
    return false;
  const auto shown = std::chrono::steady_clock::now() - start;
  std::printf("cold start to start page loaded: %.0f ms\n", std::chrono::duration<double, std::milli>(shown).count());
  return true;
}

// The UI main loop while an 8 MiB argument crosses: the page keeps calling app_info while its
// print_raster travels, and the slowest of those round trips is the longest stall it met.
void report_stall(Program& program) {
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
}

int in_process_figures(const DemoOrigin& demo, bool acceleration) {
  if (!report_cold_start(demo, acceleration)) return 1;
  Program program(demo.prod(), demo.cert_pem, [](std::string_view) { return true; }, acceleration);
  if (!program.wait_for_uri(demo.prod() + "/kasir")) return 1;
  (void)kelvara::platform::iterate_until([] { return false; }, SETTLE);
  report_memory("at /kasir");

  program.main().load(demo.prod() + "/bench");
  if (!program.wait_for_js("return location.pathname === '/bench' && document.readyState === 'complete'"
                           " && !!window.__KELVARA_IPC__;"))
    return 1;
  const auto timing = program.js(round_trip_body("window.__KELVARA_IPC__", "app_info"), 60s);
  std::printf("app_info round trip over %d sequential calls (ms): %s\n", ROUND_TRIP_CALLS, timing.c_str());
  report_memory("after 1000 calls");
  report_stall(program);
  report_print_raster(program);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool acceleration = std::ranges::find(args, "--hardware-acceleration") != args.end();
  if (args.size() >= 3 && args[0] == "--program-side") return program_side(args[1], args[2], acceleration);
  if (!std::getenv("DISPLAY")) {
    std::fputs("window_bench needs a display: run it under tests/services.sh\n", stderr);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);  // in order with what the web processes write there
  std::printf("hardware acceleration: %s\n", acceleration ? "ALWAYS" : "NEVER");
  RecordingBrowser browser;
  DemoOrigin demo;
  if (std::ranges::find(args, "--real-program-only") != args.end()) {
    compare_real_program();
    return 0;
  }
  compare_engines(demo, acceleration);
  compare_real_program();
  return in_process_figures(demo, acceleration);
}
