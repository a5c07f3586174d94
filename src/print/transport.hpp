#pragma once

// Delivery of a finished ESC/POS byte stream to a printer: print queue, raw TCP or serial port.

#include "platform/serial_port.hpp"
#include "print/printer_config.hpp"
#include "util/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <sys/socket.h>

namespace kelvara::print {

inline constexpr std::string_view PRINT_JOB_TITLE = "Struk Kelvara POS";
inline constexpr std::uint16_t DEFAULT_PRINTER_PORT = 9100;
inline constexpr std::chrono::seconds PRINTER_CONNECT_TIMEOUT{5};
inline constexpr std::chrono::seconds PRINTER_SEND_TIMEOUT{5};
inline constexpr std::uint32_t SERIAL_DEFAULT_BAUD = 9600;
inline constexpr std::chrono::seconds SERIAL_WRITE_TIMEOUT{10};
inline constexpr std::size_t SERIAL_CHUNK_BYTES = 512;

enum class JobKind { Receipt, Drawer };

// Why a printer could not be reached, in the cashier's words, with the system's own for the log.
struct Unreachable {
  // "printer 127.0.0.1:9100 tidak menjawab: sambungan ditolak", "port /dev/ttyUSB0 tidak bisa
  // dibuka: perangkat tidak ditemukan", "alamat printer tidak valid (kasir:9100): nama printer
  // tidak ditemukan"
  std::string message;
  // One short line for a badge: "Printer tidak menjawab: sambungan ditolak".
  std::string badge;
  // What the cashier checks: "periksa apakah printer menyala dan kabelnya terpasang".
  std::string_view remedy;
  // The system's words ("Connection refused"): for the log, never for the cashier.
  std::string system;
};

// Nothing went out: "<what>. Struk tidak dicetak; <remedy> lalu coba lagi." ("Laci tidak dibuka; "
// for the drawer). Every refusal before a job is worded so.
[[nodiscard]] std::string not_done_text(std::string_view what, JobKind job, std::string_view remedy);

// not_done_text of the link's message and remedy.
[[nodiscard]] std::string unreachable_text(const Unreachable& why, JobKind job);

// A job cut short on its way: "<failure>. Struk mungkin tidak tercetak lengkap; periksa printer lalu
// coba lagi." ("Laci mungkin tidak terbuka; " for the drawer).
[[nodiscard]] std::string cut_short_text(std::string_view failure, JobKind job);

// Writes the failure with the system's words to the program's log (standard error).
void log_unreachable(const Unreachable& why);

// Hands `bytes` over completely, or gives the cashier's message. Blocking.
[[nodiscard]] std::expected<void, std::string> send_to_printer(PrinterKind kind, const std::string& target,
                                                               std::optional<std::uint32_t> baud,
                                                               std::span<const std::uint8_t> bytes);

// How long `lp` may take to queue a job: a large receipt to a slow print server takes seconds, one
// that hangs would otherwise hold the job (and the end of the program) for ever.
inline constexpr std::chrono::seconds LP_TIMEOUT{90};

// "lp -d <queue> -o raw -t <title>" with the bytes on its standard input; killed after `timeout`.
[[nodiscard]] std::expected<void, std::string> send_system(const std::string& queue, std::span<const std::uint8_t> bytes,
                                                           std::chrono::milliseconds timeout = LP_TIMEOUT);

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
// "host:port" through the name resolver), or why not.
[[nodiscard]] std::expected<SocketAddress, Unreachable> resolve_printer_address(const std::string& address);

// "1.2.3.4:9100" or "[::1]:9100".
[[nodiscard]] std::string socket_address_text(const SocketAddress& address);

// An open connection to a network printer or an open serial port: what a job is written to, and
// what the printer's real-time status replies are read from. Print queues have no such link.
class PrinterLink {
 public:
  // Connects (network) or opens the port (serial), or says why not.
  // `connect_timeout` bounds the TCP connection only.
  [[nodiscard]] static std::expected<PrinterLink, Unreachable> open(
      PrinterKind kind, const std::string& target, std::optional<std::uint32_t> baud,
      std::chrono::milliseconds connect_timeout = PRINTER_CONNECT_TIMEOUT);

  // Hands over all of `bytes`: "gagal mengirim ke printer: ..." on failure.
  [[nodiscard]] std::expected<void, std::string> send(std::span<const std::uint8_t> bytes,
                                                      const SerialObserver* observer = nullptr);

  // Waits until what was sent has left this computer through a serial port (the output drained).
  // A network link has nothing to wait for: what follows on the stream reaches the printer after.
  [[nodiscard]] std::expected<void, std::string> settle();

  // Reads up to `into.size()` bytes the printer sent, waiting at most `timeout` in all. Fewer
  // bytes (or none) when the time ran out; the link stays usable.
  [[nodiscard]] std::size_t receive(std::span<std::uint8_t> into, std::chrono::milliseconds timeout);

  // Drops whatever the printer sent that has not been read.
  void discard_input();

  // "127.0.0.1:9100" for a network printer, the device path for a serial one.
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] int native_handle() const;

 private:
  PrinterLink(std::variant<UniqueFd, platform::SerialPort> io, std::string name)
      : io_(std::move(io)), name_(std::move(name)) {}
  std::variant<UniqueFd, platform::SerialPort> io_;
  std::string name_;
};

}  // namespace kelvara::print
