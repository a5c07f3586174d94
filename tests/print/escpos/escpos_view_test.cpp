// The printer stand-in: its parser on byte strings, and the program on a real loopback socket.
#include "escpos_view.hpp"
#include "printer_mode.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "print/escpos/escpos.hpp"
#include "print/escpos/png_source.hpp"
#include "support/child_process.hpp"
#include "support/png_maker.hpp"


namespace kelvara::escpos_view {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = CommandKind;

TEST(EscposView, ParsesCommandsAndReportsTheRest) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<K> kinds;
    std::uint32_t width, height;
  };
  // The truncated raster still sizes the page from its header (8 x 2), while a header cut short
  // leaves it 0 x 0, and a raster with an unaccepted mode byte comes back as unknown, not raster.
  const std::vector<Case> cases = {
      {"frame", {0x1B, 0x40, 0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x02, 0x00, 0x80, 0x01, 0x1B, 0x64, 0x01, 0x1D, 0x56,
                 0x42, 0x00},
       {K::initialize, K::raster, K::feed, K::cut}, 8, 2 + FEED_LINE_DOTS},
      {"unknown run grouped", {'a', 'b', 'c', 0x1B, 0x40}, {K::unknown, K::initialize}, 0, 0},
      {"cuts", {0x1D, 0x56, 0x00, 0x1D, 0x56, 0x31, 0x1D, 0x56, 0x41, 0x05}, {K::cut, K::cut, K::cut}, 0, 0},
      {"drawer", {0x1B, 0x70, 0x01, 0x32, 0x64}, {K::drawer_pulse}, 0, 0},
      {"raster cut short", {0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x03, 0x00, 0xFF, 0xFF}, {K::truncated}, 8, 2},
      {"header cut short", {0x1D, 0x76, 0x30, 0x00, 0x01}, {K::truncated}, 0, 0},
      {"lone escape", {0x1B}, {K::truncated}, 0, 0},
      {"double width", {0x1D, 0x76, 0x30, 0x01, 0x01, 0x00, 0x01, 0x00, 0xC0}, {K::raster}, 16, 1},
      {"bad raster mode", {0x1D, 0x76, 0x30, 0x07, 0x01, 0x00, 0x01, 0x00}, {K::unknown}, 0, 0},
  };
  for (const auto& c : cases) {
    // Every case runs the same EXPECT lines, so SCOPED_TRACE tags each failure with the case name.
    SCOPED_TRACE(c.name);
    const auto out = parse(c.stream);
    std::vector<K> kinds;
    // Only the kinds are compared here. The text of a command is checked on its own through
    // describe at the end.
    for (const auto& cmd : out.commands) kinds.push_back(cmd.kind);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(out.page.width, c.width);
    EXPECT_EQ(out.page.height, c.height);
  }
  // The double-width case is parsed again to check its dots: in the expected text each lit bit of
  // the one source byte becomes two dots across a 16-dot row, with '#' for a dot and '.' for
  // blank.
  const auto wide = parse(Bytes{0x1D, 0x76, 0x30, 0x01, 0x01, 0x00, 0x01, 0x00, 0xC0});
  EXPECT_EQ(dot_text(wide.page, 0, 1), "####............\n");
  // describe gives an offset, the mnemonic with its arguments, and a reading of them. In the
  // expected text, 25 reads as 50 ms and 250 as 500 ms.
  EXPECT_EQ(describe(parse(Bytes{0x1B, 0x70, 0x00, 0x19, 0xFA}).commands.at(0)),
            "000000 ESC p 0 25 250 drawer pin 2 on 50 ms off 500 ms");
}

TEST(EscposView, RealTimeCommandsAreFoundInEveryByteEvenSplit) {
  // A DLE DC4 8 in picture data, then a status request split across two pieces.
  const Bytes stream = {0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x01, 0x00, 0x10, 0x14, 0x08, 0x10, 0x04};
  // The scanner keeps state between feed calls, so a request split across two pieces is reported
  // once, by the call that completes it. A real-time command inside picture data is still
  // reported.
  RealtimeScanner scanner;
  auto found = scanner.feed(stream);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].command, 0x14);
  EXPECT_EQ(found[0].n, 8);
  // Only the 0x02 completes the pending request, so n comes from the first byte of this piece. The
  // trailing two bytes are an unfinished request and yield nothing yet.
  found = scanner.feed(Bytes{0x02, 0x10, 0x05});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].command, 0x04);
  EXPECT_EQ(found[0].n, 2);
}

TEST(EscposView, ThePaperPathCountsRowsAnswersProcessIdsAndRunsOut) {
  // Two raster rows of two bytes, a process ID request, a feed of one line, another request.
  const Bytes job = {0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x02, 0x00, 0xFF, 0x10, 0x04, 0x01,
                     0x1D, 0x28, 0x48, 0x06, 0x00, 0x30, 0x30, 'a', 'b', 'c', 'd',
                     0x1B, 0x64, 0x01, 0x1D, 0x28, 0x48, 0x06, 0x00, 0x30, 0x30, 'e', 'f', 'g', 'h'};
  struct Case {
    bool process_id;
    std::optional<double> paper_mm;
    std::uint64_t rows;
    Bytes replies;
    bool out;
  };
  // Each expected reply carries the request's four ID characters between a two-byte head and a 0.
  // With process IDs off, the same job counts the same rows but answers nothing.
  const Case cases[] = {
      {true, std::nullopt, 2 + FEED_LINE_DOTS, {0x37, 0x22, 'a', 'b', 'c', 'd', 0, 0x37, 0x22, 'e', 'f', 'g', 'h', 0}, false},
      {false, std::nullopt, 2 + FEED_LINE_DOTS, {}, false},
      // Runs out in the feed: the request behind it is never reached.
      {true, 2.0, 2, {0x37, 0x22, 'a', 'b', 'c', 'd', 0}, true},
  };
  for (const auto& c : cases) {
    PaperPath paper(c.process_id, c.paper_mm);
    Bytes replies;
    std::uint64_t rows = 0;
    // The job goes in one byte at a time. take returns the rows that byte added and appends any
    // reply to the vector passed in, so the summed returns must equal rows().
    for (const std::uint8_t b : job) rows += paper.take(b, replies);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(paper.rows(), c.rows);
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(paper.out_of_paper(), c.out);
  }
  // parse counts both requests even though the short-paper path answered only one, so the parser
  // does not stop where the paper would.
  const auto printout = parse(job);
  EXPECT_EQ(std::count_if(printout.commands.begin(), printout.commands.end(),
                          [](const Command& c) { return c.kind == K::process_id_request; }),
            2);
}

TEST(EscposView, HugeFeedsAndBandsAreClipped) {
  Bytes stream;
  // 10,000 feeds of 255 lines each would pass MAX_PAGE_ROWS many times over. The height stops at
  // that limit and clipped records that rows were dropped.
  for (int i = 0; i < 10'000; ++i) stream.insert(stream.end(), {0x1B, 0x64, 0xFF});
  const auto out = parse(stream);
  EXPECT_EQ(out.page.height, MAX_PAGE_ROWS);
  EXPECT_TRUE(out.page.clipped);
}

// ---- The program ----

void send_all(std::uint16_t port, const Bytes& bytes) {
  // ASSERT macros work here only because the function returns void. A failure returns from this
  // function, not from the test.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::size_t sent = 0;
  // send may take fewer bytes than offered, so the loop resumes from the count already sent.
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, 0);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Sends `bytes` on one connection and reads up to `want` reply bytes (fewer when the printer
// closes or ten seconds pass).
Bytes ask(std::uint16_t port, const Bytes& bytes, std::size_t want) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // ask returns a value, so it cannot use ASSERT. It uses EXPECT and then returns an empty result
  // by hand.
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  // The 10 s receive timeout bounds each recv, so a printer that neither answers nor closes cannot
  // hang the test.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Bytes got;
  // Replies are read only when the whole request went out in one send. A failed connect or short
  // send gives an empty result.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size())) {
    // The end of the job: a printer that answers nothing then closes at once.
    ::shutdown(fd, SHUT_WR);
    std::uint8_t buffer[16];
    while (got.size() < want) {
      // Each read asks for no more than is still wanted. For example, want 1 reads a single byte
      // even when more are queued.
      const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, want - got.size()), 0);
      // Zero means the peer closed, and a negative result includes the timeout. Both end the loop
      // with whatever has arrived.
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
  }
  ::close(fd);
  return got;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty vector.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The drawer opens at a pulse and stays open until closed or its time is up; the printer tells
// it (DLE EOT 1, bit 2) only when the drawer's switch is wired.
TEST(EscposView, TheDrawerSensorReportsAnOpenDrawerOnlyWhenWired) {
  using namespace std::chrono_literals;
  // A fixed time point, so the cases do not depend on the real clock.
  const DrawerSensor::Clock::time_point t0{1h};
  struct Case {
    const char* name;
    bool wired;
    std::optional<DrawerSensor::Clock::duration> closes_after;
    bool pulsed;
    DrawerSensor::Clock::duration later;
    bool open;
    bool pin_high;
  };
  // In "unwired reads closed", open stays true while pin_high is false, so wiring decides only
  // what is reported. The 3 s cases show the drawer open at 2999 ms and closed at exactly 3 s.
  const Case cases[] = {
      {"closed at rest", true, std::nullopt, false, 0s, false, false},
      {"open after a pulse", true, std::nullopt, true, 0s, true, true},
      {"stays open without a time", true, std::nullopt, true, 24h, true, true},
      {"open before its time", true, 3s, true, 2999ms, true, true},
      {"closed after its time", true, 3s, true, 3s, false, false},
      {"unwired reads closed", false, std::nullopt, true, 0s, true, false},
  };
  for (const auto& c : cases) {
    DrawerSensor drawer;
    drawer.wire(c.wired);
    drawer.closes_after(c.closes_after);
    if (c.pulsed) drawer.pulse(t0);
    EXPECT_EQ(drawer.open(t0 + c.later), c.open) << c.name;
    EXPECT_EQ(drawer.pin_high(t0 + c.later), c.pin_high) << c.name;
    // For status request 1 the expected bytes differ only in 0x04: 0x12 with the pin low, 0x16
    // with it high.
    EXPECT_EQ(status_reply(PrinterMode::ready, 1, drawer.pin_high(t0 + c.later)), c.pin_high ? 0x16 : 0x12) << c.name;
    // close() ends the open state whatever the wiring or timer, as the next check confirms at the
    // same instant.
    drawer.close();
    EXPECT_FALSE(drawer.pin_high(t0 + c.later)) << c.name;
  }
  // Pin 3 is a bit of the printer status only; a printer that gives no status tells nothing.
  EXPECT_EQ(status_reply(PrinterMode::offline, 1, true), 0x1E);
  // Request 2 ignores the pin and gives the closed value. In no_status mode no reply byte is
  // produced at all.
  EXPECT_EQ(status_reply(PrinterMode::ready, 2, true), 0x12);
  EXPECT_EQ(status_reply(PrinterMode::no_status, 1, true), std::nullopt);

  // The pulse is found in a stream fed in pieces, and not in picture data.
  StatusListener listener;
  const Bytes pulse = escpos::drawer_pulse();
  (void)listener.feed(std::span(pulse).first(4));
  // Four bytes of the pulse alone give no count, so the listener holds a partial command until the
  // next feed.
  EXPECT_EQ(listener.pulses(), 0u);
  (void)listener.feed(std::span(pulse).subspan(4));
  EXPECT_EQ(listener.pulses(), 1u);
  // The ESC p bytes here lie inside the raster's data, so they must not count as a pulse.
  const Bytes picture = {0x1D, 'v', '0', 0, 5, 0, 1, 0, 0x1B, 'p', 0, 25, 250};
  (void)listener.feed(picture);
  EXPECT_EQ(listener.pulses(), 1u);
}

TEST(EscposView, ProgramWritesEachConnectionsPictureAndLog) {
  // The process ID keeps parallel runs apart. The directory is cleared first so leftovers cannot
  // satisfy the file checks.
  const auto dir = std::filesystem::temp_directory_path() / ("escpos-view-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Port 0 lets the system pick a free port, which the program prints on its first line. With
  // --count 2 the test waits for it to exit after the second connection.
  kelvara::testing::ChildProcess child({ESCPOS_VIEW_EXE, "--port", "0", "--count", "2", dir.string()},
                                       kelvara::testing::ChildOptions::reading_stdout());
  const std::string first = child.next_line().value_or("");
  ASSERT_TRUE(first.starts_with("listening on 127.0.0.1:")) << first;
  // The port is the text after the last colon of that line.
  const auto port = static_cast<std::uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));

  auto copy = escpos::encode_raster(escpos::test_png::solid_png(100, 50, 0, 0, 0, 255), 80, true);
  ASSERT_TRUE(copy);
  const Bytes job = escpos::build_print_job(*copy, 2, true);
  send_all(port, job);
  // Only the start of the summary is checked. The rest depends on what the encoder produced.
  EXPECT_TRUE(child.next_line().value_or("").starts_with("job-001: " + std::to_string(job.size()) + " bytes")) ;
  send_all(port, escpos::drawer_pulse());
  // A job with no raster reports no paper and, as checked below, writes no picture.
  EXPECT_EQ(child.next_line(), "job-002: 7 bytes, 2 commands, no paper");
  EXPECT_EQ(child.wait_exit(), 0);

  EXPECT_EQ(read_file(dir / "job-001.bin"), job);
  const Bytes log = read_file(dir / "job-001.log");
  const std::string text(log.begin(), log.end());
  // Two copies of: ESC @, 3 bands (288 rows), ESC d 4, GS V 66 0; then ESC p.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * 6 + 1) << text;
  EXPECT_NE(text.find("GS V 66 0 partial cut"), std::string::npos);
  const Bytes png = read_file(dir / "job-001.png");
  ASSERT_GT(png.size(), 8u);
  // Byte 1 of any PNG signature is 'P'.
  EXPECT_EQ(png[1], 'P');
  // The stand-in's picture reads back as the printed paper: 576 wide, two solid receipts.
  auto image = escpos::detail::decode_png(png);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 576u);
  // 100 x 50 scaled to 576 dots wide is 50 * 576 / 100 = 288 rows, and each copy adds four fed
  // lines of FEED_LINE_DOTS.
  EXPECT_EQ(image->height, 2 * (288 + 4 * FEED_LINE_DOTS));
  EXPECT_EQ(image->pixels[0], 0);  // black dot top left
  EXPECT_EQ(read_file(dir / "job-002.bin"), escpos::drawer_pulse());
  EXPECT_FALSE(std::filesystem::exists(dir / "job-002.png"));
  std::filesystem::remove_all(dir);
}

// The drawer as the program plays it: open after a pulse only where the sensor is wired, until
// SIGUSR1 or its own time closes it.
TEST(EscposView, ProgramReportsTheDrawerOpenAfterAPulseWithItsSensor) {
  const Bytes status_1 = {0x10, 0x04, 0x01};
  // The status request follows the pulse on the same connection, so its reply shows the drawer
  // just after the pulse.
  Bytes pulse_then_status = escpos::drawer_pulse();
  pulse_then_status.insert(pulse_then_status.end(), status_1.begin(), status_1.end());
  struct Case {
    std::vector<std::string> flags;
    std::uint8_t after_pulse;
  };
  // after_pulse is the expected reply once pulsed, with 0 meaning no reply. With
  // --drawer-closes-after 0 the drawer already reads closed when asked.
  const Case cases[] = {
      {{}, 0x12},
      {{"--drawer-sensor"}, 0x16},
      {{"--drawer-sensor", "--drawer-closes-after", "0"}, 0x12},
      {{"--drawer-sensor", "--status", "no-status"}, 0},
  };
  for (const auto& c : cases) {
    const std::string name = c.flags.empty() ? "no flags" : c.flags.back();
    const auto dir = std::filesystem::temp_directory_path() / ("escpos-view-drawer-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::vector<std::string> argv = {ESCPOS_VIEW_EXE, "--port", "0", dir.string()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    kelvara::testing::ChildProcess child(argv, kelvara::testing::ChildOptions::reading_stdout());
    const std::string first = child.next_line().value_or("");
    ASSERT_TRUE(first.starts_with("listening on 127.0.0.1:")) << first;
    const auto port = static_cast<std::uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
    const Bytes none;
    const Bytes closed = {0x12};
    // A one-byte ask returns that byte or nothing, so each expectation is a single byte or empty.
    const Bytes after = c.after_pulse ? Bytes{c.after_pulse} : none;
    EXPECT_EQ(ask(port, status_1, 1), c.after_pulse ? closed : none) << name;
    EXPECT_EQ(ask(port, pulse_then_status, 1), after) << name;
    // A new connection with no pulse still sees the state the last pulse left, so it outlives the
    // connection that set it.
    EXPECT_EQ(ask(port, status_1, 1), after) << name << ": stays as it was";
    ::kill(child.pid(), SIGUSR1);
    // After SIGUSR1 the reply returns to the closed value, or stays empty when status is off.
    EXPECT_EQ(ask(port, status_1, 1), c.after_pulse ? closed : none) << name << ": closed";
    // Without --count the child keeps listening, so it is stopped here.
    child.stop();
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace kelvara::escpos_view
