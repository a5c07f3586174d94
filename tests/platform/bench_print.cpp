/*
 * Times the page's print_raster command against a loopback receipt printer and splits that time
 * into library stages. report_print_raster points the stored printer settings at a
 * LoopbackPrinter, then report_size runs twice, for about 2 MiB and 8 MiB. For each size it builds
 * a grey-noise PNG, times good and broken calls from page script through time_in_page, and then
 * times each stage in this process with report_stages. Subtracting the stage sums from the page
 * times estimates the bridge and thread overhead. The printer's received counter shows whether the
 * page's jobs actually reached the socket.
 */
#include "bench_print.hpp"

#include "print/commands.hpp"
#include "print/escpos/escpos.hpp"
#include "print/transport.hpp"
#include "util/codec.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <spng.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kelvara::bench {

namespace {

using namespace std::chrono_literals;

// Each timing takes this many samples. Both medians pick index RUNS / 2, which is the third of
// five.
constexpr int RUNS = 5;
// Compared only for targets of 2 MiB or less; the 8 MiB run prints no goal line.
constexpr double GOAL_2MIB_MS = 100;

// A receipt printer on loopback that takes every connection and reads all it is sent.
class LoopbackPrinter {
 public:
  LoopbackPrinter() {
    // The zeroed address leaves sin_port at 0, so bind lets the kernel pick a free loopback port;
    // getsockname then reads that port back into `address`.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("loopback printer: cannot listen");
    port_ = ntohs(address.sin_port);
    // The thread starts only after port_ is set, so serve() and port() never race on it.
    reader_ = std::thread([this] { serve(); });
  }
  ~LoopbackPrinter() {
    // shutdown makes the blocked accept4 fail, so serve() returns and the join cannot hang. The
    // descriptor is closed only after the join, while no thread is using it.
    shutdown(fd_, SHUT_RDWR);  // wakes accept()
    reader_.join();
    close(fd_);
  }
  LoopbackPrinter(const LoopbackPrinter&) = delete;
  LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::size_t received() const { return received_.load(); }

 private:
  void serve() {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      // Connections are served one at a time; a new job waits in the backlog of 8 until the
      // previous sender closes.
      const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0 && errno == EINTR) continue;
      if (connection < 0) return;
      // Reads until the sender closes or errors, counting only bytes and discarding them.
      // received_ is atomic because the bench thread reads it during this loop.
      for (ssize_t n; (n = read(connection, buffer.data(), buffer.size())) > 0;) received_ += static_cast<std::size_t>(n);
      close(connection);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> received_{0};
  std::thread reader_;
};

// A receipt-wide (576 dots) opaque RGBA picture of grey noise, as the till's canvas gives them but
// hard to compress: `rows` rows.
std::vector<std::uint8_t> noise_png(std::uint32_t rows) {
  constexpr std::uint32_t width = escpos::RECEIPT_DOTS_80;
  std::vector<std::uint8_t> pixels(std::size_t{width} * rows * 4);
  // A fixed seed makes the shift-and-xor sequence, and therefore the PNG and its size, identical
  // on every run. Noise keeps the compressor from shrinking the file.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Only the top byte of each state is used as the grey level, and alpha stays 255, so the
    // picture is opaque.
    const auto grey = static_cast<std::uint8_t>(state >> 56);
    pixels[i] = pixels[i + 1] = pixels[i + 2] = grey;
    pixels[i + 3] = 255;
  }
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = rows;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (int rc = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    throw std::runtime_error(std::string("receipt picture: ") + spng_strerror(rc));
  std::size_t size = 0;
  int error = 0;
  // The encoder hands over a malloc'd buffer, which is copied into the vector and freed here.
  auto* buffer = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx.get(), &size, &error));
  if (!buffer) throw std::runtime_error(std::string("receipt picture: ") + spng_strerror(error));
  std::vector<std::uint8_t> png(buffer, buffer + size);
  std::free(buffer);
  return png;
}

// A noise receipt of about `target` bytes, never over the largest picture print_raster takes.
std::vector<std::uint8_t> receipt_of_about(std::size_t target) {
  constexpr std::uint32_t trial_rows = 256;
  // Encodes 256 rows once to estimate compressed bytes per row. For example, 256,000 bytes gives
  // 1000 per row, so a 2 MiB target asks for 2097 rows.
  const double bytes_per_row = static_cast<double>(noise_png(trial_rows).size()) / trial_rows;
  auto rows = static_cast<std::uint32_t>(static_cast<double>(target) / bytes_per_row);
  auto png = noise_png(rows);
  while (png.size() > print::MAX_PNG_BYTES) png = noise_png(rows = rows * 99 / 100);
  return png;
}

template <class F>
double median_ms(F&& work) {
  std::vector<double> times;
  for (int i = 0; i < RUNS; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// Median of the page's millisecond list. An empty list yields -1, which matches PageTimes' "not
// measured" default.
double median_of(const Json& times) {
  std::vector<double> all;
  for (const auto& t : times) all.push_back(t.get<double>());
  if (all.empty()) return -1;
  std::ranges::sort(all);
  return all[all.size() / 2];
}

struct PageTimes {
  double whole_ms = -1;    // a good picture, printed
  double refused_ms = -1;  // the same size with a broken signature, refused at decoding
  std::string whole_error, refused_error;
};

// Hands `text` to the page, then times print_raster from page script, RUNS times each way.
PageTimes time_in_page(testing::Program& program, const std::string& text) {
  PageTimes out;
  // The page must echo the string length. Any other reply means the text did not arrive whole, and
  // the times stay at -1.
  const auto stored = program.js("window.__benchReceipt = " + Json(text).dump() + "; return __benchReceipt.length;");
  if (stored != std::to_string(text.size())) {
    std::printf("print_raster: the page did not take the picture text: %s\n", stored.substr(0, 200).c_str());
    return out;
  }
  // The two kinds of call alternate, so that whatever else the machine does falls on both alike.
  const auto timing = program.eval(
      "const ipc = window.__KELVARA_IPC__; const good = window.__benchReceipt; const bad = 'AAAA' + good.slice(4);"
      "const whole = {t: [], error: null}, refused = {t: [], error: null};"
      "async function time(png, into) { const s = performance.now();"
      " try { await ipc.invoke('print_raster', {png}); } catch (e) { into.error = String(e); }"
      " into.t.push(performance.now() - s); }"
      "for (let i = 0; i < " + std::to_string(RUNS) + "; i++) { await time(good, whole); await time(bad, refused); }"
      "delete window.__benchReceipt;"
      "return {whole, refused};",
      120s);
  // Turns a failed eval into the same expected<Json, string> type, so a single check covers both
  // script failure and bad JSON.
  auto parsed = timing ? parse_json(*timing) : std::expected<Json, std::string>(std::unexpected(timing.error()));
  if (!parsed) {
    std::printf("print_raster: timing failed: %s\n", parsed.error().c_str());
    return out;
  }
  const auto error_of = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  out.whole_ms = median_of((*parsed)["whole"]["t"]);
  out.refused_ms = median_of((*parsed)["refused"]["t"]);
  out.whole_error = error_of((*parsed)["whole"]["error"]);
  out.refused_error = error_of((*parsed)["refused"]["error"]);
  return out;
}

void stage_line(const char* what, double ms) { std::printf("    %-78s %8.1f ms\n", what, ms); }

struct StageTimes {
  double text_ms = 0;  // JSON parse and base64: what the refused call also does
  double all_ms = 0;
};

// The library stages of a print_raster call, in this process, on the same text.
StageTimes report_stages(const std::string& text, std::uint16_t port) {
  // Rebuilds the exact argument text the page sends, so the parse stage measures the same input as
  // the call.
  const std::string args = "{\"png\":" + Json(text).dump() + "}";  // as the page's JSON.stringify writes it
  double sum = 0;
  const auto stage = [&](const char* what, double ms) {
    stage_line(what, ms);
    sum += ms;
  };
  // As the dispatcher reads arguments: one pass that also notes repeated member names.
  stage("JSON parse of the argument text (parse_json with JsonRepeats)", median_ms([&] {
          JsonRepeats repeats;
          (void)parse_json(args, repeats);
        }));
  std::vector<std::uint8_t> png;
  stage("base64 decode (base64_decode_strict_vartime)",
        median_ms([&] { png = base64_decode_strict_vartime(trim_white_space(text)).value(); }));
  // Captures the JSON and base64 cost before the later stages add to the sum. The refused call
  // pays roughly this cost, so it is subtracted from that call's time.
  const double text_ms = sum;
  std::vector<std::uint8_t> copy;
  stage("PNG decode + ESC/POS encode (encode_raster)", median_ms([&] { copy = escpos::encode_raster(png, 80, true).value(); }));
  std::vector<std::uint8_t> job;
  stage("print job (build_print_job)", median_ms([&] { job = escpos::build_print_job(copy, 1, false); }));
  const std::string target = "127.0.0.1:" + std::to_string(port);
  char send_label[96];
  // Shows the job size in whole KiB. snprintf truncates the label if it exceeds 96 bytes.
  std::snprintf(send_label, sizeof send_label, "send %zu KiB to the loopback printer (send_network)", job.size() / 1024);
  stage(send_label, median_ms([&] {
          // Each of the RUNS sends also reaches the loopback printer. That is why report_size
          // reads the received delta before calling this.
          if (auto sent = print::send_network(target, job); !sent) std::printf("  send failed: %s\n", sent.error().c_str());
        }));
  return {text_ms, sum};
}

void report_size(testing::Program& program, const LoopbackPrinter& printer, const char* label, std::size_t target) {
  const auto png = receipt_of_about(target);
  const std::string text = base64_encode(png);
  std::printf("print_raster, %s receipt: PNG %zu bytes (576 wide, RGBA grey noise), base64 text %zu chars\n", label,
              png.size(), text.size());
  // The byte count is taken around the page calls only, so the printer total covers just the
  // page's good jobs.
  const std::size_t before = printer.received();
  const PageTimes page = time_in_page(program, text);
  std::printf("  in the page, median of %d:\n", RUNS);
  stage_line("print_raster call to its reply", page.whole_ms);
  if (target <= std::size_t{2} << 20)
    std::printf("    goal: <= %.0f ms: %s\n", GOAL_2MIB_MS, page.whole_ms <= GOAL_2MIB_MS ? "met" : "NOT met");
  if (!page.whole_error.empty()) std::printf("    print_raster failed: %s\n", page.whole_error.c_str());
  std::printf("    (the loopback printer received %zu bytes over the %d jobs)\n", printer.received() - before, RUNS);
  stage_line("same size, broken PNG signature: transfer + JSON + base64 + refusal", page.refused_ms);
  std::printf("    (its reply: %s)\n", page.refused_error.substr(0, 70).c_str());
  std::printf("  library stages in the bench process, on the same text, median of %d:\n", RUNS);
  const StageTimes stages = report_stages(text, printer.port());
  stage_line("sum of the stages", stages.all_ms);
  // The time a page call spends outside the library stages; it is negative if the stages ran
  // slower here than inside the call.
  stage_line("rest of the call (call - stages): bridge transfer, threads, replies", page.whole_ms - stages.all_ms);
  stage_line("bridge transfer as the refused call shows it (refused - JSON - base64)",
             page.refused_ms - stages.text_ms);
}

}  // namespace

void report_print_raster(testing::Program& program) {
  LoopbackPrinter printer;
  // Sends the whole printer configuration to the loopback port. A successful call answers "null",
  // and any other answer stops the report.
  const auto set = program.js(
      "return await window.__KELVARA_IPC__.invoke('printer_config_set', {config: {kind: 'network', target: '127.0.0.1:" +
      std::to_string(printer.port()) +
      "', paperMm: 80, copies: 1, cut: true, openDrawer: false, autoPrint: false, baud: null}});");
  if (set != "null") {
    std::printf("print_raster: printer_config_set answered %s\n", set.c_str());
    return;
  }
  report_size(program, printer, "2 MiB", std::size_t{2} << 20);
  // `printer` stays alive through both sizes and is shut down only when this function returns.
  report_size(program, printer, "8 MiB", std::size_t{8} << 20);
}

}  // namespace kelvara::bench
