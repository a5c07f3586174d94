// The three transports against real components: loopback TCP, pseudo-terminals, a private cupsd.
#include "print/transport.hpp"

#include "print/commands.hpp"
#include "print/escpos/escpos.hpp"
#include "print_test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace kelvara::print {
namespace {

using testing::ClosedPort;
using testing::LoopbackPrinter;

// The fixed seed 1234 makes every call with the same n return the same bytes, so a failing
// comparison repeats identically from run to run; each byte is the low 8 bits of one 32-bit draw.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(1234);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// ---- network ----

TEST(NetworkTransport, DeliversTheBytesUnchangedOverIpv4AndIpv6) {
  const auto job = random_bytes(300'000);  // more than one socket buffer
  // Each address family gets its own listener; a listener that fails for IPv4 fails the test,
  // while one that fails for IPv6 only skips that round.
  for (const int family : {AF_INET, AF_INET6}) {
    LoopbackPrinter printer(family);
    if (!printer.ok()) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // no IPv6 loopback on this machine
    }
    const std::string target = (family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(printer.port());
    SCOPED_TRACE(target);
    ASSERT_TRUE(send_to_printer(PrinterKind::Network, target, std::nullopt, job));
    // Byte-for-byte equality shows both that nothing was lost across the many partial writes and
    // that the transport added no framing of its own.
    EXPECT_EQ(printer.received(), job);
  }
}

TEST(NetworkTransport, HostNamesAreLookedUp) {
  LoopbackPrinter printer;
  ASSERT_TRUE(printer.ok());
  // "localhost" may resolve to ::1 first, where nothing listens; the first address is the only one tried.
  const auto address = resolve_printer_address("localhost:" + std::to_string(printer.port()));
  ASSERT_TRUE(address) << address.error().message;
  // The skip is decided from the resolver's first result, the same one send_network tries, so when
  // the test continues the send below lands on the IPv4 listener.
  if (address->storage.ss_family != AF_INET) GTEST_SKIP() << "localhost resolves to IPv6 first here";
  ASSERT_TRUE(send_network("localhost:" + std::to_string(printer.port()), std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(printer.received(), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(NetworkTransport, AddressTextAndLiteralAddresses) {
  // A missing port gets 9100 appended for IPv4 addresses and host names, while a bare IPv6 literal
  // such as "::1" comes back exactly as written.
  EXPECT_EQ(network_address_text("192.168.1.87"), "192.168.1.87:9100");
  EXPECT_EQ(network_address_text("192.168.1.87:9101"), "192.168.1.87:9101");
  EXPECT_EQ(network_address_text("printer.local"), "printer.local:9100");
  EXPECT_EQ(network_address_text("::1"), "::1");
  // Each target is resolved and formatted back; the round trip keeps the text unchanged, including
  // a bracketed IPv6 address, a zone index "%2", port 0 and the upper bound 65535.
  for (const auto& [text, shown] : std::initializer_list<std::pair<const char*, const char*>>{
           {"192.168.1.87:9100", "192.168.1.87:9100"},
           {"192.168.1.87:9101", "192.168.1.87:9101"},
           {"10.0.0.1:0", "10.0.0.1:0"},
           {"[::1]:9100", "[::1]:9100"},
           {"[fe80::1%2]:9100", "[fe80::1%2]:9100"},
           {"[2001:db8::7]:65535", "[2001:db8::7]:65535"},
       }) {
    const auto address = resolve_printer_address(text);
    ASSERT_TRUE(address) << text << ": " << address.error().message;
    EXPECT_EQ(socket_address_text(*address), shown);
  }
}

TEST(NetworkTransport, RejectsMalformedAddresses) {
  // Five shapes of bad port all give the same reason: above 65535, not numeric, empty after the
  // colon, a bracketed address with no port, and a leading "+" sign.
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.87:99999", "alamat printer tidak valid (192.168.1.87:99999): nomor port tidak valid"},
      {"printer:abc", "alamat printer tidak valid (printer:abc): nomor port tidak valid"},
      {"printer:", "alamat printer tidak valid (printer:): nomor port tidak valid"},
      {"[::1]", "alamat printer tidak valid ([::1]): nomor port tidak valid"},
      {"printer:+9100", "alamat printer tidak valid (printer:+9100): nomor port tidak valid"},
  };
  for (const auto& [target, message] : cases) {
    // The expected value is the complete text send_network returns: the reason followed by the
    // receipt advice sentence for an invalid address.
    EXPECT_EQ(send_network(target, std::vector<std::uint8_t>{1}),
              std::unexpected(std::string(message) + ". Struk tidak dicetak; periksa alamat printer di menu Printer lalu "
                                                     "coba lagi."));
  }
  // A bare IPv6 address is taken as written: ":" is looked up as a host name and fails.
  const auto bare = send_network("::1", std::vector<std::uint8_t>{1});
  ASSERT_FALSE(bare);
  // Only the prefix is fixed, because the rest is the resolver's own failure text and differs
  // between systems.
  EXPECT_TRUE(bare.error().starts_with("alamat printer tidak valid (::1): ")) << bare.error();
  const auto unknown = send_network("printer.invalid", std::vector<std::uint8_t>{1});
  ASSERT_FALSE(unknown);
  // The prefix shows the default port 9100 is added before the name is looked up, so the address
  // in the message is the completed one.
  EXPECT_TRUE(unknown.error().starts_with("alamat printer tidak valid (printer.invalid:9100): ")) << unknown.error();
}

TEST(NetworkTransport, ClosedPortIsReportedWithTheSocketAddress) {
  // The expected result is the refused-connection message, so the attempt fails at once instead of
  // waiting for a time-out.
  ClosedPort closed;
  const std::string address = "127.0.0.1:" + std::to_string(closed.port());
  EXPECT_EQ(send_to_printer(PrinterKind::Network, address, std::nullopt, std::vector<std::uint8_t>{1}),
            std::unexpected("printer " + address + " tidak menjawab: sambungan ditolak. Struk tidak dicetak; periksa apakah printer menyala dan nomor port-nya benar lalu coba lagi."));
}

// A listener whose accept queue is full: the kernel drops further connection requests, so a
// connection attempt times out as with a printer that is switched off behind a switch.
class FullListener {
 public:
  // Binds a loopback socket, listens with a backlog of 0, then starts four connections that are
  // never accepted so the accept queue stays occupied.
  FullListener() {
    auto bound = testing::bind_loopback();
    fd_ = bound.fd;
    port_ = bound.port;
    ::listen(fd_, 0);
    for (int i = 0; i < 4; ++i) {  // fillers, never accepted
      // SOCK_NONBLOCK lets each connect return immediately even when the queue is already full,
      // which is why its result is ignored.
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&bound.address), sizeof bound.address);
      fillers_.push_back(c);
    }
  }
  // Fillers are closed before the listener; the queue is only full while both are open.
  ~FullListener() {
    for (const int c : fillers_) ::close(c);
    ::close(fd_);
  }
  // Copying is forbidden because two copies would close the same descriptors twice.
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Held open for the object's lifetime, since closing a filler would free a place in the queue.
  std::vector<int> fillers_;
};

// Each case checks the message, the short badge, both advice texts, and that the system's own
// error text is kept apart from the message.
TEST(NetworkTransport, EveryWayOfNotReachingAPrinterReadsAsAdviceWithoutTheSystemsWords) {
  ClosedPort closed;
  FullListener full;
  const std::string refused = "127.0.0.1:" + std::to_string(closed.port());
  const std::string silent = "127.0.0.1:" + std::to_string(full.port());
  struct Case {
    std::string target;
    std::string message;
    std::string badge;
    std::string remedy;
  };
  const Case cases[] = {
      {refused, "printer " + refused + " tidak menjawab: sambungan ditolak", "Printer tidak menjawab: sambungan ditolak",
       "periksa apakah printer menyala dan nomor port-nya benar"},
      {silent, "printer " + silent + " tidak menjawab: tidak ada jawaban", "Printer tidak menjawab: tidak ada jawaban",
       "periksa apakah printer menyala dan tersambung ke jaringan"},
      {"kasir:99999", "alamat printer tidak valid (kasir:99999): nomor port tidak valid",
       "Alamat printer tidak valid: nomor port tidak valid", "periksa alamat printer di menu Printer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The 300 ms limit keeps the silent case short; the refused and invalid cases fail without
    // waiting for it.
    const auto link = PrinterLink::open(PrinterKind::Network, c.target, std::nullopt, std::chrono::milliseconds(300));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message, c.message);
    EXPECT_EQ(link.error().badge, c.badge);
    // unreachable_text joins the message, a clause that depends on the job kind, and the remedy
    // for that failure; receipt and drawer differ only in that middle clause.
    EXPECT_EQ(unreachable_text(link.error(), JobKind::Receipt),
              c.message + ". Struk tidak dicetak; " + c.remedy + " lalu coba lagi.");
    EXPECT_EQ(unreachable_text(link.error(), JobKind::Drawer),
              c.message + ". Laci tidak dibuka; " + c.remedy + " lalu coba lagi.");
    EXPECT_FALSE(link.error().system.empty());
    // The system text must be present for the log yet appear nowhere in the message the user
    // reads.
    EXPECT_EQ(c.message.find(link.error().system), std::string::npos);
  }
  // A name the resolver does not know (or cannot look up without a network): the system's words
  // stay in the log.
  const auto unknown = PrinterLink::open(PrinterKind::Network, "printer.invalid", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("alamat printer tidak valid (printer.invalid:9100): nama printer "))
      << unknown.error().message;
  EXPECT_EQ(unknown.error().message.find(unknown.error().system), std::string::npos);
}

// ---- serial ----

class PseudoTerminal {
 public:
  PseudoTerminal() {
    char name[256] = {};
    // openpty fills `name` with the slave's path; on failure path_ stays empty, which each test
    // checks before using the terminal.
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
  }
  ~PseudoTerminal() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

  // Reads exactly `n` bytes from the master side (what the port transmitted), or fewer on time-out.
  std::vector<std::uint8_t> read_master(std::size_t n) const {
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[4096];
    while (out.size() < n) {
      pollfd pfd{master_, POLLIN, 0};
      // Each wait is limited to 10 s, so a piece that never comes ends the loop with fewer bytes
      // instead of hanging the test.
      if (poll(&pfd, 1, 10'000) <= 0) break;
      // The read is capped at the bytes still missing, so bytes of a following piece are never
      // consumed here.
      const ssize_t r = read(master_, buffer, std::min(sizeof buffer, n - out.size()));
      if (r <= 0) break;
      out.insert(out.end(), buffer, buffer + r);
    }
    return out;
  }
  // Nothing more is waiting on the master side.
  [[nodiscard]] bool master_empty() const {
    pollfd pfd{master_, POLLIN, 0};
    // A zero time-out makes poll return 0 at once when nothing is readable, and a positive count
    // when data is waiting.
    return poll(&pfd, 1, 0) == 0;
  }

 private:
  int master_ = -1;
  // Keeping the slave open here means the terminal stays alive after send_serial closes its own
  // descriptor, so the master can still be read.
  int slave_ = -1;
  std::string path_;
};

// Drops the given capabilities in this (child) process, so that TIOCEXCL (CAP_SYS_ADMIN) or file
// permissions (CAP_DAC_OVERRIDE) apply to it as to a normal user.
bool drop_capabilities(std::initializer_list<int> capabilities) {
  // Version 3 of the header uses two data structs to cover 64 capability bits; pid 0 means the
  // calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : capabilities) {
    // cap / 32 picks the struct and cap % 32 the bit, e.g. capability 40 clears bit 8 of data[1]
    // in all three sets.
    const auto bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  // Returns true only when the kernel accepts the reduced sets.
  return syscall(SYS_capset, &header, data) == 0;
}

// Runs send_serial in a child process without `capabilities` and gives its result text.
std::string send_serial_elsewhere(const std::string& path,
                                  std::initializer_list<int> capabilities = {CAP_SYS_ADMIN}) {
  // The pipe carries the child's result text back to the parent.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // If the capabilities cannot be dropped this text is sent instead, and the caller's string
    // comparison fails with it.
    std::string text = "capset failed";
    if (drop_capabilities(capabilities)) {
      // The child sends the two bytes 0x1B 0x40 without an observer, so only whether the port
      // opens matters.
      const auto sent = send_serial(path, std::nullopt, std::vector<std::uint8_t>{0x1B, 0x40});
      text = sent ? "sent" : sent.error();
    }
    (void)!write(fds[1], text.data(), text.size());
    // _exit ends the forked copy without running exit handlers or the test framework's teardown a
    // second time.
    _exit(0);
  }
  // The parent must close its write end, or the read loop below would never see end of file after
  // the child exits.
  close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaps the child so no zombie remains; its exit status is not used.
  waitpid(pid, &status, 0);
  return text;
}

// The observer's opened hook inspects the port settings after configuration and before any write,
// then tries a second open while the job still holds the port.
TEST(SerialTransport, WritesRaw8N1In512BytePiecesAndHoldsThePortExclusively) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.path().empty());
  const auto job = random_bytes(1300);
  std::vector<std::size_t> pieces;
  std::vector<std::uint8_t> arrived;
  std::string second_open;
  SerialObserver observer{
      .opened =
          [&](int fd) {
            termios tio{};
            ASSERT_EQ(tcgetattr(fd, &tio), 0);
            // No baud is given, so the port is set to 9600 in both directions.
            EXPECT_EQ(cfgetospeed(&tio), B9600);
            EXPECT_EQ(cfgetispeed(&tio), B9600);
            EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
            EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
            EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
            EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
            EXPECT_EQ(tio.c_oflag & OPOST, 0u);
            EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
            // While this job holds the port, another process cannot open it.
            second_open = send_serial_elsewhere(pty.path());
          },
      .wrote =
          [&](std::size_t piece) {
            // The wrote hook runs after each piece; reading it and then finding the master empty
            // shows pieces are written one at a time.
            pieces.push_back(piece);
            const auto got = pty.read_master(piece);
            EXPECT_EQ(got.size(), piece);
            EXPECT_TRUE(pty.master_empty());  // the piece, and nothing of the next one yet
            arrived.insert(arrived.end(), got.begin(), got.end());
          },
  };
  ASSERT_TRUE(send_serial(pty.path(), std::nullopt, job, &observer));
  // 1300 bytes split as 512 + 512 + 276.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{512, 512, 276}));
  EXPECT_EQ(arrived, job);
  EXPECT_EQ(second_open, "port " + pty.path() +
                             " tidak bisa dibuka: port sedang dipakai program lain. Struk tidak dicetak; tutup program "
                             "lain yang memakai printer lalu coba lagi.");
  // Released again once the job is done.
  EXPECT_EQ(send_serial_elsewhere(pty.path()), "sent");
}

TEST(SerialTransport, SpeedComesFromBaud) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.path().empty());
  speed_t seen = 0;
  // Only the opened hook is used; wrote is left empty.
  SerialObserver observer{.opened = [&](int fd) {
    termios tio{};
    tcgetattr(fd, &tio);
    seen = cfgetospeed(&tio);
  }, .wrote = {}};
  ASSERT_TRUE(send_serial(pty.path(), 115200, std::vector<std::uint8_t>{7}, &observer));
  EXPECT_EQ(seen, B115200);
  // The single byte still arrives at the new speed.
  EXPECT_EQ(pty.read_master(1), std::vector<std::uint8_t>{7});
  // Rates without a constant: serial_speed_test.cpp.
}

TEST(SerialTransport, NonTerminalsAreNeitherWrittenNorCreated) {
  const testing::TempConfigHome home;  // a private folder
  const auto file = home.dir() / "not-a-port";
  // The file gets known content so any write or truncation by the transport would show.
  std::ofstream(file) << "keep me";
  struct stat before{};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  EXPECT_EQ(send_to_printer(PrinterKind::Serial, file.string(), std::nullopt, std::vector<std::uint8_t>{0x1B, 0x40}),
            std::unexpected("port " + file.string() +
                            " tidak bisa dibuka: ini bukan port serial. Struk tidak dicetak; pilih port printer "
                            "yang benar di menu Printer lalu coba lagi."));
  struct stat after{};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // Equal size and modification time show the file was neither opened for writing nor truncated.
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");

  const auto missing = home.dir() / "ttyUSB9";
  EXPECT_EQ(send_serial(missing.string(), std::nullopt, std::vector<std::uint8_t>{1}),
            std::unexpected("port " + missing.string() +
                            " tidak bisa dibuka: perangkat tidak ditemukan. Struk tidak dicetak; pastikan printer "
                            "menyala dan sudah dipasangkan lalu coba lagi."));
  // The missing path must not be created by the attempt to open it.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(SerialTransport, APortWithoutPermissionSaysWhatToAskFor) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.path().empty());
  // Mode 0 removes every permission; the child then drops the capabilities that would let a
  // privileged process pass the permission check anyway.
  ASSERT_EQ(chmod(pty.path().c_str(), 0), 0);
  EXPECT_EQ(send_serial_elsewhere(pty.path(), {CAP_SYS_ADMIN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}),
            "port " + pty.path() +
                " tidak bisa dibuka: tidak ada izin memakai port ini. Struk tidak dicetak; minta pengelola komputer "
                "memberi izin port ini (grup dialout) lalu coba lagi.");
}

// ---- system print queue ----

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}


// Replaces PATH for the life of the object.
class ScopedPath {
 public:
  // PATH may be unset, so a null getenv result is stored as an empty string.
  explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string old_;
};

TEST(SystemTransport, MissingLpIsReported) {
  const testing::TempConfigHome empty;  // a folder without programs
  // With PATH naming only an empty folder, lp cannot be found, and the message carries the
  // system's reason text.
  const ScopedPath path(empty.dir().string());
  EXPECT_EQ(send_to_printer(PrinterKind::System, "receipt", std::nullopt, std::vector<std::uint8_t>{1}),
            std::unexpected(std::string("perintah lp tidak tersedia: No such file or directory")));
}

// A stand-in "lp" first in PATH: a shell script, so that its arguments and input can be checked.
class FakeLp : public ::testing::Test {
 protected:
  // Writes a shell script named lp, makes it runnable by its owner, and puts its folder first in
  // PATH.
  void install(const std::string& body) {
    const auto script = folder_.dir() / "lp";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    // owner_all replaces the mode with read, write and execute for the owner only.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // On a second install, emplace destroys the previous ScopedPath first, so the value the new
    // one saves for restoring is still the original PATH.
    path_.emplace(folder_.dir().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  }
  std::string file(std::string_view name) const { return (folder_.dir() / name).string(); }

  testing::TempConfigHome folder_;
  std::optional<ScopedPath> path_;
};

TEST_F(FakeLp, PassesSixArgumentsWithoutAShellAndTheBytesOnStandardInput) {
  // The script writes one argument per line to one file, copies its standard input to another, and
  // prints a line on success.
  install("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + file("args") + "'; cat > '" + file("input") +
          "'; echo queued");
  // The queue name is full of shell metacharacters; arriving intact as a single argument shows lp
  // is started without a shell.
  const std::string queue = "kasir; rm -rf / $(id) \"'";
  const auto job = random_bytes(200'000);  // more than a pipe holds
  ASSERT_TRUE(send_to_printer(PrinterKind::System, queue, std::nullopt, job));
  // Exactly six arguments in order: destination, raw option and title.
  EXPECT_EQ(read_text(file("args")), "-d\n" + queue + "\n-o\nraw\n-t\nStruk Kelvara POS\n");
  EXPECT_EQ(read_text(file("input")), std::string(job.begin(), job.end()));
}

TEST_F(FakeLp, RefusalShowsTheQueueAndTheTrimmedComplaint) {
  // The complaint has leading spaces, a trailing CR LF and an empty line on stderr, with exit
  // status 3; the expected text shows it trimmed while the queue name keeps its spaces inside
  // quotes.
  install("cat > /dev/null; printf '  lp: printer mati\\r\\n\\n' >&2; exit 3");
  EXPECT_EQ(send_to_printer(PrinterKind::System, " receipt ", std::nullopt, std::vector<std::uint8_t>{1, 2}),
            std::unexpected(std::string("printer \" receipt \" menolak tugas cetak: lp: printer mati")));
}

TEST_F(FakeLp, AnLpThatStopsReadingIsAnsweredWithItsRefusalWithoutEndingThisProcess) {
  const auto job = random_bytes(1 << 20);  // far more than a pipe holds
  // Refuses before reading: its complaint, as for any refusal, not the broken pipe.
  install("echo 'lp: gone' >&2; exit 1");
  EXPECT_EQ(send_to_printer(PrinterKind::System, "receipt", std::nullopt, job),
            std::unexpected(std::string("printer \"receipt\" menolak tugas cetak: lp: gone")));
  // Claims success without having read the job: the job did not arrive whole.
  install("exit 0");
  // The test only reaches this comparison if the write to a closed pipe does not end the process.
  EXPECT_EQ(send_to_printer(PrinterKind::System, "receipt", std::nullopt, job),
            std::unexpected(std::string("gagal mengirim ke antrean cetak: Broken pipe")));
}

class CupsTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without CUPS_SERVER the print server is absent, so every test in this fixture is skipped.
    if (!std::getenv("CUPS_SERVER")) GTEST_SKIP() << "needs the private cupsd of tests/services.sh (CUPS_SERVER unset)";
  }
};

TEST_F(CupsTransport, RawQueueDeliversTheJobUnchangedWithItsTitle) {
  LoopbackPrinter printer;
  ASSERT_TRUE(printer.ok());
  // Creates an enabled queue "receipt" whose socket backend points at the loopback printer, with
  // the raw model so the bytes pass through unfiltered.
  ASSERT_EQ(testing::shell("lpadmin -p receipt -E -v socket://127.0.0.1:" + std::to_string(printer.port()) +
                           " -m raw 2>/dev/null"),
            0);
  const PrinterConfig config{PrinterKind::System, "receipt", 80, 2, true, true, false, std::nullopt};
  const auto job = build_receipt_job(config, testing::make_png(300, 200));
  ASSERT_TRUE(job) << job.error();
  const auto sent = send_to_printer(PrinterKind::System, "receipt", std::nullopt, *job);
  ASSERT_TRUE(sent) << sent.error();
  // The listener receives exactly the bytes of the built receipt, so the queue altered nothing.
  EXPECT_EQ(printer.received(), *job);

  // The title is not in the data; the print server records it in its page log.
  const char* page_log = std::getenv("KELVARA_CUPS_PAGE_LOG");
  ASSERT_NE(page_log, nullptr);
  bool titled = false;
  // Polls up to 600 times at 50 ms, about 30 s, for the page-log line carrying the title.
  for (int i = 0; i < 600 && !titled; ++i) {
    titled = read_text(page_log).find("|Struk Kelvara POS\n") != std::string::npos;
    if (!titled) usleep(50'000);  // the scheduler writes the line once the backend has finished
  }
  EXPECT_TRUE(titled) << read_text(page_log);
  (void)testing::shell("lpadmin -x receipt");
}

TEST_F(CupsTransport, UnknownQueueIsRefusedWithLpsComplaint) {
  // A small job and one larger than a pipe buffer, which lp leaves unread when it gives up.
  for (const auto& job : {escpos::drawer_pulse(), random_bytes(1 << 20)}) {
    SCOPED_TRACE(job.size());
    EXPECT_EQ(send_to_printer(PrinterKind::System, "tidak-ada", std::nullopt, job),
              std::unexpected(std::string(
                  "printer \"tidak-ada\" menolak tugas cetak: lp: Error - The printer or class does not exist.")));
  }
}

}  // namespace
}  // namespace kelvara::print
