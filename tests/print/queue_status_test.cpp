// Print queues that say what is wrong: the print server's state of a queue read from lpoptions,
// and printer_status, printing and the drawer against a real queue put into each state.
#include "print/queue_status.hpp"

#include "platform/cups_queue.hpp"
#include "print/escpos/escpos.hpp"
#include "print_test_support.hpp"

#include <gtest/gtest.h>

namespace kelvara::print {
namespace {

using platform::QueueState;
using Run = QueueState::Run;

// Each row pairs raw lpoptions output with the QueueState it must give. The rows show how the text
// is read. Only printer-state, printer-is-accepting-jobs and printer-state-reasons count, and
// other keys such as copies or printer-info are passed over. Reasons are lowercased, so
// Media-Empty-Error becomes media-empty-error, and split on commas with the spaces inside quotes
// trimmed. The reason "none" means an empty list. States 3, 4 and 5 become Idle, Processing and
// Stopped, and 9 becomes Unknown.
TEST(QueueOptions, ReadDefensivelyFromLpoptions) {
  struct Case {
    const char* text;
    // A nullopt here means the whole text was rejected. That differs from a QueueState whose
    // fields are Unknown or nullopt, which means the text was read but gave no answer.
    std::optional<QueueState> state;  // none: nothing known of the queue
  };
  // The last five rows show what rejects the whole text. An unclosed quote does, even though
  // printer-state=3 follows it. So do an empty text, a lone newline, an lpoptions error line and a
  // line of bare '=', '' and '\\'. None of these falls back to a default state.
  const Case cases[] = {
      {"copies=1 printer-info=kasir printer-is-accepting-jobs=true printer-location "
       "printer-make-and-model='Local Raw Printer' printer-state=3 printer-state-reasons=none printer-type=4\n",
       QueueState{Run::Idle, true, {}}},
      {"printer-state=5 printer-is-accepting-jobs=false printer-state-reasons=paused,Media-Empty-Error",
       QueueState{Run::Stopped, false, {"paused", "media-empty-error"}}},
      {"printer-state=4 printer-state-reasons='cover-open-warning, offline-report'",
       QueueState{Run::Processing, std::nullopt, {"cover-open-warning", "offline-report"}}},
      {"printer-info=\"a \\\"quoted\\\" = word\" printer-state=9 printer-is-accepting-jobs=maybe",
       QueueState{Run::Unknown, std::nullopt, {}}},
      {"printer-info='never closed printer-state=3", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"lpoptions: Unable to get printer attributes", std::nullopt},
      {"=3 ==== '' \\", std::nullopt},
  };
  for (const auto& c : cases) {
    // The raw text goes into the trace so that a failing row names its input.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::parse_queue_options(c.text), c.state);
  }
}

// The rows fix a priority order. A reason that stops printing (bare or -error) beats a stopped or
// refusing queue. For example, paused, media-empty-error and door-open give CoverOpen, so cover
// beats paper. A stopped or refusing queue beats any -warning or -report reason, which only yields
// Unknown with "Menurut antrean cetak: ..." as its detail.
TEST(QueueOptions, StateForTheCashierWithTheCauseFirst) {
  struct Case {
    QueueState queue;
    PrinterState state;
    const char* detail;
  };
  // connecting-to-device is ignored, giving Ready. media-low in any form gives PaperNearEnd unless
  // an informational cause sits beside it. With offline-warning, for example, the result is
  // Unknown with the offline detail. A Run::Unknown queue with an unrecognised reason gives the
  // "tidak dikenali" detail.
  const Case cases[] = {
      {{Run::Idle, true, {}}, PrinterState::Ready, "Printer siap"},
      {{Run::Processing, true, {"connecting-to-device"}}, PrinterState::Ready, "Printer siap"},
      {{Run::Idle, true, {"media-low-warning"}}, PrinterState::PaperNearEnd, "Kertas hampir habis"},
      {{Run::Idle, true, {"media-empty-error"}}, PrinterState::PaperOut, "Kertas habis"},
      {{Run::Idle, true, {"media-needed"}}, PrinterState::PaperOut, "Kertas habis"},
      {{Run::Stopped, true, {"paused", "media-empty-error", "door-open"}}, PrinterState::CoverOpen,
       "Penutup printer terbuka"},
      {{Run::Idle, true, {"media-jam-error"}}, PrinterState::Error, "Kertas macet"},
      {{Run::Idle, true, {"shutdown"}}, PrinterState::Offline, "Printer offline"},
      {{Run::Idle, true, {"timed-out-error"}}, PrinterState::Offline, "Printer tidak menjawab antrean cetak"},
      // Reasons that only inform: the job still goes to the queue, the cause is passed on.
      {{Run::Processing, true, {"offline-report"}}, PrinterState::Unknown, "Menurut antrean cetak: printer offline"},
      {{Run::Idle, true, {"media-empty-warning"}}, PrinterState::Unknown, "Menurut antrean cetak: kertas habis"},
      {{Run::Idle, true, {"cover-open-report", "media-needed-warning"}}, PrinterState::Unknown,
       "Menurut antrean cetak: penutup printer terbuka"},
      {{Run::Idle, true, {"media-jam-warning"}}, PrinterState::Unknown, "Menurut antrean cetak: kertas macet"},
      {{Run::Processing, true, {"timed-out-report", "connecting-to-device"}}, PrinterState::Unknown,
       "Menurut antrean cetak: printer tidak menjawab antrean cetak"},
      {{Run::Idle, true, {"media-low-report"}}, PrinterState::PaperNearEnd, "Kertas hampir habis"},
      {{Run::Idle, true, {"media-low", "offline-warning"}}, PrinterState::Unknown,
       "Menurut antrean cetak: printer offline"},
      // A stopping cause, or a stopped or refusing queue, comes before what is only reported.
      {{Run::Idle, true, {"offline-report", "media-empty"}}, PrinterState::PaperOut, "Kertas habis"},
      {{Run::Stopped, true, {"paused", "media-empty-warning", "door-open-warning"}}, PrinterState::Offline,
       "Antrean cetak dihentikan"},
      {{Run::Idle, false, {"offline-report"}}, PrinterState::Offline, "Antrean cetak tidak menerima tugas"},
      {{Run::Stopped, true, {"paused"}}, PrinterState::Offline, "Antrean cetak dihentikan"},
      {{Run::Stopped, true, {"media-low-warning"}}, PrinterState::Offline, "Antrean cetak dihentikan"},
      {{Run::Idle, false, {}}, PrinterState::Offline, "Antrean cetak tidak menerima tugas"},
      {{Run::Unknown, std::nullopt, {"something-new-error"}}, PrinterState::Unknown,
       "Status antrean cetak tidak dikenali"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.queue.reasons));
    const auto status = queue_printer_status(c.queue);
    // The queue says nothing about the cash drawer, so every row expects DrawerState::Unknown.
    EXPECT_EQ(status, (PrinterStatus{c.state, DrawerState::Unknown, c.detail}));
  }
}

// These tests drive a real print server through the CUPS programs. Each one is skipped when
// CUPS_SERVER is unset.
class QueueStatusOnCups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("CUPS_SERVER")) GTEST_SKIP() << "needs the private cupsd of tests/services.sh (CUPS_SERVER unset)";
  }
};

// Each state is put on the queue with the CUPS programs and taken off again; a refused job must
// not wait in the queue either: after all of them the printer receives the last, ready job alone.
TEST_F(QueueStatusOnCups, PrintDrawerAndStatusInEveryState) {
  // on and off are shell commands that put the queue into a state and take it out again. state is
  // the name printer_state_name must give. cause and remedy are pasted into both expected refusal
  // messages.
  struct Case {
    std::string on, off;
    const char* state;
    const char* cause;
    const char* remedy;
  };
  const std::string q = "kasir-status";
  // This prefix is completed with one reason to set that state, or with "none" to clear the
  // reasons again.
  const std::string reasons = "lpadmin -p " + q + " -o printer-state-reasons=";
  const Case cases[] = {
      {"cupsdisable " + q, "cupsenable " + q, "offline", "printer sedang offline", "periksa printer"},
      {"cupsreject " + q, "cupsaccept " + q, "offline", "printer sedang offline", "periksa printer"},
      {reasons + "media-empty-error", reasons + "none", "paper_out", "kertas habis", "isi kertas"},
      {reasons + "media-needed", reasons + "none", "paper_out", "kertas habis", "isi kertas"},
      {reasons + "cover-open-error", reasons + "none", "cover_open", "penutup printer terbuka", "tutup penutupnya"},
      {reasons + "door-open-error", reasons + "none", "cover_open", "penutup printer terbuka", "tutup penutupnya"},
      {reasons + "offline", reasons + "none", "offline", "printer sedang offline", "periksa printer"},
  };
  testing::LoopbackPrinter printer;
  ASSERT_TRUE(printer.ok());
  ASSERT_EQ(testing::shell("lpadmin -p " + q + " -E -v socket://127.0.0.1:" + std::to_string(printer.port()) +
                           " -m raw 2>/dev/null"),
            0);
  const PrinterConfig config{PrinterKind::System, q, 58, 1, false, false, false, std::nullopt};
  // This checks the baseline: before any state is applied, the fresh queue must read as ready.
  EXPECT_EQ(printer_state_name(query_printer_status(config).state), "ready");
  // One drawer-pulse job serves as the bytes for both the receipt attempt and the drawer attempt
  // in every state.
  const auto job = escpos::drawer_pulse();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on);
    // ASSERT rather than EXPECT, so that a failed shell command ends the test instead of running
    // later cases on a queue in the wrong state.
    ASSERT_EQ(testing::shell(c.on), 0);
    const auto status = query_printer_status(config);
    EXPECT_EQ(printer_state_name(status.state), c.state) << status.detail;
    EXPECT_EQ(status.drawer, DrawerState::Unknown);
    // Worked example: cupsdisable gives "Printer kasir-status: printer sedang offline. Struk tidak
    // dicetak; periksa printer lalu coba lagi."
    const std::string head = "Printer " + q + ": " + c.cause + ". ";
    const std::string tail = std::string("; ") + c.remedy + " lalu coba lagi.";
    EXPECT_EQ(deliver_checked(config, job, JobKind::Receipt), std::unexpected(head + "Struk tidak dicetak" + tail));
    EXPECT_EQ(deliver_checked(config, job, JobKind::Drawer), std::unexpected(head + "Laci tidak dibuka" + tail));
    // Each state is taken off before the next is put on, and the queue must read ready again, so
    // every case starts from the same queue.
    ASSERT_EQ(testing::shell(c.off), 0);
    EXPECT_EQ(printer_state_name(query_printer_status(config).state), "ready");
  }
  // Each refused job above must have been dropped, not held. If any were still queued, the printer
  // would receive them along with this marker and the equality below would fail.
  const std::vector<std::uint8_t> marker = {'R', 'E', 'A', 'D', 'Y', '\r', '\n'};
  const auto sent = deliver_checked(config, marker, JobKind::Receipt);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(printer.received(), marker);
  (void)testing::shell("lpadmin -x " + q);
}

// Reasons the backend only reports leave the queue printing: each job reaches the printer while
// the status passes the cause on.
TEST_F(QueueStatusOnCups, ReportsAndWarningsPrint) {
  struct Case {
    const char* reason;
    const char* detail;
  };
  const std::string q = "kasir-laporan";
  const Case cases[] = {
      {"offline-report", "Menurut antrean cetak: printer offline"},
      {"media-empty-warning", "Menurut antrean cetak: kertas habis"},
      {"cover-open-report", "Menurut antrean cetak: penutup printer terbuka"},
  };
  const PrinterConfig config{PrinterKind::System, q, 58, 1, false, false, false, std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // A new listener is made per case, so what it received is this case's job alone. The lpadmin
    // below points the queue at the new port each round.
    testing::LoopbackPrinter printer;  // takes one job
    ASSERT_TRUE(printer.ok());
    ASSERT_EQ(testing::shell("lpadmin -p " + q + " -E -v socket://127.0.0.1:" + std::to_string(printer.port()) +
                             " -m raw 2>/dev/null"),
              0);
    // Each of these reasons is only a report or a warning. So the status must pass the cause on as
    // Unknown, and the job below must still reach the printer.
    ASSERT_EQ(testing::shell("lpadmin -p " + q + " -o printer-state-reasons=" + c.reason), 0);
    EXPECT_EQ(query_printer_status(config),
              (PrinterStatus{PrinterState::Unknown, DrawerState::Unknown, c.detail}));
    const std::vector<std::uint8_t> job = {'J', 'O', 'B', '\r', '\n'};
    const auto sent = deliver_checked(config, job, JobKind::Receipt);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(printer.received(), job);
  }
  (void)testing::shell("lpadmin -x " + q);
}

// For a queue name the server does not know, the status cannot be read and comes back as Unknown.
// Delivery is still tried, and the error carries lp's own message after the queue name.
TEST_F(QueueStatusOnCups, AQueueTheServerDoesNotKnowPrintsAsBefore) {
  const PrinterConfig config{PrinterKind::System, "tidak-ada", 58, 1, false, false, false, std::nullopt};
  const auto status = query_printer_status(config);
  EXPECT_EQ(status, (PrinterStatus{PrinterState::Unknown, DrawerState::Unknown,
                                   "Antrean cetak tidak memberi status printer"}));
  EXPECT_EQ(deliver_checked(config, escpos::drawer_pulse(), JobKind::Drawer),
            std::unexpected(std::string(
                "printer \"tidak-ada\" menolak tugas cetak: lp: Error - The printer or class does not exist.")));
}

}  // namespace
}  // namespace kelvara::print
