// What printers say about themselves: the DLE EOT replies, and printing, the drawer and
// printer_status against the real escpos-view over TCP and over a pseudo-terminal.
#include "print/printer_status.hpp"

#include "print/commands.hpp"
#include "print/escpos/escpos.hpp"
#include "print_test_support.hpp"
#include "platform/process.hpp"
#include "support/child_process.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace kelvara::print {
namespace {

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

// One escpos-view in `mode`, on loopback TCP or a pseudo-terminal.
class ViewPrinter {
 public:
  // `extra`: more options for escpos-view ("--port", "9100", "--speed", "150", ...).
  ViewPrinter(std::string mode, bool serial, std::vector<std::string> extra = {})
      : dir_(std::filesystem::temp_directory_path() /
             ("status-view-" + std::to_string(::getpid()) + "-" + mode + "-" + std::to_string(next_number()))) {
    std::filesystem::remove_all(dir_);
    std::vector<std::string> argv{ESCPOS_VIEW_EXE, "--status", mode};
    if (serial) argv.emplace_back("--serial");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(dir_.string());
    child_ = kelvara::testing::ChildProcess(argv, kelvara::testing::ChildOptions::reading_stdout());
    const std::string first = child_.next_line().value_or("");
    const std::string prefix = "listening on ";
    if (first.starts_with(prefix)) where_ = first.substr(prefix.size());
    config_.kind = serial ? PrinterKind::Serial : PrinterKind::Network;
    config_.target = where_;
    config_.paper_mm = 58;
  }
  ~ViewPrinter() {
    child_.stop();
    std::filesystem::remove_all(dir_);
  }
  [[nodiscard]] bool ok() const { return !where_.empty(); }
  [[nodiscard]] const PrinterConfig& config() const { return config_; }
  [[nodiscard]] std::string name() const { return where_; }
  [[nodiscard]] std::string port() const { return where_.substr(where_.rfind(':') + 1); }
  // The next line the printer reports for a connection or opening: "job-001: 7 bytes, ..." or
  // "status: 12 requests, ready". Over a pseudo-terminal, waiting for it before opening the
  // device again is what keeps two openings apart.
  std::string next_report() {
    return child_
        .wait_line([](const std::string& line) { return line.starts_with("job-") || line.starts_with("status: "); })
        .value_or("<nothing>");
  }
  [[nodiscard]] Bytes job_bytes(int n) const {
    char stem[32];
    std::snprintf(stem, sizeof stem, "job-%03d.bin", n);
    std::ifstream in(dir_ / stem, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static int next_number() {
    static std::atomic<int> number{0};
    return ++number;
  }
  std::filesystem::path dir_;
  kelvara::testing::ChildProcess child_;
  std::string where_;
  PrinterConfig config_;
};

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
