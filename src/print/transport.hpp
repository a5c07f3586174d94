#pragma once

// Delivery of a finished ESC/POS byte stream to a printer: print queue, raw TCP or serial port.

#include "print/printer_config.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace kelvara::print {

inline constexpr std::string_view PRINT_JOB_TITLE = "Struk Kelvara POS";
inline constexpr std::uint16_t DEFAULT_PRINTER_PORT = 9100;
inline constexpr std::chrono::seconds PRINTER_CONNECT_TIMEOUT{5};
inline constexpr std::chrono::seconds PRINTER_SEND_TIMEOUT{5};
inline constexpr std::uint32_t SERIAL_DEFAULT_BAUD = 9600;
inline constexpr std::chrono::seconds SERIAL_WRITE_TIMEOUT{10};
inline constexpr std::size_t SERIAL_CHUNK_BYTES = 512;

// Hands `bytes` over completely, or gives the cashier's message. Blocking.
[[nodiscard]] std::expected<void, std::string> send_to_printer(PrinterKind kind, const std::string& target,
                                                               std::optional<std::uint32_t> baud,
                                                               std::span<const std::uint8_t> bytes);

// "lp -d <queue> -o raw -t <title>" with the bytes on its standard input.
[[nodiscard]] std::expected<void, std::string> send_system(const std::string& queue, std::span<const std::uint8_t> bytes);

// Raw TCP (port 9100 unless the target names one).
[[nodiscard]] std::expected<void, std::string> send_network(const std::string& target, std::span<const std::uint8_t> bytes);

// Observers for tests: the open port before the first write, and each piece once it is written.
struct SerialObserver {
  std::function<void(int fd)> opened;
  std::function<void(std::size_t piece)> wrote;
};

[[nodiscard]] std::expected<void, std::string> send_serial(const std::string& target, std::optional<std::uint32_t> baud,
                                                           std::span<const std::uint8_t> bytes,
                                                           const SerialObserver* observer = nullptr);

// The address text of a network target: the target itself when it holds a ":", else target + ":9100".
[[nodiscard]] std::string network_address_text(std::string_view target);

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The first socket address of an address text ("1.2.3.4:9100", "[::1]:9100" taken literally, else
// "host:port" through the name resolver), or the cashier's message.
[[nodiscard]] std::expected<SocketAddress, std::string> resolve_printer_address(const std::string& address);

// "1.2.3.4:9100" or "[::1]:9100".
[[nodiscard]] std::string socket_address_text(const SocketAddress& address);

}  // namespace kelvara::print
