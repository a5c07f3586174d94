/*
 * Opens a link to a receipt printer and sends it bytes, over a serial port, a TCP socket, or the
 * system print queue through lp. A network target goes through network_address_text, then
 * resolve_printer_address (a literal IPv4, a literal bracketed IPv6, else a name lookup), then
 * connect_printer, which bounds the connect with poll and then leaves a blocking socket with a
 * send time-out. PrinterLink holds either a SerialPort or a socket in one variant, and each of its
 * methods branches on which one it holds. Each way of not reaching a printer becomes an
 * Unreachable that pairs the cashier's message, badge and remedy with the system's own text, which
 * only goes to the log. not_done_text, unreachable_text and cut_short_text turn these into the
 * sentences the cashier reads.
 */
#include "print/transport.hpp"

#include "platform/process.hpp"
#include "platform/serial_port.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvara::print {

namespace {


// The empty string fails, so "host:" with nothing after the colon has no port; signs and blanks
// fail too.
bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    // Checked after every digit, so the value never goes past 655359 and cannot overflow: "65536"
    // fails on its last digit, and leading zeros pass ("09100" gives 9100).
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" with four decimal numbers.
std::optional<SocketAddress> literal_ipv4(std::string_view text) {
  // The first colon splits host from port, so a text holding more colons after it fails parse_port
  // and is left to the later steps.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  // A host without exactly three dots is not tried as a literal, so a name such as "printer.local"
  // goes on to the name lookup.
  if (!port || std::ranges::count(host, '.') != 3) return std::nullopt;
  SocketAddress out;
  auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(*port);
  if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) != 1) return std::nullopt;
  // Set only after inet_pton succeeded; the length tells connect how much of the storage to read.
  out.length = sizeof(sockaddr_in);
  return out;
}

// "[v6]:port" or "[v6%scope]:port" with a numeric scope.
std::optional<SocketAddress> literal_ipv6(std::string_view text) {
  if (!text.starts_with('[')) return std::nullopt;
  // "[fe80::1%2]:9100" gives the inside "fe80::1%2", then scope 2 and port 9100.
  const auto close = text.find("]:");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inside = text.substr(1, close - 1);
  const auto port = parse_port(text.substr(close + 2));
  if (!port) return std::nullopt;
  std::uint32_t scope = 0;
  if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
    const auto id = inside.substr(percent + 1);
    // Ten digits at most keep the 64-bit sum from overflowing; the 32-bit check then refuses, for
    // example, "4294967296".
    if (!all_digits(id) || id.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : id) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
    scope = static_cast<std::uint32_t>(v);
    inside = inside.substr(0, percent);
  }
  SocketAddress out;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(*port);
  sin6->sin6_scope_id = scope;
  // inet_pton takes no "%scope", which is why the scope was cut off the text above.
  if (inet_pton(AF_INET6, std::string(inside).c_str(), &sin6->sin6_addr) != 1) return std::nullopt;
  out.length = sizeof(sockaddr_in6);
  return out;
}

// 0 once connected, else the errno of the failure.
int connect_with_timeout(int fd, const SocketAddress& address, std::chrono::milliseconds timeout) {
  // The socket is non-blocking, so connect mostly returns EINPROGRESS; after EINTR the attempt
  // also goes on, so both cases wait in poll below.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The time left is recomputed each turn, so a poll interrupted by a signal does not restart
    // the whole time-out; rounding up keeps a remainder under a millisecond from reading as zero.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd pfd{fd, POLLOUT, 0};
    const int rc = poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
    // Writable only means the attempt ended; SO_ERROR holds 0 on success or the errno it failed
    // with.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

// What each way of not reaching a printer means to the cashier, and what to check.
struct Advice {
  std::string_view reason;
  std::string_view remedy;
};

constexpr std::string_view CHECK_NETWORK_PRINTER = "periksa apakah printer menyala dan tersambung ke jaringan";
constexpr std::string_view CHECK_ADDRESS = "periksa alamat printer di menu Printer";

// Maps the errno of connect_printer to a reason and a remedy; any code not listed gets the general
// "sambungan gagal".
Advice connect_advice(int err) {
  switch (err) {
    case ECONNREFUSED: return {"sambungan ditolak", "periksa apakah printer menyala dan nomor port-nya benar"};
    case ETIMEDOUT: return {"tidak ada jawaban", CHECK_NETWORK_PRINTER};
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
      return {"jaringan ke printer tidak terjangkau", "periksa kabel jaringan atau Wi-Fi komputer dan printer"};
    default: return {"sambungan gagal", CHECK_NETWORK_PRINTER};
  }
}

// Maps the errno code of SerialPort::open's error; EINVAL is taken as a baud the port refuses.
Advice serial_advice(int err) {
  constexpr std::string_view CHECK_PAIRED = "pastikan printer menyala dan sudah dipasangkan";
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return {"perangkat tidak ditemukan", CHECK_PAIRED};
    case EACCES:
    case EPERM:
      return {"tidak ada izin memakai port ini",
              "minta pengelola komputer memberi izin port ini (grup dialout)"};
    case EBUSY: return {"port sedang dipakai program lain", "tutup program lain yang memakai printer"};
    case ENOTTY: return {"ini bukan port serial", "pilih port printer yang benar di menu Printer"};
    case EINVAL: return {"port tidak menerima kecepatan (baud) ini", "pilih kecepatan lain di menu Printer"};
    default: return {"port tidak bisa dipakai", CHECK_PAIRED};
  }
}

// The badge is the head and the reason joined, e.g. "Printer tidak menjawab: tidak ada jawaban".
Unreachable unreachable(std::string message, std::string_view badge_head, Advice advice, std::string system) {
  return {std::move(message), std::string(badge_head) + ": " + std::string(advice.reason), advice.remedy,
          std::move(system)};
}

}  // namespace

std::string network_address_text(std::string_view target) {
  if (target.find(':') != std::string_view::npos) return std::string(target);
  return std::string(target) + ":" + std::to_string(DEFAULT_PRINTER_PORT);
}

std::expected<SocketAddress, Unreachable> resolve_printer_address(const std::string& address) {
  if (auto v4 = literal_ipv4(address)) return *v4;
  if (auto v6 = literal_ipv6(address)) return *v6;
  auto invalid = [&](std::string_view why, std::string system) {
    return std::unexpected(unreachable("alamat printer tidak valid (" + address + "): " + std::string(why),
                                       "Alamat printer tidak valid", {why, CHECK_ADDRESS}, std::move(system)));
  };
  // The last colon splits here, so "printer.local:9100" looks up "printer.local" with port 9100.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return invalid("nomor port tidak ada", "invalid socket address");
  const std::string host = address.substr(0, colon);
  const auto port = parse_port(std::string_view(address).substr(colon + 1));
  if (!port) return invalid("nomor port tidak valid", "invalid port value");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service is asked for: the port is written into the chosen address afterwards. The lookup
  // may block while names are resolved.
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno, not in gai_strerror's text.
    std::string system = rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc);
    // A temporary lookup failure points at the computer's own network, not at a wrong address.
    if (rc == EAI_AGAIN) {
      return std::unexpected(unreachable("alamat printer tidak valid (" + address + "): nama printer belum bisa dicari",
                                         "Alamat printer tidak valid",
                                         {"nama printer belum bisa dicari", "periksa sambungan jaringan komputer"},
                                         std::move(system)));
    }
    return invalid("nama printer tidak ditemukan", std::move(system));
  }
  // From here the list is freed on every return, including the address copied out below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  // Only the first address is used.
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // An entry longer than sockaddr_storage is skipped, so the memcpy stays inside it.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress out;
    std::memcpy(&out.storage, ai->ai_addr, ai->ai_addrlen);
    out.length = ai->ai_addrlen;
    // The port goes into whichever structure the family names, in network byte order.
    if (ai->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(&out.storage)->sin_port = htons(*port);
    else reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_port = htons(*port);
    return out;
  }
  return std::unexpected(unreachable("alamat printer tidak ditemukan: " + address, "Alamat printer tidak ditemukan",
                                     {"tidak ada alamat IPv4 atau IPv6", CHECK_ADDRESS}, "no IPv4 or IPv6 address"));
}

// Anything that is not AF_INET is read as IPv6; the scope is shown only when non-zero, in the same
// "[v6%scope]:port" form literal_ipv6 reads.
std::string socket_address_text(const SocketAddress& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.storage.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&address.storage);
    inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
  std::string text = "[" + std::string(host);
  if (sin6->sin6_scope_id != 0) text += "%" + std::to_string(sin6->sin6_scope_id);
  return text + "]:" + std::to_string(ntohs(sin6->sin6_port));
}

namespace {

// An open socket, or the errno of the failure.
std::expected<UniqueFd, int> connect_printer(const SocketAddress& address, std::chrono::milliseconds timeout) {
  // Non-blocking so connect_with_timeout can bound the connect; SOCK_CLOEXEC keeps the socket out
  // of programs started later, such as lp.
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  // UniqueFd owns the descriptor from here, so each failing return below closes it.
  UniqueFd socket(fd);
  if (const int err = connect_with_timeout(fd, address, timeout); err != 0) return std::unexpected(err);
  // Back to blocking sends, each bounded by the send time-out (best effort: without it we still send).
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // When this time-out passes with nothing taken, send fails with EAGAIN or EWOULDBLOCK, which
  // send_socket reports as a stalled printer.
  const timeval send_timeout{.tv_sec = PRINTER_SEND_TIMEOUT.count(), .tv_usec = 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  // A status question of a few bytes behind a job goes out at once, not after the printer's
  // delayed acknowledgement of the job (up to 40 ms).
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

std::expected<void, std::string> send_socket(int fd, std::span<const std::uint8_t> bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    // MSG_NOSIGNAL turns a printer that closed the connection into an EPIPE failure instead of a
    // SIGPIPE that would end the program; a partial send simply loops for the rest.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The system's words go to the log; the cashier reads what happened.
      const int err = errno;
      log_note("printer: gagal mengirim: " + errno_text(err));
      const bool stalled = err == EAGAIN || err == EWOULDBLOCK;
      return std::unexpected(std::string("gagal mengirim ke printer: ") +
                             (stalled ? "printer tidak menerima data selama 5 detik" : "sambungan ke printer terputus"));
    }
    // Zero bytes taken for a non-empty rest is treated as a failure so the loop cannot spin.
    if (n == 0) return std::unexpected("gagal mengirim ke printer: failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Fills `into` from `read_some(rest, time left)` until it is full, `timeout` has passed, or
// read_some gives nothing (the peer closed, failed, or sent nothing in the time left).
template <class ReadSome>
std::size_t receive_within(std::span<std::uint8_t> into, std::chrono::milliseconds timeout, ReadSome read_some) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::size_t got = 0;
  while (got < into.size()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // read_some gets the unfilled rest and the time left, so all reads together stay within
    // `timeout`.
    const std::size_t n = read_some(into.subspan(got), left);
    if (n == 0) break;
    got += n;
  }
  return got;
}

// One read from a socket within `left`: 0 when nothing came, the printer closed, or it failed.
std::size_t receive_some(int fd, std::span<std::uint8_t> into, std::chrono::milliseconds left) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + left;
  for (;;) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (wait.count() <= 0) return 0;
    pollfd pfd{fd, POLLIN, 0};
    const int rc = poll(&pfd, 1, static_cast<int>(wait.count()));
    if (rc < 0 && errno == EINTR) continue;
    // Zero from poll is the time running out; any other poll failure also ends the read with
    // nothing.
    if (rc <= 0) return 0;
    // MSG_DONTWAIT keeps recv from blocking if the readiness has gone; EAGAIN goes back to poll
    // under the same deadline, and 0 from recv means the printer closed.
    const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

}  // namespace

// E.g. for a receipt: what + ". Struk tidak dicetak; " + remedy + " lalu coba lagi."; every job
// kind other than Receipt gets the drawer wording.
std::string not_done_text(std::string_view what, JobKind job, std::string_view remedy) {
  return std::string(what) + (job == JobKind::Receipt ? ". Struk tidak dicetak; " : ". Laci tidak dibuka; ") +
         std::string(remedy) + " lalu coba lagi.";
}

std::string unreachable_text(const Unreachable& why, JobKind job) {
  return not_done_text(why.message, job, why.remedy);
}

// For failures after sending began: the receipt may be partly printed, or the drawer partly
// signalled, rather than not done at all.
std::string cut_short_text(std::string_view failure, JobKind job) {
  return std::string(failure) + (job == JobKind::Receipt ? ". Struk mungkin tidak tercetak lengkap; "
                                                         : ". Laci mungkin tidak terbuka; ") +
         "periksa printer lalu coba lagi.";
}

// The system's text goes only here, never to the cashier.
void log_unreachable(const Unreachable& why) {
  log_note("printer: " + why.message + " (" + why.system + ")");
}

std::expected<PrinterLink, Unreachable> PrinterLink::open(PrinterKind kind, const std::string& target,
                                                          std::optional<std::uint32_t> baud,
                                                          std::chrono::milliseconds connect_timeout) {
  if (kind == PrinterKind::Serial) {
    // Without a configured baud the port opens at SERIAL_DEFAULT_BAUD.
    auto port = platform::SerialPort::open(target, baud.value_or(SERIAL_DEFAULT_BAUD));
    if (!port) {
      const Advice advice = serial_advice(port.error().code);
      return std::unexpected(unreachable("port " + target + " tidak bisa dibuka: " + std::string(advice.reason),
                                         "Port tidak bisa dibuka", advice, port.error().text));
    }
    return PrinterLink(std::move(*port), target);
  }
  // A system queue is sent to through lp, never through a link, so opening one is refused with its
  // own badge.
  if (kind != PrinterKind::Network) {
    return std::unexpected(Unreachable{"antrean cetak tidak punya sambungan langsung", "Antrean cetak",
                                       CHECK_ADDRESS, "a print queue has no direct link"});
  }
  auto address = resolve_printer_address(network_address_text(target));
  if (!address) return std::unexpected(std::move(address.error()));
  // Messages name the resolved address, not the configured target; a serial link is named by its
  // device path instead.
  std::string name = socket_address_text(*address);
  auto socket = connect_printer(*address, connect_timeout);
  if (!socket) {
    const Advice advice = connect_advice(socket.error());
    return std::unexpected(unreachable("printer " + name + " tidak menjawab: " + std::string(advice.reason),
                                       "Printer tidak menjawab", advice, errno_text(socket.error())));
  }
  return PrinterLink(std::move(*socket), std::move(name));
}

int PrinterLink::native_handle() const {
  if (const auto* port = std::get_if<platform::SerialPort>(&io_)) return port->native_handle();
  return std::get<UniqueFd>(io_).get();
}

std::expected<void, std::string> PrinterLink::send(std::span<const std::uint8_t> bytes, const SerialObserver* observer) {
  auto* port = std::get_if<platform::SerialPort>(&io_);
  // A socket takes the whole buffer in send_socket; a serial port gets pieces of
  // SERIAL_CHUNK_BYTES, each bounded by SERIAL_WRITE_TIMEOUT and reported to observer->wrote once
  // written.
  if (!port) return send_socket(native_handle(), bytes);
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t piece = std::min(SERIAL_CHUNK_BYTES, bytes.size() - done);
    if (auto written = port->write_all(bytes.subspan(done, piece), SERIAL_WRITE_TIMEOUT); !written) {
      log_note("printer: " + name_ + ": gagal mengirim: " + written.error());
      return std::unexpected("gagal mengirim ke printer: port " + name_ + " tidak menerima data");
    }
    done += piece;
    if (observer && observer->wrote) observer->wrote(piece);
  }
  return {};
}

// Only a serial port drains its output here; a socket returns success at once.
std::expected<void, std::string> PrinterLink::settle() {
  auto* port = std::get_if<platform::SerialPort>(&io_);
  if (!port) return {};
  if (auto drained = port->drain(); !drained) {
    log_note("printer: " + name_ + ": gagal mengirim: " + drained.error());
    return std::unexpected("gagal mengirim ke printer: port " + name_ + " tidak menerima data");
  }
  return {};
}

// Returns the bytes gathered, which may be fewer than `into` holds on time-out, close or failure;
// a failed serial read counts as nothing and ends the loop.
std::size_t PrinterLink::receive(std::span<std::uint8_t> into, std::chrono::milliseconds timeout) {
  if (auto* port = std::get_if<platform::SerialPort>(&io_)) {
    return receive_within(into, timeout, [port](std::span<std::uint8_t> rest, std::chrono::milliseconds left) {
      const auto n = port->read_some(rest, left);
      return n ? *n : std::size_t{0};
    });
  }
  return receive_within(into, timeout, [fd = native_handle()](std::span<std::uint8_t> rest, std::chrono::milliseconds left) {
    return receive_some(fd, rest, left);
  });
}

void PrinterLink::discard_input() {
  if (auto* port = std::get_if<platform::SerialPort>(&io_)) return port->discard_input();
  // A hostile printer may keep sending: drop at most one buffer's worth, never loop on it.
  std::uint8_t scratch[4096];
  // At most 16 non-blocking reads of 4096 bytes, 64 KiB in all, stopping at the first read that
  // returns nothing.
  for (int i = 0; i < 16 && ::recv(native_handle(), scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
}

std::expected<void, std::string> send_network(const std::string& target, std::span<const std::uint8_t> bytes) {
  // The connect time-out is left at open's default.
  auto link = PrinterLink::open(PrinterKind::Network, target, std::nullopt);
  if (!link) {
    log_unreachable(link.error());
    return std::unexpected(unreachable_text(link.error(), JobKind::Receipt));
  }
  // Closed without reading anything and without a half-way shutdown.
  if (auto sent = link->send(bytes); !sent) return std::unexpected(cut_short_text(sent.error(), JobKind::Receipt));
  return {};
}

std::expected<void, std::string> send_system(const std::string& queue, std::span<const std::uint8_t> bytes,
                                             std::chrono::milliseconds timeout) {
  using Stage = platform::ProcessError::Stage;
  // "-o raw" asks the print server to pass the ESC/POS bytes through unchanged; the job's bytes go
  // in on lp's stdin and its stdout is not captured.
  const auto run = platform::run_process(
      "lp", {"-d", queue, "-o", "raw", "-t", std::string(PRINT_JOB_TITLE)},
      {.feed_stdin = true, .input = bytes, .capture_stdout = false, .timeout = timeout});
  if (!run) {
    switch (run.error().stage) {
      case Stage::Spawn: return std::unexpected("perintah lp tidak tersedia: " + run.error().text);
      case Stage::Stdin: return std::unexpected("stdin lp tidak tersedia");
      case Stage::Write: return std::unexpected("gagal mengirim ke antrean cetak: " + run.error().text);
      case Stage::Wait: return std::unexpected(run.error().text);
      // lp was killed: whether the server took the job before it stopped answering is not known.
      case Stage::TimedOut:
        return std::unexpected(
            "Antrean cetak tidak menjawab. Tugas cetak mungkin belum masuk antrean; periksa layanan cetak lalu coba "
            "lagi.");
    }
  }
  // lp may refuse a job (an unknown queue) before reading all of it: its refusal is the answer
  // then, not the broken pipe that writing the rest ran into.
  if (!run->success) {
    // lp's standard error, decoded leniently and trimmed, becomes the cashier's reason.
    return std::unexpected("printer \"" + queue + "\" menolak tugas cetak: " +
                           std::string(trim_white_space(utf8_lossy(run->err))));
  }
  // lp succeeded but did not take all of its input, which is reported as a broken pipe.
  if (run->input_cut_short) return std::unexpected("gagal mengirim ke antrean cetak: " + errno_text(EPIPE));
  return {};
}

std::expected<void, std::string> send_serial(const std::string& target, std::optional<std::uint32_t> baud,
                                             std::span<const std::uint8_t> bytes, const SerialObserver* observer) {
  auto link = PrinterLink::open(PrinterKind::Serial, target, baud);
  if (!link) {
    log_unreachable(link.error());
    return std::unexpected(unreachable_text(link.error(), JobKind::Receipt));
  }
  // The observer gets the port's descriptor before any byte is written.
  if (observer && observer->opened) observer->opened(link->native_handle());
  if (auto sent = link->send(bytes, observer); !sent) return std::unexpected(cut_short_text(sent.error(), JobKind::Receipt));
  // Settling comes only after every piece was written; a failure there may still leave the receipt
  // partly printed.
  if (auto settled = link->settle(); !settled) return std::unexpected(cut_short_text(settled.error(), JobKind::Receipt));
  return {};
}

std::expected<void, std::string> send_to_printer(PrinterKind kind, const std::string& target,
                                                 std::optional<std::uint32_t> baud, std::span<const std::uint8_t> bytes) {
  // The send time-out of send_system and the observer of send_serial are left at their defaults.
  switch (kind) {
    case PrinterKind::System: return send_system(target, bytes);
    case PrinterKind::Network: return send_network(target, bytes);
    case PrinterKind::Serial: return send_serial(target, baud, bytes);
  }
  // Reached only for a kind value outside the three cases above.
  return std::unexpected("unknown printer kind");
}

}  // namespace kelvara::print
