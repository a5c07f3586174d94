// What printers say about themselves: the DLE EOT replies, and printing, the drawer and
// printer_status against the real escpos-view over TCP and over a pseudo-terminal.
#include "print/printer_status.hpp"

#include "print/commands.hpp"
#include "print/escpos/escpos.hpp"
#include "print_test_support.hpp"
#include "view_printer.hpp"
#include "platform/process.hpp"
#include "support/child_process.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace kelvara::print {
namespace {

using testing::ViewPrinter;

using Support = StatusMemory::Support;
using Bytes = std::vector<std::uint8_t>;

TEST(StatusReplies, DecodeByTheFixedBitsAndTheCauseFirst) {
  struct Case {
    Bytes replies;
    std::optional<PrinterState> state;  // none: counts as no status
    DrawerState drawer = DrawerState::Closed;
  };
  const Case cases[] = {
      {{0x12, 0x12, 0x12, 0x12}, PrinterState::Ready},
      {{0x16, 0x12, 0x12, 0x12}, PrinterState::Ready, DrawerState::Open},
      {{0x12, 0x12, 0x12, 0x1E}, PrinterState::PaperNearEnd},
      {{0x1A, 0x32, 0x12, 0x72}, PrinterState::PaperOut},
      {{0x12, 0x12, 0x12, 0x72}, PrinterState::PaperOut},
      {{0x1A, 0x36, 0x12, 0x72}, PrinterState::CoverOpen},  // both: the cover first
      {{0x1A, 0x12, 0x12, 0x12}, PrinterState::Offline},
      {{0x1A, 0x52, 0x1A, 0x12}, PrinterState::Error},      // cutter
      {{0x12, 0x12, 0x52, 0x1E}, PrinterState::Error},      // too hot, before near end
      // Wrong fixed bits in any one reply, or a reply short: no status at all.
      {{0x13, 0x12, 0x12, 0x12}, std::nullopt},
      {{0x12, 0x02, 0x12, 0x12}, std::nullopt},
      {{0x12, 0x12, 0x10, 0x12}, std::nullopt},
      {{0x12, 0x12, 0x12, 0x92}, std::nullopt},
      {{0x12, 0x12, 0x12}, std::nullopt},
      {{}, std::nullopt},
      {{'O', 'K', '\r', '\n'}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.replies));
    const auto status = decode_status(c.replies);
    ASSERT_EQ(status.has_value(), c.state.has_value());
    if (!status) continue;
    EXPECT_EQ(status->state, *c.state);
    EXPECT_EQ(status->drawer, c.drawer);
    EXPECT_FALSE(status->detail.empty());
  }
}

// A printer set for automatic status back puts its own four-byte blocks into the stream whenever
// its state changes, also between the replies; they are passed over, anything else garbles.
TEST(StatusReplies, StatusBackBlocksArePassedOverWherever) {
  struct Case {
    Bytes stream;
    std::size_t found, wanted;
    bool garbled = false;
  };
  const Case cases[] = {
      {{}, 0, 4},
      {{0x12, 0x12}, 2, 2},
      {{0x18, 0x00, 0x0F, 0x00, 0x1A, 0x32, 0x12, 0x72}, 4, 0},
      {{0x12, 0x10, 0x00, 0x00, 0x00, 0x12, 0x12, 0x12, 0x37}, 4, 0},  // after the answer: not looked at
      {{0x10, 0x00}, 0, 6},
      {{0x12, 0x37, 0x22}, 1, 3, true},  // a process ID reply where the answer should be
      {{'O', 'K'}, 0, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.stream));
    const ReplyScan scan = scan_status_replies(c.stream);
    EXPECT_EQ(scan.garbled, c.garbled);
    if (c.garbled) continue;
    EXPECT_EQ(scan.found, c.found);
    EXPECT_EQ(scan.wanted, c.wanted);
  }
  EXPECT_EQ(decode_status(scan_status_replies(Bytes{0x18, 0x00, 0x0F, 0x00, 0x1A, 0x32, 0x12, 0x72}).replies)->state,
            PrinterState::PaperOut);
}

TEST(AfterTheJob, TheWaitGrowsWithTheRowsAndTheSerialLine) {
  // 3000 rows (375 mm at 50 mm/s: 7.5 s) and a 4-line feed (136 rows: 0.34 s), then the margin.
  const auto job = escpos::build_print_job(*escpos::encode_raster(testing::make_png(384, 3000), 58, false), 1, false);
  EXPECT_EQ(printed_rows(job), 3000u + 4 * FEED_LINE_ROWS);
  EXPECT_EQ(after_job_wait(job, std::nullopt), std::chrono::milliseconds(7840) + AFTER_JOB_MARGIN);
  // At 9600 baud a byte of 10 bits takes about a millisecond.
  const auto line = after_job_wait(job, 9600) - after_job_wait(job, std::nullopt);
  EXPECT_NEAR(static_cast<double>(line.count()), static_cast<double>(job.size()) * 10 * 1000 / 9600, 1.0);
  // The drawer pulse prints nothing: the margin alone.
  EXPECT_EQ(after_job_wait(Bytes{0x1B, 0x40, 0x1B, 0x70, 0x00, 0x19, 0xFA}, std::nullopt), AFTER_JOB_MARGIN);
}

TEST(AfterTheJob, TheProcessIdReplyIsFoundWhateverCameBefore) {
  const ProcessId id = {'a', 'B', '0', '~'};
  const auto request = process_id_request(id);
  EXPECT_EQ(Bytes(request.begin(), request.end()),
            (Bytes{0x1D, 0x28, 0x48, 0x06, 0x00, 0x30, 0x30, 'a', 'B', '0', '~'}));
  const Bytes reply = {0x37, 0x22, 'a', 'B', '0', '~', 0x00};
  struct Case {
    Bytes stream;
    std::optional<std::size_t> end;
  };
  const Case cases[] = {
      {reply, 7},
      {Bytes{0x12, 0x14, 0x37, 0x22, 'a', 'B', '0', '~', 0x00}, 9},             // an automatic status first
      {Bytes{0x37, 0x22, 'a', 'B', '0', '}', 0x00, 0x37, 0x22, 'a', 'B', '0', '~', 0x00}, 14},  // an older job's
      {Bytes{0x37, 0x22, 'a', 'B', '0', '~'}, std::nullopt},                   // not all there yet
      {Bytes{0x37, 0x22, 'a', 'B', '0', '}', 0x00}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_process_id_reply(c.stream, id), c.end) << ::testing::PrintToString(c.stream);
  for (int i = 0; i < 200; ++i) {
    const ProcessId fresh = fresh_process_id();
    for (const std::uint8_t d : fresh) EXPECT_TRUE(d >= 0x20 && d <= 0x7E);
    EXPECT_NE(fresh, fresh_process_id());
  }
}

const Bytes kMarker = {0x1B, 0x40, 0x1B, 0x70, 0x00, 0x19, 0xFA};

// Sends the marker job with no status query: the printer's next job line is it when nothing came before.
void expect_nothing_arrived(ViewPrinter& printer) {
  ASSERT_TRUE(send_to_printer(printer.config().kind, printer.config().target, std::nullopt, kMarker));
  EXPECT_TRUE(printer.next_report().starts_with("job-001: 7 bytes")) << "a refused job reached the printer";
}

TEST(PrinterStatusAgainstEscposView, PrintDrawerAndStatusInEveryState) {
  struct Case {
    const char* mode;
    const char* state;
    const char* cause;  // empty: the job goes through
    const char* remedy;
  };
  const Case cases[] = {
      {"ready", "ready", "", ""},
      {"paper-near-end", "paper_near_end", "", ""},
      {"paper-out", "paper_out", "kertas habis", "isi kertas"},
      {"cover-open", "cover_open", "penutup printer terbuka", "tutup penutupnya"},
      {"offline", "offline", "printer sedang offline", "periksa printer"},
      {"no-status", "unknown", "", ""},
  };
  const auto job = escpos::build_print_job(*escpos::encode_raster(testing::make_png(240, 90), 58, true), 1, false);
  for (const bool serial : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.mode) + (serial ? " over a pseudo-terminal" : " over TCP"));
      ViewPrinter printer(c.mode, serial);
      ASSERT_TRUE(printer.ok());
      StatusMemory memory;
      const auto status = query_printer_status(printer.config(), memory);
      EXPECT_EQ(printer_state_name(status.state), c.state) << status.detail;
      EXPECT_EQ(status.drawer, std::string_view(c.state) == "unknown" ? DrawerState::Unknown : DrawerState::Closed);
      EXPECT_TRUE(printer.next_report().starts_with("status: 4 requests"));

      const bool goes_through = *c.cause == '\0';
      const auto printed = deliver_checked(printer.config(), job, JobKind::Receipt, memory);
      EXPECT_TRUE(printer.next_report().starts_with(goes_through ? "job-001: " : "status: 4 requests"));
      const auto drawer = deliver_checked(printer.config(), escpos::drawer_pulse(), JobKind::Drawer, memory);
      EXPECT_TRUE(printer.next_report().starts_with(goes_through ? "job-002: " : "status: 4 requests"));
      if (goes_through) {
        EXPECT_TRUE(printed) << printed.error();
        EXPECT_TRUE(drawer) << drawer.error();
        continue;
      }
      const std::string head = "Printer " + printer.name() + ": " + c.cause + ". ";
      const std::string tail = std::string("; ") + c.remedy + " lalu coba lagi.";
      EXPECT_EQ(printed, std::unexpected(head + "Struk tidak dicetak" + tail));
      EXPECT_EQ(drawer, std::unexpected(head + "Laci tidak dibuka" + tail));
      expect_nothing_arrived(printer);
    }
  }
}

TEST(PrinterStatusAgainstEscposView, APrinterWithoutStatusIsAskedOnItsFirstJobOnly) {
  for (const bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "pseudo-terminal" : "TCP");
    ViewPrinter printer("no-status", serial);
    ASSERT_TRUE(printer.ok());
    StatusMemory memory;
    ASSERT_TRUE(deliver_checked(printer.config(), kMarker, JobKind::Drawer, memory));
    EXPECT_EQ(memory.support(printer.config()), Support::Silent);
    EXPECT_TRUE(printer.next_report().starts_with("job-001: "));
    ASSERT_TRUE(deliver_checked(printer.config(), kMarker, JobKind::Drawer, memory));
    EXPECT_TRUE(printer.next_report().starts_with("job-002: "));
    Bytes first(STATUS_QUERY.begin(), STATUS_QUERY.end());
    first.insert(first.end(), kMarker.begin(), kMarker.end());
    EXPECT_EQ(printer.job_bytes(1), first);    // the one query, then the job
    EXPECT_EQ(printer.job_bytes(2), kMarker);  // exactly as without any status
    EXPECT_EQ(query_printer_status(printer.config(), memory).detail, "Printer ini tidak memberi status");
  }
}

// A printer silent on its first job is believed for a minute: its next receipts go unasked. After
// the minute a receipt asks again, and the badge asks every time; a printer that was off, or that
// gained paper trouble since, is then refused like any other.
TEST(PrinterStatusAgainstEscposView, SilenceIsBelievedForAMinuteOnly) {
  struct Case {
    std::chrono::seconds later;  // after the silence, when the printer now out of paper is used
    bool badge;                  // asked by the badge rather than sent a receipt
    bool asked;
  };
  const Case cases[] = {
      {std::chrono::seconds(59), false, false},
      {std::chrono::seconds(61), false, true},
      {std::chrono::seconds(5), true, true},
  };
  const Bytes receipt = escpos::build_print_job(*escpos::encode_raster(testing::make_png(40, 10), 58, true), 1, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.later.count() << " s later" << (c.badge ? ", the badge" : ""));
    StatusMemory::Clock::time_point now{std::chrono::hours(1)};
    StatusMemory memory([&] { return now; });
    std::string port;
    PrinterConfig config;
    {
      ViewPrinter silent("no-status", false);
      ASSERT_TRUE(silent.ok());
      port = silent.port();
      config = silent.config();
      ASSERT_TRUE(deliver_checked(config, kMarker, JobKind::Drawer, memory));
      EXPECT_TRUE(silent.next_report().starts_with("job-001: "));
      now += std::chrono::seconds(30);
      ASSERT_TRUE(deliver_checked(config, kMarker, JobKind::Drawer, memory));
      EXPECT_TRUE(silent.next_report().starts_with("job-002: "));
      EXPECT_EQ(silent.job_bytes(2), kMarker);  // not asked within the minute
    }
    now = now - std::chrono::seconds(30) + c.later;
    ViewPrinter empty("paper-out", false, {"--port", port});
    ASSERT_TRUE(empty.ok());
    if (c.badge) {
      EXPECT_EQ(query_printer_status(config, memory).state, PrinterState::PaperOut);
      EXPECT_TRUE(empty.next_report().starts_with("status: 4 requests"));
      continue;
    }
    const auto sent = deliver_checked(config, receipt, JobKind::Receipt, memory);
    if (c.asked) {
      EXPECT_EQ(sent, std::unexpected("Printer " + config.target +
                                      ": kertas habis. Struk tidak dicetak; isi kertas lalu coba lagi."));
      EXPECT_TRUE(empty.next_report().starts_with("status: 4 requests"));
    } else {
      // Within the minute the silence still holds: the receipt goes out unasked, as before.
      EXPECT_TRUE(sent);
      EXPECT_TRUE(empty.next_report().starts_with("job-001: "));
      EXPECT_EQ(empty.job_bytes(1), receipt);
    }
  }
}

TEST(PrinterStatusAgainstEscposView, APrinterThatFallsSilentIsNotSentTheJob) {
  for (const bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "pseudo-terminal" : "TCP");
    ViewPrinter printer("swallow", serial);
    ASSERT_TRUE(printer.ok());
    StatusMemory memory;
    memory.remember(printer.config(), Support::Answers);  // it answered on an earlier job
    EXPECT_EQ(deliver_checked(printer.config(), kMarker, JobKind::Receipt, memory),
              std::unexpected("Printer " + printer.name() +
                              ": printer tidak menjawab pertanyaan status. Struk tidak dicetak; periksa apakah "
                              "printer menyala lalu coba lagi."));
    EXPECT_TRUE(printer.next_report().starts_with("status: 4 requests"));
    const auto status = query_printer_status(printer.config(), memory);
    EXPECT_EQ(status.state, PrinterState::Offline);
    EXPECT_TRUE(printer.next_report().starts_with("status: 4 requests"));
    expect_nothing_arrived(printer);
  }
}

// A receipt picture 384 dots wide whose packed rows hold the real-time commands a printer acts on
// anywhere (DLE EOT 1, DLE ENQ 2, DLE DC4 1, 2 and 8), some across two rows.
Bytes picture_with_realtime_commands(std::uint32_t rows) {
  const Bytes commands[] = {{0x10, 0x04, 0x01}, {0x10, 0x05, 0x02}, {0x10, 0x14, 0x01}, {0x10, 0x14, 0x02},
                            {0x10, 0x14, 0x08}};
  std::vector<Bytes> packed(rows, Bytes(48, 0));
  for (std::uint32_t y = 0; y < rows; ++y) {
    const Bytes& c = commands[y % 5];
    if (y % 3 == 2 && y + 1 < rows) {  // across the end of the row
      packed[y][47] = c[0];
      packed[y + 1][0] = c[1];
      packed[y + 1][1] = c[2];
    } else {
      std::copy(c.begin(), c.end(), packed[y].begin() + 4 + (y * 7) % 40);
    }
  }
  escpos::test_png::PngSpec spec;
  spec.width = 384;
  spec.height = rows;
  spec.rows.assign(std::size_t{384} * rows * 4, 255);
  for (std::uint32_t y = 0; y < rows; ++y)
    for (std::uint32_t x = 0; x < 384; ++x)
      if (packed[y][x / 8] & (0x80 >> (x % 8))) {
        std::uint8_t* p = &spec.rows[(std::size_t{y} * 384 + x) * 4];
        p[0] = p[1] = p[2] = 0;
      }
  return escpos::test_png::make_png(spec);
}

// Receipts to a printer that prints at its own speed through a receive buffer: whatever the speed,
// the buffer, the length, paper running out mid-job, the power switched off mid-job, picture bytes
// that read as real-time commands or status back blocks in the stream, with and without process
// IDs, a receipt told printed has printed, one told "mungkin tidak tercetak" has not, and none is
// sent twice. The rows run side by side, each its own printer.
TEST(PrinterStatusAgainstEscposView, ReceiptsAreToldPrintedExactlyWhenTheyPrinted) {
  struct Case {
    int speed;             // mm/s
    std::uint32_t rows;    // of the picture
    int paper_mm;          // 0: enough paper
    bool realtime;         // a picture holding real-time commands, to a printer that acts on them in data
    bool process_id;
    bool serial = false;
    int buffer_kib = 4;
    bool off = false;          // switched off after 20 mm
    bool status_back = false;  // automatic status back on from the start
  };
  const Case cases[] = {
      {50, 300, 0, false, false},   {50, 300, 0, false, true},    {150, 300, 0, false, false},
      {300, 300, 0, false, true},   {150, 3000, 0, false, false}, {150, 3000, 0, false, true},
      {300, 3000, 0, false, false}, {300, 3000, 0, false, true},  {50, 3000, 0, false, true},
      {150, 3000, 100, false, false}, {150, 3000, 100, false, true}, {300, 300, 20, false, true},
      {150, 300, 0, true, false},   {150, 300, 0, true, true},    {300, 3000, 200, true, true},
      {150, 3000, 0, false, true, true}, {150, 3000, 100, false, true, true}, {150, 300, 0, true, false, true},
      {150, 3000, 0, false, false, false, 64}, {300, 3000, 0, false, true, false, 64},
      {50, 3000, 0, false, false, false, 64},  {150, 3000, 100, false, false, false, 64},
      {150, 3000, 0, false, false, false, 4, true}, {150, 3000, 0, false, true, false, 64, true},
      {150, 300, 0, false, true, true, 4, true}, {150, 300, 0, false, false, true, 4, true},
      {150, 300, 0, false, false, false, 4, false, true}, {150, 3000, 100, false, false, false, 4, false, true},
      {150, 3000, 100, false, true, false, 4, false, true}, {150, 300, 0, true, true, false, 4, false, true},
  };
  std::vector<std::thread> rows;
  for (const auto& c : cases) {
    rows.emplace_back([c] {
      const std::string what = ::testing::PrintToString(std::vector<int>{c.speed, static_cast<int>(c.rows), c.paper_mm,
                                                                          c.realtime, c.process_id, c.serial,
                                                                          c.buffer_kib, c.off, c.status_back});
      SCOPED_TRACE("speed, rows, paper, real-time in data, process id, serial, buffer KiB, off, status back: " + what);
      const Bytes png = c.realtime ? picture_with_realtime_commands(c.rows) : testing::make_png(384, c.rows);
      const auto job = escpos::build_print_job(*escpos::encode_raster(png, 58, true), 1, false);
      std::vector<std::string> extra{"--speed", std::to_string(c.speed)};
      if (c.paper_mm > 0) extra.insert(extra.end(), {"--paper-out-after", std::to_string(c.paper_mm)});
      if (c.realtime) extra.emplace_back("--realtime-in-raster");
      if (c.process_id) extra.emplace_back("--process-id");
      extra.insert(extra.end(), {"--buffer", std::to_string(c.buffer_kib * 1024)});
      if (c.off) extra.insert(extra.end(), {"--off-after", "20"});
      // The serial line at a common printer speed, read at that pace.
      if (c.serial) extra.insert(extra.end(), {"--baud", "115200"});
      if (c.status_back) extra.emplace_back("--status-back");
      ViewPrinter printer("ready", c.serial, extra);
      ASSERT_TRUE(printer.ok());
      StatusMemory memory;
      PrinterConfig config = printer.config();
      if (c.serial) config.baud = 115200;
      const auto told = deliver_checked(config, job, JobKind::Receipt, memory);
      const std::string line = printer.next_report();
      ASSERT_TRUE(line.starts_with("job-001: ")) << line;
      const bool printed = line.find("tidak dicetak") == std::string::npos && line.find("paper ran out") == std::string::npos;
      EXPECT_EQ(printed, c.paper_mm == 0 && !c.off) << line;
      EXPECT_EQ(line.find("real-time commands in the data"), std::string::npos) << line;
      EXPECT_EQ(told.has_value(), printed) << (told ? std::string("told printed") : told.error()) << "; " << line;
      if (!told) {
        EXPECT_NE(told.error().find("Struk mungkin tidak tercetak"), std::string::npos) << told.error();
      }
      const Bytes arrived = printer.job_bytes(1);
      if (c.off && !c.serial) {
        // The power went while the receipt was on its way: what arrived is the start of it.
        EXPECT_TRUE(arrived.size() < job.size() && std::equal(arrived.begin(), arrived.end(), job.begin()));
      } else {
        EXPECT_EQ(arrived, job) << "the receipt, once, and nothing else";
      }
      if (!c.off) {
        EXPECT_EQ(memory.process_id(config), c.process_id ? Support::Answers : Support::Silent);
      }
    });
  }
  for (auto& row : rows) row.join();
}

// Switched off in the middle of a receipt, the printer refuses connections until it is switched
// on, and is then silent while it starts: each receipt on the way is told not printed and nothing
// of it comes out, and once the printer is up the next one prints.
TEST(PrinterStatusOverTcp, SwitchedOffMidJobAndOnAgain) {
  ViewPrinter printer("ready", false, {"--speed", "150", "--off-after", "20", "--starting", "3"});
  ASSERT_TRUE(printer.ok());
  StatusMemory memory;
  const auto receipt = escpos::build_print_job(*escpos::encode_raster(testing::make_png(384, 1000), 58, true), 1, false);
  const auto cut = deliver_checked(printer.config(), receipt, JobKind::Receipt, memory);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().find("Struk mungkin tidak tercetak"), std::string::npos) << cut.error();
  EXPECT_NE(printer.next_report().find("tidak dicetak lengkap"), std::string::npos);

  const auto while_off = deliver_checked(printer.config(), kMarker, JobKind::Receipt, memory);
  ASSERT_FALSE(while_off);
  EXPECT_NE(while_off.error().find("Struk tidak dicetak"), std::string::npos) << while_off.error();

  printer.signal(SIGUSR2);
  // On again once the port takes connections; the printer is still starting then.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!PrinterLink::open(PrinterKind::Network, printer.name(), std::nullopt) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto starting = deliver_checked(printer.config(), kMarker, JobKind::Receipt, memory);
  ASSERT_FALSE(starting);
  EXPECT_NE(starting.error().find("tidak menjawab pertanyaan status. Struk tidak dicetak"), std::string::npos)
      << starting.error();
  EXPECT_TRUE(printer.next_report().starts_with("status: 4 requests, unpowered"));

  while (query_printer_status(printer.config(), memory).state != PrinterState::Ready &&
         std::chrono::steady_clock::now() < until + std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto up = deliver_checked(printer.config(), receipt, JobKind::Receipt, memory);
  EXPECT_TRUE(up) << (up ? "" : up.error());
  std::string line = printer.next_report();
  while (line.starts_with("status: ")) line = printer.next_report();
  EXPECT_TRUE(line.starts_with("job-002: ")) << line;
  EXPECT_EQ(line.find("tidak dicetak"), std::string::npos) << line;
}

TEST(PrinterStatusOverTcp, APrinterSwitchedOffReadsTheSameInTheRefusalAndTheBadge) {
  testing::ClosedPort closed;
  const std::string name = "127.0.0.1:" + std::to_string(closed.port());
  PrinterConfig config;
  config.kind = PrinterKind::Network;
  config.target = name;
  StatusMemory memory;
  const std::string advice = "periksa apakah printer menyala dan nomor port-nya benar lalu coba lagi.";
  EXPECT_EQ(deliver_checked(config, kMarker, JobKind::Receipt, memory),
            std::unexpected("printer " + name + " tidak menjawab: sambungan ditolak. Struk tidak dicetak; " + advice));
  EXPECT_EQ(deliver_checked(config, kMarker, JobKind::Drawer, memory),
            std::unexpected("printer " + name + " tidak menjawab: sambungan ditolak. Laci tidak dibuka; " + advice));
  EXPECT_EQ(query_printer_status(config, memory),
            (PrinterStatus{PrinterState::Offline, DrawerState::Unknown, "Printer tidak menjawab: sambungan ditolak"}));
}

// A peer on loopback that answers every status query with `replies` and keeps what it was sent.
TEST(PrinterStatusOverTcp, RepliesWithWrongFixedBitsCountAsNone) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sin), len), 0);
  ASSERT_EQ(::listen(listener, 2), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
  Bytes received;
  std::thread peer([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    std::uint8_t buffer[4096];
    for (ssize_t n; (n = ::read(conn, buffer, sizeof buffer)) > 0;) {
      if (received.empty()) (void)!::write(conn, "\x12\x12\x12\x93", 4);  // bit 7 set in the last
      received.insert(received.end(), buffer, buffer + n);
    }
    ::close(conn);
  });
  PrinterConfig config;
  config.kind = PrinterKind::Network;
  config.target = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  config.paper_mm = 58;
  StatusMemory memory;
  EXPECT_TRUE(deliver_checked(config, kMarker, JobKind::Drawer, memory));
  peer.join();
  ::close(listener);
  EXPECT_EQ(memory.support(config), Support::Silent);
  Bytes expected(STATUS_QUERY.begin(), STATUS_QUERY.end());
  expected.insert(expected.end(), kMarker.begin(), kMarker.end());
  EXPECT_EQ(received, expected);
}

TEST(PrinterStatusCommand, AnswersThroughTheBridgeAndSavingTheSettingForgets) {
  ViewPrinter printer("paper-near-end", false);
  ASSERT_TRUE(printer.ok());
  testing::TempConfigHome home;
  Runtime runtime{1, 1};
  QueuedMainThread main;
  Dispatcher dispatcher{runtime, main};
  TillActivity till;
  register_print_commands(dispatcher, runtime, till);
  std::optional<CommandResult> outcome;
  const Json args = {{"config", printer_config_to_json(printer.config())}};
  ASSERT_TRUE(dispatcher.dispatch_command(Call{"printer_status", args.dump(),
                                               {"main", "https://localhost:8443/kasir", "https://localhost:8443", false},
                                               Reply([&](CommandResult r) { outcome = std::move(r); })}));
  while (!outcome) main.wait_and_drain(std::chrono::seconds(1));
  ASSERT_TRUE(*outcome) << outcome->error();
  EXPECT_EQ(to_compact(**outcome), R"({"state":"paper_near_end","drawer":"closed","detail":"Kertas hampir habis"})");
  EXPECT_EQ(status_memory().support(printer.config()), Support::Answers);
  ASSERT_TRUE(printer_config_set(printer.config()));
  EXPECT_EQ(status_memory().support(printer.config()), Support::Unknown);
}

TEST(PrinterStatusTool, PrintsTheAnswerAndSaysByItsExitWhetherThePrinterCanPrint) {
  testing::TempConfigHome home;
  for (const auto& [mode, state, exit_status] : {std::tuple{"ready", "ready", 0}, {"cover-open", "cover_open", 3}}) {
    ViewPrinter printer(mode, false);
    ASSERT_TRUE(printer.ok());
    const auto file = (home.dir() / "printer.json").string();
    ASSERT_TRUE(write_file_atomic(file, printer_config_to_json(printer.config()).dump()));
    const auto run = platform::run_process(KELVARA_PRINT_TOOL, {"status", "--config", file}, {});
    ASSERT_TRUE(run);
    EXPECT_NE(run->out.find(std::string("\"state\": \"") + state + "\""), std::string::npos) << run->out;
    EXPECT_EQ(run->success, exit_status == 0) << run->err;
  }
}

}  // namespace
}  // namespace kelvara::print
