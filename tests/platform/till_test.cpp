// The demo till in the real window: a sale rung up with the mouse, the receipt reaching the
// virtual network printer, and the cash drawer.
#include "harness.hpp"

#include "escpos_view.hpp"
#include "print/escpos/escpos.hpp"
#include "print/journal.hpp"
#include "util/codec.hpp"
#include "util/json.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace kelvara::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The virtual printer on a loopback port (a free one unless given), in a status mode, writing its
// jobs into a folder of its own.
class VirtualPrinter {
 public:
  explicit VirtualPrinter(const std::string& mode = "ready", int at_port = 0, std::vector<std::string> extra = {}) {
    start(mode, at_port, std::move(extra));
  }
  // Waits for the next job's line (the page's status questions in between are no jobs); its files
  // are in place by then.
  [[nodiscard]] bool next_job() {
    return child_.wait_line([](const std::string& line) { return !line.starts_with("status: "); }).has_value();
  }
  // The printer switched off and on again in another mode, on the same port and folder.
  void restart(const std::string& mode, std::vector<std::string> extra = {}) {
    child_ = ChildProcess();
    start(mode, port, std::move(extra));
  }
  // The cashier pushes the drawer shut.
  void close_drawer() { ::kill(child_.pid(), SIGUSR1); }
  [[nodiscard]] fs::path file(const std::string& name) const { return out_.path() / name; }
  [[nodiscard]] std::string target() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  void start(const std::string& mode, int at_port, std::vector<std::string> extra) {
    std::vector<std::string> argv = {KELVARA_BINARY_DIR "/tools/escpos-view/escpos-view", "--status", mode, "--port",
                                     std::to_string(at_port), out_.path().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = ChildProcess(std::move(argv), ChildOptions::reading_stdout());
    const auto line = child_.next_line();
    constexpr std::string_view prefix = "listening on 127.0.0.1:";
    port = line && line->starts_with(prefix) ? std::stoi(line->substr(prefix.size())) : 0;
  }
  TempDir out_;
  ChildProcess child_;
};

// A real mouse click on an element of the main window's page.
void click(Program& program, const std::string& id) {
  const auto at = parse_json(program.js("const e = document.getElementById(" + Json(id).dump() + ");"
                                        "e.scrollIntoView({block: 'center'});"
                                        "const r = e.getBoundingClientRect();"
                                        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];"));
  ASSERT_TRUE(at && at->is_array()) << id;
  const auto ids = run_command({"xdotool", "search", "--name", "^Kelvara POS$"});
  (void)run_command({"xdotool", "mousemove", "--window", ids.substr(0, ids.find('\n')),
                     std::to_string((*at)[0].get<int>()), std::to_string((*at)[1].get<int>()), "click", "1"});
}

Json printer_setting(const VirtualPrinter& printer) {
  return {{"kind", "network"}, {"target", printer.target()}, {"paperMm", 80},      {"copies", 1},
          {"cut", true},       {"openDrawer", false},        {"autoPrint", false}, {"baud", nullptr}};
}

// Stores a receipt printer for the till, as the printer sheet would.
void set_printer(Program& program, const VirtualPrinter& printer) {
  ASSERT_EQ(program.js("return await window.__KELVARA_IPC__.invoke('printer_config_set', {config: " +
                       printer_setting(printer).dump() + "});"),
            "null");
}

// Stores a printer under a role besides the receipt printer.
void set_role(Program& program, const std::string& role, const VirtualPrinter& printer) {
  const Json args = {{"printer", role}, {"config", printer_setting(printer)}};
  ASSERT_EQ(program.js("return await window.__KELVARA_IPC__.invoke('printer_role_set', " + args.dump() + ");"), "null");
}

// Rings up the first `count` products with the mouse and presses "Bayar".
void ring_up_and_pay(Program& program, std::size_t count) {
  program.main().set_focus();
  const auto skus = parse_json(program.js("return Array.from(document.querySelectorAll('.product'), b => b.id).slice(0, " +
                                          std::to_string(count) + ");"));
  ASSERT_TRUE(skus && skus->size() == count);
  for (const auto& id : *skus) click(program, id.get<std::string>());
  ASSERT_TRUE(program.wait_for_js("return document.querySelectorAll('#cart li').length === " + std::to_string(count) + ";"));
  click(program, "pay");
}

// Clicks the products of `ids` in turn (one click, one more of it) and presses "Bayar".
void ring_up_and_pay(Program& program, const std::vector<std::string>& ids) {
  program.main().set_focus();
  for (const auto& id : ids) click(program, id);
  const std::set<std::string> lines(ids.begin(), ids.end());
  ASSERT_TRUE(program.wait_for_js("return document.querySelectorAll('#cart li').length === " + std::to_string(lines.size()) + ";"));
  click(program, "pay");
}

// The paper the program prints for a picture, as the printer sees it.
escpos_view::Page printed(std::span<const std::uint8_t> png) {
  const auto stream = escpos::encode_raster(png, 80, true);
  EXPECT_TRUE(stream) << stream.error();
  return stream ? escpos_view::parse(*stream).page : escpos_view::Page{};
}

// Dot for dot, the picture the page drew (its base64 text from `js`) is what reached the printer as `job`.
void expect_printed_as_drawn(Program& program, const std::string& js, const fs::path& job) {
  const auto drawn = parse_json(program.js(js));
  ASSERT_TRUE(drawn && drawn->is_string());
  const auto png = base64_decode_strict(drawn->get<std::string>());
  ASSERT_TRUE(png);
  const escpos_view::Page expected = printed(*png);
  const escpos_view::Page received = printed(read_bytes(job));
  EXPECT_EQ(received.width, expected.width);
  ASSERT_GE(received.height, expected.height);  // and the printer's feed after it
  std::size_t differing = 0;
  for (std::uint32_t y = 0; y < expected.height; ++y)
    for (std::uint32_t x = 0; x < expected.width; ++x) differing += expected.dot(x, y) != received.dot(x, y);
  EXPECT_EQ(differing, 0u) << job;
}

const std::string PULSE_SENT = "'Perintah buka laci terkirim; printer tidak melaporkan laci.'";

TEST(Till, ASaleRungUpByClickingPrintsTheReceiptThePageDrewAndTheDrawerOpens) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  VirtualPrinter printer;
  ASSERT_NE(printer.port, 0);
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  ASSERT_TRUE(program.wait_for_js("return document.querySelectorAll('.product').length >= 3;"));
  set_printer(program, printer);
  ring_up_and_pay(program, 3);
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('status').dataset.state === 'ok';", 60s))
      << program.js("return document.getElementById('status').textContent;");
  ASSERT_TRUE(printer.next_job());
  screenshot("till-after-sale");

  // What the page drew, through the program's own darkening and dithering, is dot for dot what
  // reached the printer.
  const auto drawn = parse_json(program.js("return window.__lastReceiptPng;"));
  ASSERT_TRUE(drawn && drawn->is_string());
  const auto png = base64_decode_strict(drawn->get<std::string>());
  ASSERT_TRUE(png);
  const escpos_view::Page expected = printed(*png);
  const escpos_view::Page received = printed(read_bytes(printer.file("job-001.png")));
  ASSERT_EQ(expected.width, 576u);
  EXPECT_GT(expected.height, 200u);
  EXPECT_EQ(received.width, expected.width);
  // The printer's own picture carries the feed after the receipt; the receipt's rows come first.
  ASSERT_GE(received.height, expected.height);
  std::size_t differing = 0;
  for (std::uint32_t y = 0; y < expected.height; ++y)
    for (std::uint32_t x = 0; x < expected.width; ++x) differing += expected.dot(x, y) != received.dot(x, y);
  EXPECT_EQ(differing, 0u);
  const auto log = read_bytes(printer.file("job-001.log"));
  EXPECT_THAT(std::string(log.begin(), log.end()), ::testing::HasSubstr("GS V"));

  // "Buka laci" sends the drawer pulse and nothing else; a drawer without a sensor cannot say
  // that it opened.
  click(program, "drawer");
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('status').textContent === " + PULSE_SENT + ";", 30s))
      << program.js("return document.getElementById('status').textContent;");
  ASSERT_TRUE(printer.next_job());
  EXPECT_EQ(read_bytes(printer.file("job-002.bin")), escpos::drawer_pulse());
  const auto drawer = escpos_view::parse(read_bytes(printer.file("job-002.bin")));
  EXPECT_THAT(escpos_view::marks(drawer), ::testing::SizeIs(1));
  EXPECT_TRUE(browser.urls().empty());
}

// The drawer's sensor decides what the till says after "Buka laci": a printer that gives no status
// only took the pulse; one whose sensor reports the drawer open opened it, and a drawer left open
// past the limit shows on the badge until it is closed; a printer seen with a sensor before whose
// drawer stays closed did not open it.
TEST(Till, TheDrawersSensorSaysWhetherItOpenedAndADrawerLeftOpenShowsOnTheBadge) {
  KELVARA_REQUIRE_DISPLAY();
  VirtualPrinter printer("no-status", 0, {"--drawer-sensor"});
  ASSERT_NE(printer.port, 0);
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  ASSERT_TRUE(program.wait_for_js("return document.querySelectorAll('.product').length >= 1;"));
  set_printer(program, printer);
  ASSERT_EQ(program.js("localStorage.setItem('kasir-drawer-open-limit-ms', '2000'); return true;"), "true");
  program.main().set_focus();
  const std::string status = "document.getElementById('status')";
  const std::string badge = "document.getElementById('printer-badge')";

  click(program, "drawer");
  ASSERT_TRUE(program.wait_for_js("return " + status + ".dataset.state !== 'busy' && " + status +
                                  ".textContent === " + PULSE_SENT + ";", 30s))
      << program.js("return " + status + ".textContent;");
  ASSERT_TRUE(printer.next_job());

  printer.restart("ready", {"--drawer-sensor"});
  click(program, "drawer");
  ASSERT_TRUE(program.wait_for_js("return " + status + ".dataset.state !== 'busy' && " + status +
                                  ".textContent === 'Laci kasir dibuka.';", 30s))
      << program.js("return " + status + ".textContent;");
  ASSERT_TRUE(program.wait_for_js("return " + badge + ".dataset.drawer === 'open-long' && " + badge +
                                  ".textContent === 'Laci terbuka lebih dari 2 detik';", 30s))
      << program.js("return " + badge + ".textContent;");
  screenshot("till-drawer-left-open");
  printer.close_drawer();
  ASSERT_TRUE(program.wait_for_js("return " + badge + ".dataset.drawer === '' && " + badge +
                                  ".dataset.state === 'ready' && " + badge + ".textContent === 'Printer siap';", 30s))
      << program.js("return " + badge + ".textContent;");

  // The same printer, its drawer now unplugged from the sensor's point of view: it stays closed.
  printer.restart("ready");
  click(program, "drawer");
  ASSERT_TRUE(program.wait_for_js("return " + status + ".dataset.state === 'error' && " + status +
                                  ".textContent === 'Laci tidak terbuka; periksa kabel laci.';", 30s))
      << program.js("return " + status + ".textContent;");
}

// The virtual printer's window opens at the right edge of the screen, as tall as it, where the
// centred till leaves it in sight.
TEST(Till, TheVirtualPrintersWindowOpensAtTheRightEdgeOfTheScreen) {
  KELVARA_REQUIRE_DISPLAY();
  TempDir out;
  ChildProcess printer({KELVARA_BINARY_DIR "/tools/escpos-view/escpos-view", "--show", "--port", "0", out.path().string()},
                       ChildOptions::reading_stdout());
  ASSERT_TRUE(printer.wait_prefix("listening on "));
  std::string ids;
  for (int i = 0; i < 100 && ids.empty(); ++i) {
    ids = run_command({"xdotool", "search", "--onlyvisible", "--name", "^Printer virtual"});
    if (ids.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(ids.empty());
  const std::string shell = run_command({"xdotool", "getwindowgeometry", "--shell", ids.substr(0, ids.find('\n'))});
  auto value = [&](const std::string& key) {
    const auto at = shell.find(key + "=");
    return at == std::string::npos ? -1 : std::stoi(shell.substr(at + key.size() + 1));
  };
  const auto screen = run_command({"xdotool", "getdisplaygeometry"});
  const int screen_width = std::stoi(screen);
  EXPECT_NEAR(value("X") + value("WIDTH"), screen_width, 4) << shell;
  EXPECT_LT(value("WIDTH"), screen_width / 2) << shell;
  EXPECT_GT(value("HEIGHT"), 600) << shell;
}

// Paper runs out: the badge says so, the receipt is refused with the printer's own cause and
// nothing reaches the paper; once paper is loaded, "Cetak ulang" is offered and prints it.
TEST(Till, APrinterOutOfPaperRefusesTheReceiptAndCetakUlangIsOfferedOnceItIsReady) {
  KELVARA_REQUIRE_DISPLAY();
  VirtualPrinter printer("paper-out");
  ASSERT_NE(printer.port, 0);
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  ASSERT_TRUE(program.wait_for_js("return document.querySelectorAll('.product').length >= 2;"));
  // Set up through the printer sheet, as a cashier would.
  click(program, "printer-open");
  ASSERT_TRUE(program.wait_for_js("return !document.getElementById('printer-panel').hidden;"));
  (void)program.js("document.getElementById('printer-kind').value = 'network';"
                   "document.getElementById('printer-target').value = " + Json(printer.target()).dump() + "; return null;");
  click(program, "printer-save");
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('printer-panel').hidden &&"
                                  " document.getElementById('printer-summary').textContent.includes(" +
                                  Json(printer.target()).dump() + ");"))
      << program.js("return document.getElementById('printer-status').textContent;");
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('printer-badge').dataset.state === 'paper_out';", 30s));
  EXPECT_EQ(program.js("return document.getElementById('printer-badge').textContent;"), "\"Kertas habis\"");

  ring_up_and_pay(program, 2);
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('status').dataset.state === 'error';", 60s))
      << program.js("return document.getElementById('status').textContent;");
  const std::string refusal = program.js("return document.getElementById('status').textContent;");
  EXPECT_THAT(refusal, ::testing::HasSubstr(printer.target()));
  EXPECT_THAT(refusal, ::testing::HasSubstr("kertas habis"));
  EXPECT_THAT(refusal, ::testing::HasSubstr("Struk tidak dicetak"));
  EXPECT_EQ(program.js("return document.getElementById('print-again').disabled;"), "true");
  screenshot("till-paper-out");
  EXPECT_FALSE(fs::exists(printer.file("job-001.bin")));  // not one byte of the job was sent

  printer.restart("ready");
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('status').dataset.state === 'offer';", 30s))
      << program.js("return document.getElementById('status').textContent;");
  EXPECT_THAT(program.js("return document.getElementById('status').textContent;"), ::testing::HasSubstr("Cetak ulang"));
  EXPECT_EQ(program.js("return document.getElementById('printer-badge').dataset.state;"), "\"ready\"");
  click(program, "print-again");
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('status').dataset.state === 'ok';", 60s))
      << program.js("return document.getElementById('status').textContent;");
  ASSERT_TRUE(printer.next_job());
  EXPECT_TRUE(fs::exists(printer.file("job-001.png")));
}

// F5, as a cashier presses it (the offline page's return is the same reload); waits for the new page.
void reload(Program& program) {
  program.main().set_focus();
  (void)run_command({"xdotool", "key", "F5"});
  ASSERT_TRUE(program.wait_for_js("return performance.getEntriesByType('navigation')[0].type === 'reload' &&"
                                  " !!window.__kasir;"));
}

constexpr std::string_view RIWAYAT =
    "return Array.from(document.querySelectorAll('#log li'), li => li.textContent)"
    ".filter(t => !t.includes('Terhubung ke Kelvara POS'));";

// A receipt the printer refused is still there after a reload, with Riwayat: "Cetak ulang" prints
// it once the printer is ready, dot for dot the receipt drawn before. A full storage costs the
// till nothing but that memory.
TEST(Till, RiwayatAndTheRefusedReceiptOutliveAReloadAndCetakUlangPrintsIt) {
  KELVARA_REQUIRE_DISPLAY();
  VirtualPrinter printer("paper-out");
  ASSERT_NE(printer.port, 0);
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  ASSERT_TRUE(program.wait_for_js("return document.querySelectorAll('.product').length >= 2;"));
  set_printer(program, printer);
  ring_up_and_pay(program, 2);
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('status').dataset.state === 'error';", 60s))
      << program.js("return document.getElementById('status').textContent;");
  const std::string riwayat = program.js(std::string(RIWAYAT));
  EXPECT_THAT(riwayat, ::testing::HasSubstr("Penjualan TRX-"));
  EXPECT_THAT(riwayat, ::testing::HasSubstr("kertas habis"));
  const std::string number = program.js("return __kasir.lastSale().number;");
  const auto drawn = parse_json(program.js("return window.__lastReceiptPng;"));
  ASSERT_TRUE(drawn && drawn->is_string());

  reload(program);
  ASSERT_TRUE(program.wait_for_js("return __kasir.lastSale() !== null &&"
                                  " !document.getElementById('print-again').disabled;"));
  EXPECT_EQ(program.js(std::string(RIWAYAT)), riwayat);
  EXPECT_EQ(program.js("return __kasir.lastSale().number;"), number);
  EXPECT_EQ(program.js("return document.getElementById('preview').classList.contains('has-receipt');"), "true");

  printer.restart("ready");
  click(program, "print-again");
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('status').dataset.state === 'ok';", 60s))
      << program.js("return document.getElementById('status').textContent;");
  ASSERT_TRUE(printer.next_job());
  const auto png = base64_decode_strict(drawn->get<std::string>());
  ASSERT_TRUE(png);
  const escpos_view::Page before = printed(*png);
  const escpos_view::Page again = printed(read_bytes(printer.file("job-001.png")));
  ASSERT_EQ(again.width, before.width);
  ASSERT_GE(again.height, before.height);
  std::size_t differing = 0;
  for (std::uint32_t y = 0; y < before.height; ++y)
    for (std::uint32_t x = 0; x < before.width; ++x) differing += before.dot(x, y) != again.dot(x, y);
  EXPECT_EQ(differing, 0u);

  // The origin's storage full: the next sale is sold and printed all the same, and no older
  // receipt is left behind as the last one.
  EXPECT_EQ(program.js("const block = 'x'.repeat(64 * 1024); let n = 0;"
                       "try { for (; n < 1000; n++) localStorage.setItem('fill-' + n, block); } catch (e) {}"
                       "try { for (let i = 0; i < 1000; i++) localStorage.setItem('fill-small-' + i, 'x'.repeat(256)); } catch (e) {}"
                       "return n > 0 && n < 1000;"),
            "true");
  ring_up_and_pay(program, 1);
  ASSERT_TRUE(program.wait_for_js("return __kasir.lastSale().number !== " + number + " &&"
                                  " document.getElementById('status').dataset.state === 'ok';", 60s))
      << program.js("return document.getElementById('status').textContent;");
  ASSERT_TRUE(printer.next_job());
  EXPECT_EQ(program.js("const kept = JSON.parse(localStorage.getItem('kasir-last-sale') || 'null');"
                       "return kept === null || kept.number === __kasir.lastSale().number;"),
            "true");
  (void)program.js("Object.keys(localStorage).filter(k => k.startsWith('fill-')).forEach(k => localStorage.removeItem(k));"
                   "return null;");
}

// A receipt the program was sending when it went away, as its print journal keeps it: the record
// and the job's bytes in the journal's folder, meant for `printer`. Gone again with the object.
class CutOffReceipt {
 public:
  CutOffReceipt(const VirtualPrinter& printer, std::string sale) : label(std::move(sale)) {
    print::Journal* journal = print::program_journal();
    if (!journal) throw std::runtime_error("the program has no print journal");
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    id = std::to_string(now) + "-c0ffee00";
    const std::string text = "\x1b@Struk " + label + "\n\n\n\n\x1dV";
    bytes.assign(text.begin(), text.end());
    bytes.push_back(0);
    const Json record = {{"id", id}, {"time", now}, {"label", label}, {"kind", "receipt"},
                         {"printer", {{"kind", "network"}, {"target", printer.target()}, {"paperMm", 80}, {"copies", 1},
                                      {"cut", true}, {"openDrawer", false}, {"autoPrint", false}, {"baud", nullptr}}},
                         {"state", "unknown"}, {"message", std::string(print::Journal::CUT_OFF_MESSAGE)}, {"bytes", bytes.size()}};
    record_ = journal->folder() / (id + ".json");
    job_ = journal->folder() / (id + ".job");
    // The journal's folder is fixed on its first use in this process: an earlier test's home may be
    // gone by now.
    fs::create_directories(journal->folder());
    std::ofstream job(job_, std::ios::binary);
    job.write(reinterpret_cast<const char*>(bytes.data()), std::ssize(bytes));
    std::ofstream out(record_);
    out << record.dump();
    if (!job.flush() || !out.flush()) throw std::runtime_error("cannot write into " + journal->folder().string());
  }
  ~CutOffReceipt() {
    std::error_code ec;
    fs::remove(record_, ec);
    fs::remove(job_, ec);
  }
  CutOffReceipt(const CutOffReceipt&) = delete;
  CutOffReceipt& operator=(const CutOffReceipt&) = delete;
  std::string label, id;
  std::vector<std::uint8_t> bytes;

 private:
  fs::path record_, job_;
};

// The journal view's line of the entry `id`: [state, text, marked, offers "Cetak ulang"].
std::string journal_line(const std::string& id) {
  return "const li = document.querySelector('#journal li[data-id=\"" + id + "\"]');"
         "return li && [li.dataset.state, li.querySelector('span').textContent, li.classList.contains('doubt'),"
         " !!li.querySelector('button')];";
}

// The program's print journal shows in the till after a restart and a reload: a receipt it was
// sending when it went away is marked "mungkin belum tercetak" and "Cetak ulang" sends the same bytes
// again; a sale's receipt is there under its sale number.
TEST(Till, ThePrintJournalShowsTheLastReceiptsAndCetakUlangSendsOneThatMayNotHavePrinted) {
  KELVARA_REQUIRE_DISPLAY();
  VirtualPrinter printer;
  ASSERT_NE(printer.port, 0);
  const CutOffReceipt cut_off(printer, "TRX-20261217-0007");
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  ASSERT_TRUE(program.wait_for_js("return !!document.querySelector('#journal li[data-id=\"" + cut_off.id + "\"]');"))
      << program.js("return document.getElementById('journal').textContent;");
  ASSERT_TRUE(program.wait_for_js("return document.querySelectorAll('.product').length >= 1;"));
  set_printer(program, printer);
  ring_up_and_pay(program, 1);
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('status').dataset.state === 'ok';", 60s))
      << program.js("return document.getElementById('status').textContent;");
  ASSERT_TRUE(printer.next_job());
  const auto number = parse_json(program.js("return __kasir.lastSale().number;"));
  ASSERT_TRUE(number && number->is_string());
  const auto newest = parse_json(program.js("return (await window.__KELVARA_IPC__.invoke('print_journal'))[0];"));
  ASSERT_TRUE(newest && newest->is_object());
  EXPECT_EQ((*newest)["label"], *number);
  EXPECT_EQ((*newest)["state"], "printed");

  reload(program);
  const std::string sale = (*newest)["id"].get<std::string>();
  ASSERT_TRUE(program.wait_for_js("return !!document.querySelector('#journal li[data-id=\"" + sale + "\"]');"));
  const auto line = parse_json(program.js(journal_line(sale)));
  ASSERT_TRUE(line && line->size() == 4);
  EXPECT_EQ((*line)[0], "printed");
  EXPECT_THAT((*line)[1].get<std::string>(), ::testing::EndsWith(number->get<std::string>() + "  dicetak"));
  EXPECT_EQ((*line)[2], false);
  const auto doubt = parse_json(program.js(journal_line(cut_off.id)));
  ASSERT_TRUE(doubt && doubt->size() == 4);
  EXPECT_EQ((*doubt)[0], "unknown");
  EXPECT_THAT((*doubt)[1].get<std::string>(), ::testing::EndsWith("  Struk TRX-20261217-0007 mungkin belum tercetak"));
  EXPECT_EQ((*doubt)[2], true);
  ASSERT_EQ((*doubt)[3], true);

  click(program, "journal-resend-" + cut_off.id);
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('status').dataset.state !== 'busy' &&"
                                  " document.getElementById('status').textContent.includes('TRX-20261217-0007');", 60s))
      << program.js("return document.getElementById('status').textContent;");
  EXPECT_EQ(program.js("return document.getElementById('status').textContent;"),
            "\"Struk TRX-20261217-0007 dicetak ulang.\"");
  ASSERT_TRUE(printer.next_job());
  EXPECT_EQ(read_bytes(printer.file("job-002.bin")), cut_off.bytes);
  // Printed again, it asks nothing more of the cashier.
  ASSERT_TRUE(program.wait_for_js("const li = document.querySelector('#journal li[data-id=\"" + cut_off.id + "\"]');"
                                  "return !!li && !li.classList.contains('doubt') && !li.querySelector('button');"));
  screenshot("till-print-journal");
}

const std::string STATUS = "document.getElementById('status')";
const std::string KITCHEN_NOTE = "document.getElementById('kitchen-note')";

// A paid sale's food goes to the printer of the role "kitchen" on a ticket of its own, after the
// receipt; a kitchen printer that cannot print leaves a note and holds up neither the sale nor its
// receipt.
TEST(Till, APaidSalesFoodPrintsOnTheKitchenPrinterAndAKitchenPrinterThatFailsHoldsNothingUp) {
  KELVARA_REQUIRE_DISPLAY();
  VirtualPrinter printer;
  VirtualPrinter kitchen("ready", 0, {"--show", "--title", "Dapur"});
  ASSERT_TRUE(printer.port != 0 && kitchen.port != 0);
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  ASSERT_TRUE(program.wait_for_js("return document.querySelectorAll('.product').length >= 10;"));
  set_printer(program, printer);
  set_role(program, "kitchen", kitchen);

  ring_up_and_pay(program, {"product-nasi-goreng", "product-nasi-goreng", "product-kopi-susu", "product-donat"});
  ASSERT_TRUE(program.wait_for_js("return " + KITCHEN_NOTE + ".className === 'ok';", 60s))
      << program.js("return [" + STATUS + ".textContent, " + KITCHEN_NOTE + ".title];");
  const auto number = parse_json(program.js("return __kasir.lastSale().number;"));
  ASSERT_TRUE(number && number->is_string());
  EXPECT_EQ(program.js("return " + STATUS + ".textContent;"), Json("Struk " + number->get<std::string>() + " dicetak.").dump());
  EXPECT_EQ(program.js("return " + KITCHEN_NOTE + ".textContent;"),
            Json("Tiket dapur " + number->get<std::string>() + " dicetak.").dump());
  EXPECT_EQ(program.js("return __kasir.lastSale().food.map(f => [f.name, f.qty]);"),
            R"([["Nasi Goreng",2],["Donat Gula",1]])");
  ASSERT_TRUE(printer.next_job());
  ASSERT_TRUE(kitchen.next_job());
  expect_printed_as_drawn(program, "return window.__lastKitchenPng;", kitchen.file("job-001.png"));
  // The receipt went first.
  EXPECT_EQ(program.js("return (await window.__KELVARA_IPC__.invoke('print_journal')).slice(0, 2).map(e => e.label);"),
            Json::array({"Dapur " + number->get<std::string>(), number->get<std::string>()}).dump());
  (void)run_command({"xdotool", "search", "--name", "^Dapur", "windowactivate", "--sync"});
  screenshot("kitchen-ticket");

  kitchen.restart("paper-out");
  ring_up_and_pay(program, {"product-mie-goreng"});
  ASSERT_TRUE(program.wait_for_js("return " + KITCHEN_NOTE + ".className === 'error';", 60s))
      << program.js("return [" + STATUS + ".textContent, " + KITCHEN_NOTE + ".textContent];");
  const auto second = parse_json(program.js("return __kasir.lastSale().number;"));
  ASSERT_TRUE(second && second->is_string() && *second != *number);
  EXPECT_EQ(program.js("return [" + STATUS + ".dataset.state, " + STATUS + ".textContent];"),
            Json::array({"ok", "Struk " + second->get<std::string>() + " dicetak."}).dump());
  EXPECT_EQ(program.js("return " + KITCHEN_NOTE + ".textContent;"),
            Json("Tiket dapur " + second->get<std::string>() + " tidak tercetak; periksa printer dapur.").dump());
  EXPECT_THAT(program.js("return " + KITCHEN_NOTE + ".title;"), ::testing::HasSubstr("kertas habis"));
  ASSERT_TRUE(printer.next_job());
  EXPECT_TRUE(fs::exists(printer.file("job-002.png")));
  EXPECT_EQ(program.js("return document.getElementById('pay').disabled;"), "true");  // the cart is empty again
}

// With a backup chosen in the printer sheet, a receipt its printer refuses for want of paper comes
// out of the backup, and the till says so as a success; the sheet prints a test page on a role.
TEST(Till, AReceiptItsPrinterRefusesComesOutOfTheBackupChosenInThePrinterSheet) {
  KELVARA_REQUIRE_DISPLAY();
  VirtualPrinter printer("paper-out");
  VirtualPrinter spare;
  ASSERT_TRUE(printer.port != 0 && spare.port != 0);
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  ASSERT_TRUE(program.wait_for_js("return document.querySelectorAll('.product').length >= 1;"));
  set_printer(program, printer);
  set_role(program, "spare", spare);

  click(program, "printer-open");
  ASSERT_TRUE(program.wait_for_js("return !!document.querySelector('#printer-backup option[value=\"spare\"]') &&"
                                  " !!document.getElementById('role-test-spare');"));
  click(program, "role-test-spare");
  ASSERT_TRUE(program.wait_for_js("const box = document.getElementById('printer-status');"
                                  "return box.className === 'error' || box.textContent.startsWith('Halaman tes');", 60s));
  EXPECT_EQ(program.js("return document.getElementById('printer-status').textContent;"),
            "\"Halaman tes dicetak di printer spare.\"");
  ASSERT_TRUE(spare.next_job());
  (void)program.js("document.getElementById('printer-backup').value = 'spare'; return null;");
  click(program, "role-add");
  ASSERT_TRUE(program.wait_for_js("return !document.getElementById('role-form').hidden;"));
  screenshot("printer-sheet-roles");
  click(program, "printer-save");
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('printer-panel').hidden;"))
      << program.js("return document.getElementById('printer-status').textContent;");
  EXPECT_EQ(program.js("return (await window.__KELVARA_IPC__.invoke('printer_roles'))[0].backup;"), "\"spare\"");
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('printer-badge').dataset.state === 'paper_out';", 30s));

  ring_up_and_pay(program, 2);
  ASSERT_TRUE(program.wait_for_js("return " + STATUS + ".dataset.state !== 'busy' && " + STATUS + ".textContent !== '' &&"
                                  " !" + STATUS + ".textContent.startsWith('Setelan');", 60s));
  EXPECT_EQ(program.js("return [" + STATUS + ".dataset.state, " + STATUS + ".textContent];"),
            R"(["ok","Struk dicetak di printer cadangan (spare)."])");
  ASSERT_TRUE(spare.next_job());
  EXPECT_TRUE(fs::exists(spare.file("job-002.png")));
  EXPECT_FALSE(fs::exists(printer.file("job-001.bin")));
  // Shown once the page has drawn it, with the print journal's line of it.
  ASSERT_TRUE(program.wait_for_js("return !!document.querySelector('#journal li[data-state=\"printed\"]') &&"
                                  " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));"));
  screenshot("receipt-on-backup");
}

// The update URL for the life of the object.
class UpdateUrl {
 public:
  explicit UpdateUrl(const std::string& url) { setenv("KELVARA_POS_UPDATE_URL", url.c_str(), 1); }
  ~UpdateUrl() { unsetenv("KELVARA_POS_UPDATE_URL"); }
  UpdateUrl(const UpdateUrl&) = delete;
  UpdateUrl& operator=(const UpdateUrl&) = delete;
};

// The header's boxes: its height, the till's top, and whether every shown piece of it sits in
// one row inside the window, none over another.
constexpr std::string_view HEADER_LAYOUT =
    "const header = document.querySelector('header').getBoundingClientRect();"
    "const shown = Array.from(document.querySelectorAll('header > :not(.mount), header .mount > *'))"
    "  .map(e => e.getBoundingClientRect()).filter(r => r.width > 0 && r.height > 0).sort((a, b) => a.left - b.left);"
    "const oneRow = Math.max(...shown.map(r => r.top)) < Math.min(...shown.map(r => r.bottom)) &&"
    "  shown.every((r, i) => r.right <= (i + 1 < shown.length ? shown[i + 1].left : innerWidth) + 0.5);"
    "return [Math.round(header.height), Math.round(document.querySelector('main').getBoundingClientRect().top), oneRow];";

// Long texts in the header (a sign-in under way, an update check that failed, a printer that
// stopped answering) leave it one row high: they are cut short, whole in their tooltips. The
// badge says what the refusal says.
TEST(Till, TheHeaderStaysOneRowWithLongTextsAndTheBadgeSaysWhatTheRefusalSays) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;  // the sign-in's login page goes here, not to a real browser
  UpdateUrl unreachable("https://127.0.0.1:1/pos-desktop/latest.json");
  VirtualPrinter printer;
  ASSERT_NE(printer.port, 0);
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  ASSERT_TRUE(program.wait_for_js("return document.querySelectorAll('.product').length >= 1 &&"
                                  " !!document.getElementById('update-check') && !!document.getElementById('signin-start');"));
  const std::string layout = program.js(std::string(HEADER_LAYOUT));
  ASSERT_THAT(layout, ::testing::EndsWith(",true]"));

  set_printer(program, printer);
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('printer-badge').dataset.state === 'ready';", 30s));
  // Switched off and on as a printer that takes bytes and answers nothing.
  printer.restart("swallow");
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('printer-badge').dataset.state === 'offline';", 30s));
  // One at a time: each text moves the buttons to its left.
  click(program, "signin-start");
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('panel-signin').dataset.state === 'waiting';"));
  click(program, "update-check");
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('update-status').classList.contains('error');", 30s));
  screenshot("till-header-long-texts");

  EXPECT_EQ(program.js(std::string(HEADER_LAYOUT)), layout);
  EXPECT_EQ(program.js("return ['signin-status', 'update-status', 'printer-badge', 'printer-summary']"
                       ".map(id => document.getElementById(id)).filter(e => e.textContent && e.title !== e.textContent)"
                       ".map(e => e.id);"),
            "[]");
  // Cut short indeed (the test would prove nothing otherwise).
  EXPECT_EQ(program.js("const e = document.getElementById('update-status'); return e.scrollWidth > e.clientWidth;"), "true");
  // A sentence for the cashier, not the status object.
  const auto update = parse_json(program.js("const e = document.getElementById('update-status');"
                                            "return [e.textContent, e.children.length];"));
  ASSERT_TRUE(update && update->size() == 2);
  const std::string update_text = (*update)[0].get<std::string>();
  EXPECT_THAT(update_text, ::testing::StartsWith("Pembaruan gagal: "));
  EXPECT_THAT(update_text, ::testing::Not(::testing::AnyOf(::testing::HasSubstr("{"), ::testing::HasSubstr("\"status\""))));
  EXPECT_EQ((*update)[1], 0);

  const auto badge = parse_json(program.js("return document.getElementById('printer-badge').textContent;"));
  ASSERT_TRUE(badge && badge->is_string());
  std::string words = badge->get<std::string>();
  EXPECT_EQ(words, "Printer tidak menjawab pertanyaan status");
  ring_up_and_pay(program, 1);
  ASSERT_TRUE(program.wait_for_js("return document.getElementById('status').dataset.state === 'error';", 60s))
      << program.js("return document.getElementById('status').textContent;");
  words[0] = 'p';  // within the refusal's sentence
  EXPECT_THAT(program.js("return document.getElementById('status').textContent;"), ::testing::HasSubstr(words));
}

// The command console's example device secret is one the program takes.
TEST(Till, TheConsolesExampleDeviceSecretIsAccepted) {
  KELVARA_REQUIRE_DISPLAY();
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  program.main().load(demo.prod() + "/kasir/alat");
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir/alat"));
  ASSERT_TRUE(program.wait_for_js("return !!document.getElementById('call-pin_save');"));
  click(program, "call-pin_save");
  ASSERT_TRUE(program.wait_for_js("return Array.from(document.querySelectorAll('#log li'), li => li.textContent)"
                                  ".some(t => t.startsWith('pin_save'));"));
  EXPECT_EQ(program.js("return document.querySelector('#log li').textContent;"), "\"pin_save → null\"");
  click(program, "call-pin_forget");
  ASSERT_TRUE(program.wait_for_js("return document.querySelector('#log li').textContent.startsWith('pin_forget');"));
}

}  // namespace
}  // namespace kelvara::testing
