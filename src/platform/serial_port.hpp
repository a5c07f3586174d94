#pragma once

// A serial port through termios: raw 8N1 without flow control, held for exclusive use.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kelvara::platform {

class SerialPort {
 public:
  // Opens the terminal device at `path` (never creating or truncating anything), takes it for
  // exclusive use (TIOCEXCL) and sets raw mode, 8 data bits, no parity, 1 stop bit, no hardware
  // or XON/XOFF flow control, receiver on, modem control lines ignored, at `baud` both ways: any
  // rate, including those without a Bnnn constant, which the driver rounds as its hardware can.
  // The error is the system's: a speed of 0 (which would hang up the line) is EINVAL, a file that
  // is no terminal ENOTTY.
  struct OpenError {
    int code = 0;      // errno
    std::string text;  // its text
  };
  [[nodiscard]] static std::expected<SerialPort, OpenError> open(const std::string& path, std::uint32_t baud);

  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  // Writes all of `bytes`, waiting at most `timeout` in total for the port to accept them.
  [[nodiscard]] std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes,
                                                           std::chrono::milliseconds timeout);

  // Waits until everything written has been transmitted.
  [[nodiscard]] std::expected<void, std::string> drain();

  // Reads what the device has sent, up to `into.size()` bytes, waiting at most `timeout` for the
  // first of them: 0 when nothing came in time.
  [[nodiscard]] std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> into,
                                                                  std::chrono::milliseconds timeout);

  // Drops whatever the device sent that nobody has read yet (tcflush TCIFLUSH).
  void discard_input();

  [[nodiscard]] int native_handle() const { return fd_; }

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Device paths of the serial ports the kernel knows (/sys/class/tty entries backed by a device,
// without 8250 slots that have no UART), unsorted.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> enumerate_serial_ports();

}  // namespace kelvara::platform
