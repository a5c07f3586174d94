#include "platform/serial_port.hpp"

#include "util/text.hpp"

// Linux's own terminal interface (termios2) instead of <termios.h>: only it carries a speed that
// has no Bnnn constant (BOTHER). The two headers define the same names and cannot be mixed.
#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

namespace kelvara::platform {

namespace {

struct Speed {
  std::uint32_t rate;
  tcflag_t constant;
};

constexpr std::array SPEEDS = {
    Speed{50, B50},         Speed{75, B75},         Speed{110, B110},       Speed{134, B134},
    Speed{150, B150},       Speed{200, B200},       Speed{300, B300},       Speed{600, B600},
    Speed{1200, B1200},     Speed{1800, B1800},     Speed{2400, B2400},     Speed{4800, B4800},
    Speed{9600, B9600},     Speed{19200, B19200},   Speed{38400, B38400},   Speed{57600, B57600},
    Speed{115200, B115200}, Speed{230400, B230400}, Speed{460800, B460800}, Speed{500000, B500000},
    Speed{576000, B576000}, Speed{921600, B921600}, Speed{1000000, B1000000}, Speed{1152000, B1152000},
    Speed{1500000, B1500000}, Speed{2000000, B2000000}, Speed{2500000, B2500000}, Speed{3000000, B3000000},
    Speed{3500000, B3500000}, Speed{4000000, B4000000},
};

// The speed field of c_cflag: the rate's own constant where there is one (what the kernel itself
// reports back for such a rate, so other programs reading the port see the usual value), else
// BOTHER with the rate in c_ispeed/c_ospeed. The input speed field is left 0: "same as output".
tcflag_t speed_bits(std::uint32_t baud) {
  for (const auto& s : SPEEDS) {
    if (s.rate == baud) return s.constant;
  }
  return BOTHER;
}

// Raw mode as cfmakeraw() sets it, then 8N1 without flow control, receiver on, modem lines ignored,
// writes that never wait for input (VMIN = VTIME = 0) and the speed both ways.
void configure(termios2& tio, std::uint32_t baud) {
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
  tio.c_cflag |= CS8 | CLOCAL | CREAD | speed_bits(baud);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
}

}  // namespace

std::expected<SerialPort, SerialPort::OpenError> SerialPort::open(const std::string& path, std::uint32_t baud) {
  const auto failed = [](int code) { return std::unexpected(OpenError{code, errno_text(code)}); };
  // O_NONBLOCK: opening must not wait for a modem's carrier; writes wait in poll() instead.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  SerialPort port(fd);  // closes on every failure below
  // Only a terminal is configured or written: a regular file or a disk is left alone.
  termios2 tio{};
  if (ioctl(fd, TCGETS2, &tio) != 0) return failed(errno);
  if (ioctl(fd, TIOCEXCL) != 0) return failed(errno);
  // Zero would hang up the line rather than set a speed.
  if (baud == 0) return failed(EINVAL);
  configure(tio, baud);
  if (ioctl(fd, TCSETS2, &tio) != 0) return failed(errno);
  return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    SerialPort old(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SerialPort::~SerialPort() {
  if (fd_ < 0) return;
  // The exclusive flag belongs to the terminal, not to this descriptor: it would outlive us while
  // anyone else (a modem manager, a getty) still holds the device open.
  (void)ioctl(fd_, TIOCNXCL);
  ::close(fd_);
}

std::expected<void, std::string> SerialPort::write_all(std::span<const std::uint8_t> bytes,
                                                       std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(errno_text(errno));
    // The port's buffer is full: wait until it takes data again, within the time left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected("Operation timed out");
    pollfd pfd{fd_, POLLOUT, 0};
    const int rc = poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
    if (rc == 0) return std::unexpected("Operation timed out");
    if (rc > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pfd.revents & POLLOUT))
      return std::unexpected(errno_text(EIO));
  }
  return {};
}

std::expected<void, std::string> SerialPort::drain() {
  // TCSBRK with a non-zero argument sends no break: it only waits for the output, as tcdrain() does.
  while (ioctl(fd_, TCSBRK, 1) != 0) {
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
  return {};
}

std::expected<std::size_t, std::string> SerialPort::read_some(std::span<std::uint8_t> into,
                                                             std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) {
      if (n > 0 || into.empty()) return static_cast<std::size_t>(n);
    } else if (errno != EINTR && errno != EAGAIN) {
      return std::unexpected(errno_text(errno));
    }
    // VMIN = VTIME = 0 and O_NONBLOCK: nothing there yet; wait for it within the time left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd pfd{fd_, POLLIN, 0};
    const int rc = poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
    if (rc == 0) return 0;
    if (rc > 0 && (pfd.revents & (POLLERR | POLLNVAL))) return std::unexpected(errno_text(EIO));
    // A hung-up pseudo-terminal keeps reporting POLLHUP without data: nothing more will come.
    if (rc > 0 && (pfd.revents & POLLHUP) && !(pfd.revents & POLLIN)) return 0;
  }
}

void SerialPort::discard_input() { (void)ioctl(fd_, TCFLSH, TCIFLUSH); }

std::expected<std::vector<std::string>, std::string> enumerate_serial_ports() {
  const char* const root = "/sys/class/tty";
  DIR* dir = opendir(root);
  if (!dir) return std::unexpected(errno_text(errno));
  std::vector<std::string> paths;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string base = std::string(root) + "/" + name;
    // Virtual terminals and pseudo-terminals have no device behind them.
    if (access((base + "/device").c_str(), F_OK) != 0) continue;
    // The 8250 driver registers slots for UARTs that are not there; their type is 0 (PORT_UNKNOWN).
    std::ifstream type(base + "/type");
    int uart_type = -1;
    if (type >> uart_type && uart_type == 0) continue;
    paths.push_back("/dev/" + name);
  }
  closedir(dir);
  return paths;
}

}  // namespace kelvara::platform
