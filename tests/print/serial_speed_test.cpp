// Serial speeds read back through Linux's termios2, which (unlike <termios.h>) shows any rate.
#include "print/transport.hpp"

#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace kelvara::print {
namespace {

// A pseudo-terminal opened without <pty.h>, whose <termios.h> cannot live beside <asm/termbits.h>.
class Pty {
 public:
  // If opening, granting or unlocking fails, path_ stays empty. The tests check for that before
  // using the port.
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // grantpt and unlockpt must both succeed before the slave side named by ptsname_r can be
    // opened.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[256] = {};
    if (ptsname_r(master_, name, sizeof name) == 0) path_ = name;
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  // One byte the port transmitted, or none when nothing came.
  [[nodiscard]] std::optional<std::uint8_t> read_byte() const {
    pollfd pfd{master_, POLLIN, 0};
    std::uint8_t byte = 0;
    // This waits up to ten seconds. A timeout, a poll error or a failed read all give nullopt.
    if (poll(&pfd, 1, 10'000) != 1 || read(master_, &byte, 1) != 1) return std::nullopt;
    return byte;
  }

 private:
  int master_ = -1;
  std::string path_;
};

// The opened callback reads termios2 from the descriptor send_serial opened, after it has set the
// port up. Standard rates keep their Bnnn code in CBAUD. Any other rate, up to 4294967295, is
// marked BOTHER, with the exact number in c_ospeed and c_ispeed.
TEST(SerialSpeed, AnyRateIsSetBothWays) {
  struct Case {
    std::uint32_t baud;
    tcflag_t field;  // what c_cflag's speed field holds afterwards
  };
  const Case cases[] = {
      {9600, B9600}, {115200, B115200}, {250000, BOTHER}, {31250, BOTHER}, {12345, BOTHER}, {4294967295u, BOTHER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    Pty pty;
    ASSERT_FALSE(pty.path().empty());
    std::optional<termios2> seen;
    SerialObserver observer{.opened =
                                [&](int fd) {
                                  termios2 tio{};
                                  if (ioctl(fd, TCGETS2, &tio) == 0) seen = tio;
                                },
                            .wrote = {}};
    const auto sent = send_serial(pty.path(), c.baud, std::vector<std::uint8_t>{7}, &observer);
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->c_ospeed, c.baud);
    EXPECT_EQ(seen->c_ispeed, c.baud);
    EXPECT_EQ(seen->c_cflag & CBAUD, c.field);
    EXPECT_EQ(seen->c_cflag & CIBAUD, 0u);  // input at the output's speed
    // 8 data bits, no parity, one stop bit and no RTS/CTS flow control.
    EXPECT_EQ(seen->c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    // The single byte 7 sent through the slave must come out on the master side.
    EXPECT_EQ(pty.read_byte(), 7);
  }
}

// In termios a speed of zero means hang up, so send_to_printer must refuse 0 with the cashier's
// message instead of opening the port at that rate.
TEST(SerialSpeed, ZeroWouldHangUpAndIsRefused) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  EXPECT_EQ(send_to_printer(PrinterKind::Serial, pty.path(), 0, std::vector<std::uint8_t>{7}),
            std::unexpected("port " + pty.path() +
                            " tidak bisa dibuka: port tidak menerima kecepatan (baud) ini. Struk tidak dicetak; "
                            "pilih kecepatan lain di menu Printer lalu coba lagi."));
}

}  // namespace
}  // namespace kelvara::print
