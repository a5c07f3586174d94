// escpos-view: a loopback stand-in for a network receipt printer (raw TCP, as on port 9100), or
// for a serial one (a pseudo-terminal).
//
//   escpos-view [--show [--title NAME] [--left]] [--port N | --serial] [--status MODE] [--count N] [--idle-timeout SECONDS]
//               [--speed MM_PER_S] [--buffer BYTES] [--paper-out-after MM] [--process-id]
//               [--baud N] [--realtime-in-raster] [--status-back] [--drawer-sensor] [--drawer-closes-after SECONDS]
//               [--off-after MM] [--off-for SECONDS] [--starting SECONDS] OUTDIR
//
// Listens on 127.0.0.1 (port 0 picks a free one) and prints "listening on 127.0.0.1:PORT" as
// its first line. Connections are taken one after another; each one's bytes, read to the end,
// become OUTDIR/job-NNN.bin (the bytes as received, less the status requests it answered),
// job-NNN.log (one line per command) and job-NNN.png (the printed paper, when anything was
// printed or fed), and one line on standard output once the files are in place. With --count N
// it stops after N jobs.
// With --show a window shows the paper roll as it grows, with the cuts and drawer pulses; the
// program then ends when the window is closed. --title names it ("Printer virtual" unless given),
// so that two printers side by side can be told apart; --left opens it at the screen's left edge.
//
// With --serial it opens a pseudo-terminal instead and prints "listening on /dev/pts/N"; a job is
// what one opening of that device writes before closing it.
//
// It answers the real-time status request DLE EOT 1-4 as it arrives, as a printer in MODE would:
// ready (the default), paper-near-end, paper-out, cover-open, offline, no-status (prints, never
// answers) or swallow (takes every byte, prints nothing, answers nothing). In paper-out,
// cover-open, offline and swallow a job is kept (.bin, .log) but not printed. A connection that
// only asked for status is no job: it gives the line "status: N requests, MODE". The window
// switches the mode at any time.
//
// Manners of a real printer, each off by default:
//   --speed MM_PER_S      prints at this speed (8 dot rows a millimetre) and reads through a
//                         receive buffer only as fast as it prints, so that the sender is held back
//   --buffer BYTES        the receive buffer's size with --speed (4096 by default)
//   --paper-out-after MM  the paper runs out after this much is printed (mid-job); the printer is
//                         then in paper-out, reads on and prints nothing more
//   --process-id          answers GS ( H fn 48 (process ID) with 37 22 d1 d2 d3 d4 00 once
//                         everything before it was printed
//   --realtime-in-raster  acts on real-time commands wherever their bytes are, picture data
//                         included (DLE EOT answered, DLE DC4 fn 8 clears the buffer); the job
//                         line counts those found in the data
//   --baud N              with --serial, the line's speed: bytes come in no faster than N/10 a
//                         second (a start bit, eight data bits and a stop bit each)
//   --status-back         automatic status back is on from the start of each connection, as a
//                         printer set so by its memory switches: the four status bytes are sent
//                         at once and whenever the state changes (GS a n switches it on or off
//                         in any case)
//   --off-after MM        the printer is switched off after printing this much of a job (once):
//                         the connection is reset and the port refuses connections
//   --off-for SECONDS     switched off, it comes back on after this long (by default it stays
//                         off until the window or SIGUSR2 switches it on)
//   --starting SECONDS    switched on, it is silent this long while it starts (2 by default):
//                         it takes connections and bytes, and neither answers nor prints
// SIGUSR2 switches the printer off, or on again.

// The cash drawer on its connector opens at every pulse (ESC p) the printer takes while it prints,
// and stays open until it is pushed shut: by the window's "Tutup laci", by SIGUSR1, or by itself
// after --drawer-closes-after SECONDS. The printer tells it only with --drawer-sensor (or the
// window's "Sensor laci"): DLE EOT 1 then has bit 2 set while the drawer stands open. Without it,
// as with most drawers, bit 2 stays clear.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "escpos_view.hpp"
#include "printer_mode.hpp"
#include "roll_window.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <stdlib.h>
#include <utility>

namespace {

// More than any receipt job: five copies of a 16 m receipt stay far below it.
constexpr std::size_t MAX_JOB_BYTES = std::size_t{256} << 20;

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int e) { return std::generic_category().message(e); }

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Written beside, then renamed: whoever watches the folder never sees half a file.
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

using kelvara::escpos_view::PrinterMode;

// The mode the printer is in now; the window may change it at any time.
std::atomic<PrinterMode> current_mode{PrinterMode::ready};

// The cash drawer wired to the printer; the window and SIGUSR1 may push it shut at any time.
kelvara::escpos_view::DrawerSensor drawer;

// How the printer takes its bytes in: at once and without limit (the default), or through a
// small receive buffer emptied only as fast as it prints, as a real printer does.
struct Manners {
  double mm_per_s = 0;  // 0: prints at once
  std::size_t buffer = 4096;
  std::optional<double> paper_out_after_mm;
  bool process_id = false;
  bool realtime_in_raster = false;
  bool status_back = false;
  std::uint32_t baud = 0;  // 0: as fast as the pseudo-terminal goes
  std::optional<double> off_after_mm;
  std::optional<double> off_for_seconds;
};
Manners manners;

kelvara::escpos_view::Power power;
using PowerState = kelvara::escpos_view::Power::State;
// SIGUSR2 asks; the serving loops switch (no lock may be taken in a signal handler).
volatile std::sig_atomic_t power_toggle_asked = 0;

PowerState power_now() {
  if (power_toggle_asked) {
    power_toggle_asked = 0;
    power.toggle();
  }
  return power.state();
}

// What one connection or opening brought.
struct JobRead {
  std::vector<std::uint8_t> bytes;
  std::string note;
  bool unpowered = false;  // the printer was off or starting: not (all of it) printed
};

// Reads until the peer closes, the idle time-out passes or the job limit is reached. Real-time
// status requests are answered as they are read, in stream order; the printing side works the
// buffer at its speed, answers process ID requests once what came before is printed, and may run
// out of paper. While it cannot print, it reads on and prints nothing.
JobRead read_job(int fd, bool socket, int idle_ms) {
  using Clock = std::chrono::steady_clock;
  JobRead job;
  std::vector<std::uint8_t>& bytes = job.bytes;
  std::string& note = job.note;
  std::uint8_t buffer[65536];
  kelvara::escpos_view::StatusListener listener;
  kelvara::escpos_view::RealtimeScanner scanner;
  kelvara::escpos_view::PaperPath paper(manners.process_id, manners.paper_out_after_mm);
  std::deque<std::uint8_t> unprinted;
  const bool slow = manners.mm_per_s > 0;
  const auto row_time = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(slow ? 1.0 / (8.0 * manners.mm_per_s) : 0.0));
  const std::size_t room = slow ? manners.buffer : SIZE_MAX;
  // The serial line's pace: bytes that may have arrived by now, counted from the first.
  const double bytes_per_s = socket ? 0.0 : manners.baud / 10.0;
  std::optional<Clock::time_point> line_since;
  Clock::time_point busy_until = Clock::now();
  Clock::time_point idle_since = Clock::now();
  std::size_t in_data = 0;  // real-time commands found in the bytes besides the status requests
  std::size_t status_requests = 0, realtime_found = 0;
  bool status_back = manners.status_back;
  std::optional<std::array<std::uint8_t, 4>> status_back_sent;
  const auto answer = [fd](std::span<const std::uint8_t> replies) {
    // A host that stopped listening is its own business: the job is still read to its end.
    if (!replies.empty()) (void)!::write(fd, replies.data(), replies.size());
  };
  const auto add_note = [&](const std::string& text) { note += (note.empty() ? "" : ", ") + text; };
  const auto finish = [&] {
    if (in_data > 0) {
      if (!note.empty()) note += ", ";
      note += std::to_string(in_data) + " real-time commands in the data";
    }
    if (paper.out_of_paper()) {
      if (!note.empty()) note += ", ";
      note += "paper ran out after " + std::to_string(paper.rows()) + " rows";
    }
    return std::move(job);
  };
  static bool switched_off_once = false;
  for (;;) {
    const PowerState powered = power_now();
    if (powered == PowerState::off && socket) {
      // Power gone: the peer sees its connection reset, not an orderly end.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      add_note("switched off after " + std::to_string(paper.rows()) + " rows");
      job.unpowered = true;
      return finish();
    }
    if (powered != PowerState::on) {
      unprinted.clear();
      status_back_sent.reset();
    }
    // Print what is due by now.
    std::vector<std::uint8_t> replies;
    const bool prints = powered == PowerState::on && kelvara::escpos_view::mode_prints(current_mode.load());
    if (!prints) unprinted.clear();
    while (prints && !unprinted.empty() && busy_until <= Clock::now()) {
      const std::uint32_t rows = paper.take(unprinted.front(), replies);
      unprinted.pop_front();
      // Time runs on from the last row, not from this late wake-up: the speed holds on average.
      busy_until += rows * row_time;
      if (paper.out_of_paper()) {
        current_mode = PrinterMode::paper_out;
        unprinted.clear();
      }
      if (manners.off_after_mm && !switched_off_once && static_cast<double>(paper.rows()) >= *manners.off_after_mm * 8) {
        switched_off_once = true;
        std::optional<Clock::duration> back;
        if (manners.off_for_seconds)
          back = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*manners.off_for_seconds));
        power.switch_off(back);
        break;
      }
    }
    answer(replies);
    if (status_back && powered == PowerState::on) {
      const auto now = kelvara::escpos_view::status_back(current_mode.load(), drawer.pin_high());
      if (now != status_back_sent) answer(now);
      status_back_sent = now;
    }

    bool can_read = unprinted.size() < room;
    std::size_t line_allows = SIZE_MAX;
    if (bytes_per_s > 0 && line_since) {
      const double due = std::chrono::duration<double>(Clock::now() - *line_since).count() * bytes_per_s + 1;
      line_allows = due > static_cast<double>(bytes.size()) ? static_cast<std::size_t>(due) - bytes.size() : 0;
      can_read = can_read && line_allows > 0;
    }
    int wait_ms = idle_ms;
    if (!unprinted.empty())
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(busy_until - Clock::now()).count(), 1, idle_ms));
    // A state that changes by itself (power, the window's switches) is looked at often.
    if (status_back || socket || manners.off_after_mm) wait_ms = std::min(wait_ms, 100);
    if (line_allows == 0) wait_ms = std::min(wait_ms, 5);
    if (!unprinted.empty()) idle_since = Clock::now();
    pollfd p{fd, static_cast<short>(can_read ? POLLIN : 0), 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (!unprinted.empty() || Clock::now() < idle_since + std::chrono::milliseconds(idle_ms)) continue;
      note = "idle time-out";
      return finish();
    }
    if (!can_read) continue;
    const std::size_t want = std::min({sizeof buffer, room - unprinted.size(), line_allows});
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) return finish();  // a pseudo-terminal whose other side was closed
    if (n < 0) {
      note = "receive failed: " + errno_text(errno);
      return finish();
    }
    if (n == 0) return finish();
    idle_since = Clock::now();
    if (!line_since) line_since = idle_since;
    const std::span<const std::uint8_t> got(buffer, static_cast<std::size_t>(n));
    if (powered != PowerState::on) {
      // Nobody home: the bytes are lost.
      job.unpowered = true;
      bytes.insert(bytes.end(), got.begin(), got.end());
      if (bytes.size() > MAX_JOB_BYTES) return finish();
      continue;
    }
    const std::size_t pulses_before = listener.pulses();
    const auto requests = listener.feed(got);
    status_requests += requests.size();
    if (const auto asked = listener.take_status_back()) {
      status_back = *asked;
      status_back_sent.reset();  // switched on: the state is sent at once
    }
    // The drawer springs open as the pulse is read, before any status question behind it.
    if (listener.pulses() > pulses_before && kelvara::escpos_view::mode_prints(current_mode.load())) drawer.pulse();
    const auto found = scanner.feed(got);
    realtime_found += found.size();
    in_data = realtime_found > status_requests ? realtime_found - status_requests : 0;
    replies.clear();
    if (manners.realtime_in_raster) {
      // Acted on wherever the bytes are, as a printer with real-time commands enabled does.
      for (const auto& f : found) {
        if (f.command == 0x04) {
          if (auto reply = kelvara::escpos_view::status_reply(current_mode.load(), f.n, drawer.pin_high()))
            replies.push_back(*reply);
        } else if (f.command == 0x14 && f.n == 8) {
          unprinted.clear();
          paper.clear();
        }
      }
    } else {
      for (const std::uint8_t request : requests)
        if (auto reply = kelvara::escpos_view::status_reply(current_mode.load(), request, drawer.pin_high()))
          replies.push_back(*reply);
    }
    answer(replies);
    if (bytes.size() + got.size() > MAX_JOB_BYTES) {
      note = "job too large, rest dropped";
      return finish();
    }
    bytes.insert(bytes.end(), got.begin(), got.end());
    if (kelvara::escpos_view::mode_prints(current_mode.load())) {
      if (unprinted.empty()) busy_until = std::max(busy_until, Clock::now());  // idle until now
      unprinted.insert(unprinted.end(), got.begin(), got.end());
    }
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: escpos-view [--show [--title NAME] [--left]] [--port N | --serial] [--status MODE] [--count N] [--idle-timeout SECONDS]\n"
               "                   [--speed MM_PER_S] [--buffer BYTES] [--paper-out-after MM] [--process-id]\n"
               "                   [--baud N] [--realtime-in-raster] [--status-back] [--drawer-sensor] [--drawer-closes-after SECONDS]\n"
               "                   [--off-after MM] [--off-for SECONDS] [--starting SECONDS] OUTDIR\n"
               "  MODE: ready, paper-near-end, paper-out, cover-open, offline, no-status, swallow\n");
  return 2;
}

std::string local_time() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

using kelvara::escpos_view::RollJob;

// Writes one job's files and reports it; false when the files cannot be written.
bool record_job(unsigned job, const std::vector<std::uint8_t>& bytes, kelvara::escpos_view::Printout printout,
                std::string note, PrinterMode mode, bool unpowered, const std::filesystem::path& outdir,
                const std::function<void(RollJob)>& shown) {
  const std::string received = local_time();
  std::string log;
  for (const auto& command : printout.commands) log += kelvara::escpos_view::describe(command) + "\n";
  if (printout.unlisted > 0) log += "... " + std::to_string(printout.unlisted) + " more commands not listed\n";
  char stem_text[32];
  std::snprintf(stem_text, sizeof stem_text, "job-%03u", job);
  const std::string stem = stem_text;
  const auto base = outdir / stem;
  bool ok = write_file(base.string() + ".bin", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  ok = write_file(base.string() + ".log", log) && ok;
  const bool prints = kelvara::escpos_view::mode_prints(mode);
  std::string picture = "no paper";
  if (unpowered) {
    // Whatever came out before the power went is not a receipt the cashier can hand over.
    picture = "not printed (power)";
    note = "tidak dicetak lengkap: printer mati atau sedang menyala" + (note.empty() ? "" : ", " + note);
    printout.page = {};
  } else if (!prints) {
    // What a stopped printer was sent stays in the files, never on the paper.
    picture = "not printed (" + std::string(kelvara::escpos_view::mode_name(mode)) + ")";
    note = "tidak dicetak: " + std::string(kelvara::escpos_view::mode_label(mode)) + (note.empty() ? "" : ", " + note);
    printout.page = {};
  } else if (printout.page.height > 0) {
    auto png = kelvara::escpos_view::encode_png(printout.page);
    if (png) {
      ok = write_file(base.string() + ".png",
                      std::string_view(reinterpret_cast<const char*>(png->data()), png->size())) && ok;
      picture = std::to_string(printout.page.width) + "x" + std::to_string(printout.page.height) + " dots";
      if (printout.page.clipped) picture += " (clipped)";
    } else {
      picture = "picture not written: " + png.error();
    }
  }
  if (!ok) {
    std::fprintf(stderr, "escpos-view: cannot write %s.*\n", base.c_str());
    return false;
  }
  std::printf("%s: %zu bytes, %zu commands, %s%s%s\n", stem.c_str(), bytes.size(),
              printout.commands.size() + printout.unlisted, picture.c_str(), note.empty() ? "" : ", ", note.c_str());
  std::fflush(stdout);
  if (shown) {
    shown(RollJob{.number = job,
                  .received = received,
                  .bytes = bytes.size(),
                  .marks = prints && !unpowered ? kelvara::escpos_view::marks(printout)
                                                : std::vector<kelvara::escpos_view::Mark>{},
                  .page = std::move(printout.page),
                  .note = note});
  }
  return true;
}

// One connection to read a job from: a socket of its own, or the pseudo-terminal's master side.
struct Connection {
  int fd = -1;
  bool socket = false;  // and owned
};

// The next connection, none at the ordinary end, or an error text.
using NextConnection = std::function<std::expected<std::optional<Connection>, std::string>()>;

// Takes jobs until `count` is reached or `next` says the end; each job's files are in place
// before it is reported. Returns the exit status.
int serve(const NextConnection& next, const std::filesystem::path& outdir, std::optional<unsigned> count,
          int idle_seconds, const std::function<void(RollJob)>& shown) {
  for (unsigned job = 1; !count || job <= *count;) {
    auto connection = next();
    if (!connection) {
      std::fprintf(stderr, "escpos-view: %s\n", connection.error().c_str());
      return 1;
    }
    if (!*connection) return 0;
    JobRead read;
    {
      Fd owned((*connection)->socket ? (*connection)->fd : -1);
      read = read_job((*connection)->fd, (*connection)->socket, idle_seconds * 1000);
    }
    auto& bytes = read.bytes;
    const PrinterMode mode = current_mode.load();
    auto printout = kelvara::escpos_view::parse(bytes);
    if (bytes.empty()) continue;
    if (kelvara::escpos_view::only_status_requests(printout)) {
      // No job, but said: a serial host that waits for this line knows that its next opening
      // is a new one.
      std::printf("status: %zu requests, %s\n", printout.commands.size(),
                  read.unpowered ? "unpowered" : std::string(kelvara::escpos_view::mode_name(mode)).c_str());
      std::fflush(stdout);
      continue;
    }
    if (kelvara::escpos_view::status_reply(mode, 1)) {
      bytes = kelvara::escpos_view::without_status_requests(bytes, printout);
      printout = kelvara::escpos_view::parse(bytes);
    }
    if (!record_job(job, bytes, std::move(printout), std::move(read.note), mode, read.unpowered, outdir, shown))
      return 1;
    ++job;
  }
  return 0;
}

std::atomic<bool> stopping{false};

int listen_tcp(std::uint16_t& port, std::string& address);

// The raw port's next connection, one at a time as a printer takes them: the next waits in the
// queue until this one is done. While the printer is off the listening socket is closed, so that
// connections are refused (and those that waited are reset); switched on, it listens again on the
// same port. The stop flag is looked at a few times a second.
NextConnection tcp_connections(int first_listener, std::uint16_t port) {
  auto listener = std::shared_ptr<int>(new int(first_listener), [](int* fd) {
    if (*fd >= 0) ::close(*fd);
    delete fd;
  });
  return [listener, port]() mutable -> std::expected<std::optional<Connection>, std::string> {
    for (;;) {
      if (stopping.load()) return std::nullopt;
      if (power_now() == PowerState::off) {
        if (*listener >= 0) ::close(std::exchange(*listener, -1));
        ::poll(nullptr, 0, 50);
        continue;
      }
      if (*listener < 0) {
        std::string address;
        *listener = listen_tcp(port, address);
        if (*listener < 0) ::poll(nullptr, 0, 200);  // the port is still held: again shortly
        continue;
      }
      pollfd p{*listener, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) return std::unexpected("poll: " + errno_text(errno));
      if (ready <= 0) continue;
      const int fd = ::accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return Connection{fd, true};
      if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) return std::unexpected("accept: " + errno_text(errno));
    }
  };
}

// The pseudo-terminal's next opening: the first bytes that arrive. While nobody holds the device
// open the master side only reports a hang-up, which no event ends, so it is looked at again
// every 20 ms.
NextConnection serial_connections(int master) {
  return [master]() -> std::expected<std::optional<Connection>, std::string> {
    for (;;) {
      if (stopping.load()) return std::nullopt;
      pollfd p{master, POLLIN, 0};
      const int ready = ::poll(&p, 1, 200);
      if (ready < 0 && errno != EINTR) return std::unexpected("poll: " + errno_text(errno));
      if (ready > 0 && (p.revents & POLLIN)) return Connection{master, false};
      if (ready > 0) ::poll(nullptr, 0, 20);
    }
  };
}

// A pseudo-terminal whose slave side the printer's host opens; -1 and the reason on failure.
int open_pseudo_terminal(std::string& path) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    path = errno_text(errno);
    if (master >= 0) ::close(master);
    return -1;
  }
  char name[128] = {};
  if (::ptsname_r(master, name, sizeof name) != 0) {
    path = errno_text(errno);
    ::close(master);
    return -1;
  }
  path = name;
  return master;
}

struct Options {
  std::uint16_t port = 0;
  bool serial = false;
  std::optional<unsigned> count;
  int idle_seconds = 30;
  bool show = false;
  kelvara::escpos_view::RollLook look;
  std::optional<std::filesystem::path> outdir;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      auto v = number<std::uint16_t>(argv[++i]);
      if (!v) return std::nullopt;
      o.port = *v;
    } else if (arg == "--count" && has_value) {
      o.count = number<unsigned>(argv[++i]);
      if (!o.count || *o.count == 0) return std::nullopt;
    } else if (arg == "--idle-timeout" && has_value) {
      auto v = number<int>(argv[++i]);
      if (!v || *v <= 0 || *v > 3600) return std::nullopt;
      o.idle_seconds = *v;
    } else if (arg == "--status" && has_value) {
      auto mode = kelvara::escpos_view::mode_from_name(argv[++i]);
      if (!mode) return std::nullopt;
      current_mode = *mode;
    } else if (arg == "--speed" && has_value) {
      auto v = number<double>(argv[++i]);
      if (!v || !(*v > 0) || *v > 1000) return std::nullopt;
      manners.mm_per_s = *v;
    } else if (arg == "--buffer" && has_value) {
      auto v = number<std::size_t>(argv[++i]);
      if (!v || *v < 16 || *v > (std::size_t{64} << 20)) return std::nullopt;
      manners.buffer = *v;
    } else if (arg == "--paper-out-after" && has_value) {
      auto v = number<double>(argv[++i]);
      if (!v || !(*v >= 0)) return std::nullopt;
      manners.paper_out_after_mm = *v;
    } else if (arg == "--process-id") {
      manners.process_id = true;
    } else if (arg == "--drawer-sensor") {
      drawer.wire(true);
    } else if (arg == "--drawer-closes-after" && has_value) {
      auto v = number<double>(argv[++i]);
      if (!v || !(*v >= 0) || *v > 86'400) return std::nullopt;
      drawer.closes_after(std::chrono::duration_cast<kelvara::escpos_view::DrawerSensor::Clock::duration>(
          std::chrono::duration<double>(*v)));
    } else if (arg == "--realtime-in-raster") {
      manners.realtime_in_raster = true;
    } else if (arg == "--baud" && has_value) {
      auto v = number<std::uint32_t>(argv[++i]);
      if (!v || *v < 300 || *v > 4'000'000) return std::nullopt;
      manners.baud = *v;
    } else if (arg == "--status-back") {
      manners.status_back = true;
    } else if ((arg == "--off-after" || arg == "--off-for" || arg == "--starting") && has_value) {
      auto v = number<double>(argv[++i]);
      if (!v || !(*v >= 0) || *v > 86'400) return std::nullopt;
      if (arg == "--off-after") manners.off_after_mm = *v;
      if (arg == "--off-for") manners.off_for_seconds = *v;
      if (arg == "--starting")
        power.starting_for(std::chrono::duration_cast<kelvara::escpos_view::Power::Clock::duration>(
            std::chrono::duration<double>(*v)));
    } else if (arg == "--serial") {
      o.serial = true;
    } else if (arg == "--show") {
      o.show = true;
    } else if (arg == "--title" && has_value) {
      o.look.name = argv[++i];
      if (o.look.name.empty() || o.look.name.size() > 64) return std::nullopt;
    } else if (arg == "--left") {
      o.look.left_edge = true;
    } else if (!arg.starts_with("-") && !o.outdir) {
      o.outdir = std::filesystem::path(arg);
    } else {
      return std::nullopt;
    }
  }
  if (!o.outdir) return std::nullopt;
  return o;
}

// A listening socket on 127.0.0.1:port and its address text, or -1 after saying why. Port 0 picks
// a free one, and `port` becomes it.
int listen_tcp(std::uint16_t& port, std::string& address) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) {
    std::fprintf(stderr, "escpos-view: socket: %s\n", errno_text(errno).c_str());
    return -1;
  }
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    std::fprintf(stderr, "escpos-view: cannot listen on 127.0.0.1:%u: %s\n", port, errno_text(errno).c_str());
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  address = "127.0.0.1:" + std::to_string(port);
  return ::dup(listener.get());
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return usage();
  if (options->show && !kelvara::escpos_view::roll_window_available()) {
    std::fprintf(stderr, "escpos-view: built without the window (--show)\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(*options->outdir, ec);
  if (ec) {
    std::fprintf(stderr, "escpos-view: cannot create %s: %s\n", options->outdir->c_str(), ec.message().c_str());
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The cashier pushing the drawer shut, for a host without the window.
  std::signal(SIGUSR1, +[](int) { drawer.close(); });
  std::signal(SIGUSR2, +[](int) { power_toggle_asked = 1; });

  std::string address;
  std::uint16_t port = options->port;
  const int source = options->serial ? open_pseudo_terminal(address) : listen_tcp(port, address);
  if (source < 0) {
    if (options->serial) std::fprintf(stderr, "escpos-view: no pseudo-terminal: %s\n", address.c_str());
    return 1;
  }
  const Fd pseudo_terminal(options->serial ? source : -1);
  std::printf("listening on %s\n", address.c_str());
  std::fflush(stdout);
  const NextConnection next = options->serial ? serial_connections(source) : tcp_connections(source, port);

  if (!options->show) return serve(next, *options->outdir, options->count, options->idle_seconds, {});
  return kelvara::escpos_view::show_roll(
      argc, argv, options->look, address, current_mode, drawer, power,
      [&](const std::function<void(RollJob)>& shown) {
        return serve(next, *options->outdir, options->count, options->idle_seconds, shown);
      },
      // The wait for the next connection sees it; the loop then ends as after its last job.
      [] { stopping = true; });
}
