#include "print/printer_status.hpp"

#include "print/queue_status.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <shared_mutex>
#include <vector>

namespace kelvara::print {

namespace {

// Bits of the DLE EOT replies (Epson ESC/POS, "DLE EOT n: transmit real-time status").
constexpr std::uint8_t PRINTER_DRAWER_PIN3 = 0x04;   // n = 1, bit 2: drawer kick-out connector pin 3 high
constexpr std::uint8_t PRINTER_OFFLINE = 0x08;       // n = 1, bit 3
constexpr std::uint8_t OFFLINE_COVER_OPEN = 0x04;    // n = 2, bit 2
constexpr std::uint8_t OFFLINE_PAPER_END = 0x20;     // n = 2, bit 5: printing stopped at paper end
constexpr std::uint8_t OFFLINE_ERROR = 0x40;         // n = 2, bit 6
constexpr std::uint8_t ERROR_CUTTER = 0x08;          // n = 3, bit 3: autocutter error
constexpr std::uint8_t ERROR_UNRECOVERABLE = 0x20;   // n = 3, bit 5
constexpr std::uint8_t ERROR_AUTO_RECOVERABLE = 0x40;  // n = 3, bit 6 (head too hot, for one)
constexpr std::uint8_t PAPER_NEAR_END = 0x0C;        // n = 4, bits 2 and 3
constexpr std::uint8_t PAPER_END = 0x60;             // n = 4, bits 5 and 6

std::string error_detail(std::uint8_t error_cause) {
  if (error_cause & ERROR_CUTTER) return "Pemotong kertas macet";
  if (error_cause & ERROR_UNRECOVERABLE) return "Printer rusak (kesalahan yang tidak bisa pulih sendiri)";
  if (error_cause & ERROR_AUTO_RECOVERABLE) return "Printer terlalu panas; tunggu sebentar";
  return "Printer mengalami kesalahan";
}

// One lock per group of settings: prints share it, a status query takes it alone and only when
// it is free, so that it never holds up a print nor collides with one on a serial port.
std::shared_mutex& printer_gate(const std::string& target) {
  static std::array<std::shared_mutex, 16> gates;
  return gates[std::hash<std::string>{}(target) % gates.size()];
}

// Asks over `link`: the printer's status, none when it gives none, or the send failure.
// `question` starts with STATUS_QUERY; the answer is awaited until `deadline`.
std::expected<std::optional<PrinterStatus>, std::string> ask_status(
    PrinterLink& link, std::span<const std::uint8_t> question = STATUS_QUERY,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  link.discard_input();  // stale bytes would be taken for the answer
  if (auto sent = link.send(question); !sent) return std::unexpected(sent.error());
  const auto until = deadline.value_or(std::chrono::steady_clock::now() + STATUS_REPLY_TIMEOUT);
  // Room for the replies behind a few status back blocks; a printer that sends more is garbled.
  std::array<std::uint8_t, 32> stream{};
  std::size_t have = 0;
  for (;;) {
    const ReplyScan scan = scan_status_replies(std::span(stream).first(have));
    if (scan.garbled) return std::nullopt;
    if (scan.wanted == 0) return decode_status(scan.replies);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (have + scan.wanted > stream.size()) return std::nullopt;
    const std::size_t got =
        link.receive(std::span(stream).subspan(have, scan.wanted), std::max(left, std::chrono::milliseconds(1)));
    if (got == 0) return std::nullopt;
    have += got;
  }
}

struct Cause {
  std::string_view what;
  std::string_view remedy;
};

Cause cause_of(const PrinterStatus& status) {
  switch (status.state) {
    case PrinterState::PaperOut: return {"kertas habis", "isi kertas"};
    case PrinterState::CoverOpen: return {"penutup printer terbuka", "tutup penutupnya"};
    case PrinterState::Offline: return {"printer sedang offline", "periksa printer"};
    default: return {"printer mengalami kesalahan", "periksa printer"};
  }
}

constexpr Cause NO_ANSWER{"printer tidak menjawab pertanyaan status", "periksa apakah printer menyala"};

// Nothing was sent: "Printer 127.0.0.1:9100: kertas habis. Struk tidak dicetak; isi kertas lalu coba lagi."
std::string refused(const std::string& name, Cause cause, JobKind job) {
  return not_done_text("Printer " + name + ": " + std::string(cause.what), job, cause.remedy);
}

// The bytes went out but the printer said otherwise afterwards.
std::string not_taken(const std::string& name, Cause cause, JobKind job) {
  return "Printer " + name + ": " + std::string(cause.what) +
         (job == JobKind::Receipt ? " setelah menerima struk. Struk mungkin tidak tercetak; "
                                  : " setelah menerima perintah laci. Laci mungkin tidak terbuka; ") +
         std::string(cause.remedy) + " lalu coba lagi.";
}

// The question before the job could not be sent: neither was the job.
std::string not_sent(const std::string& failure, JobKind job) { return not_done_text(failure, job, "periksa printer"); }
PrinterStatus unknown(std::string detail) { return {PrinterState::Unknown, DrawerState::Unknown, std::move(detail)}; }

// Waits for the process ID reply until `deadline`; true when it came.
bool await_process_id(PrinterLink& link, const ProcessId& id, std::chrono::steady_clock::time_point deadline) {
  // Only the last bytes matter: the reply is seven long, and whatever came before it is let go.
  std::array<std::uint8_t, 64> window{};
  std::size_t have = 0;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (have == window.size()) {
      std::copy(window.end() - 6, window.end(), window.begin());
      have = 6;
    }
    const std::size_t got = link.receive(std::span(window).subspan(have, 1), left);
    if (got == 0) return false;
    have += got;
    if (find_process_id_reply(std::span(window).first(have), id)) return true;
  }
}

}  // namespace

std::uint64_t printed_rows(std::span<const std::uint8_t> job) {
  std::uint64_t rows = 0;
  for (std::size_t i = 0; i < job.size();) {
    if (job[i] == 0x1D && i + 8 <= job.size() && job[i + 1] == 0x76 && job[i + 2] == 0x30) {
      const std::uint64_t row_bytes = job[i + 4] | (std::uint64_t{job[i + 5]} << 8);
      const std::uint64_t height = job[i + 6] | (std::uint64_t{job[i + 7]} << 8);
      rows += height;
      i += 8 + static_cast<std::size_t>(std::min<std::uint64_t>(row_bytes * height, job.size()));
    } else if (job[i] == 0x1B && i + 3 <= job.size() && job[i + 1] == 0x64) {
      rows += std::uint64_t{job[i + 2]} * FEED_LINE_ROWS;
      i += 3;
    } else {
      ++i;
    }
  }
  return rows;
}

std::chrono::milliseconds after_job_wait(std::span<const std::uint8_t> job, std::optional<std::uint32_t> baud) {
  const double printing = static_cast<double>(printed_rows(job)) / DOTS_PER_MM / SAFE_PRINT_MM_PER_S;
  const double line = baud && *baud > 0 ? static_cast<double>(job.size()) * 10.0 / *baud : 0.0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil((printing + line) * 1000))) +
         AFTER_JOB_MARGIN;
}

std::array<std::uint8_t, 11> process_id_request(const ProcessId& id) {
  return {0x1D, 0x28, 0x48, 0x06, 0x00, 0x30, 0x30, id[0], id[1], id[2], id[3]};
}

ProcessId fresh_process_id() {
  // Starts where the program's start time puts it, so that an ID of a job before a restart, still
  // pending in the printer, is not taken for this one's.
  static std::atomic<std::uint32_t> next{static_cast<std::uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() / 1000)};
  std::uint32_t n = next.fetch_add(1) % (95u * 95u * 95u * 95u);
  ProcessId id{};
  for (auto& d : id) {
    d = static_cast<std::uint8_t>(0x20 + n % 95);
    n /= 95;
  }
  return id;
}

std::optional<std::size_t> find_process_id_reply(std::span<const std::uint8_t> stream, const ProcessId& id) {
  const std::array<std::uint8_t, 7> reply = {0x37, 0x22, id[0], id[1], id[2], id[3], 0x00};
  const auto at = std::search(stream.begin(), stream.end(), reply.begin(), reply.end());
  if (at == stream.end()) return std::nullopt;
  return static_cast<std::size_t>(at - stream.begin()) + reply.size();
}

ReplyScan scan_status_replies(std::span<const std::uint8_t> stream) {
  ReplyScan scan;
  std::size_t skip = 0;
  for (const std::uint8_t b : stream) {
    if (skip > 0) {
      --skip;
    } else if (scan.found == scan.replies.size()) {
      break;  // whatever follows the answer is not its business
    } else if (status_byte_valid(b)) {
      scan.replies[scan.found++] = b;
    } else if ((b & 0x93) == 0x10) {
      skip = 3;  // the rest of a status back block
    } else {
      scan.garbled = true;
      return scan;
    }
  }
  scan.wanted = skip + (scan.replies.size() - scan.found);
  return scan;
}

std::optional<PrinterStatus> decode_status(std::span<const std::uint8_t> replies) {
  if (replies.size() != 4) return std::nullopt;
  for (const std::uint8_t b : replies)
    if (!status_byte_valid(b)) return std::nullopt;
  const std::uint8_t printer = replies[0], offline = replies[1], error = replies[2], paper = replies[3];
  PrinterStatus status;
  // The convention of most cash drawers: the switch lifts pin 3 while the drawer stands open.
  status.drawer = (printer & PRINTER_DRAWER_PIN3) ? DrawerState::Open : DrawerState::Closed;
  // The cause the cashier can mend comes first: a closed cover before a new roll.
  if (offline & OFFLINE_COVER_OPEN) {
    status.state = PrinterState::CoverOpen;
    status.detail = "Penutup printer terbuka";
  } else if ((paper & PAPER_END) || (offline & OFFLINE_PAPER_END)) {
    status.state = PrinterState::PaperOut;
    status.detail = "Kertas habis";
  } else if ((offline & OFFLINE_ERROR) || (error & (ERROR_CUTTER | ERROR_UNRECOVERABLE | ERROR_AUTO_RECOVERABLE))) {
    status.state = PrinterState::Error;
    status.detail = error_detail(error);
  } else if (printer & PRINTER_OFFLINE) {
    status.state = PrinterState::Offline;
    status.detail = "Printer offline";
  } else if (paper & PAPER_NEAR_END) {
    status.state = PrinterState::PaperNearEnd;
    status.detail = "Kertas hampir habis";
  } else {
    status.state = PrinterState::Ready;
    status.detail = "Printer siap";
  }
  return status;
}

std::string_view printer_state_name(PrinterState state) {
  switch (state) {
    case PrinterState::Ready: return "ready";
    case PrinterState::PaperNearEnd: return "paper_near_end";
    case PrinterState::PaperOut: return "paper_out";
    case PrinterState::CoverOpen: return "cover_open";
    case PrinterState::Offline: return "offline";
    case PrinterState::Error: return "error";
    case PrinterState::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view drawer_state_name(DrawerState drawer) {
  switch (drawer) {
    case DrawerState::Open: return "open";
    case DrawerState::Closed: return "closed";
    case DrawerState::Unknown: return "unknown";
  }
  return "unknown";
}

Json printer_status_to_json(const PrinterStatus& status) {
  Json out = Json::object();
  out["state"] = printer_state_name(status.state);
  out["drawer"] = drawer_state_name(status.drawer);
  out["detail"] = status.detail;
  return out;
}

std::string StatusMemory::key(const PrinterConfig& config) {
  std::string k(printer_kind_name(config.kind));
  k += '\0';
  k += config.target;
  k += '\0';
  if (config.baud) k += std::to_string(*config.baud);
  return k;
}

StatusMemory::Support StatusMemory::support(const PrinterConfig& config) const {
  const std::lock_guard lock(mutex_);
  const auto it = known_.find(key(config));
  return it == known_.end() ? Support::Unknown : it->second.support;
}

bool StatusMemory::silent_lately(const PrinterConfig& config) const {
  const std::lock_guard lock(mutex_);
  const auto it = known_.find(key(config));
  return it != known_.end() && it->second.support == Support::Silent &&
         now_() - it->second.silent_since < SILENCE_KEPT;
}

StatusMemory::Support StatusMemory::process_id(const PrinterConfig& config) const {
  const std::lock_guard lock(mutex_);
  const auto it = known_.find(key(config));
  return it == known_.end() ? Support::Unknown : it->second.process_id;
}

StatusMemory::Known& StatusMemory::entry(const PrinterConfig& config) {
  if (known_.size() >= MAX_SETTINGS && !known_.contains(key(config)))
    known_.clear();  // asking once more costs one short wait
  return known_[key(config)];
}

void StatusMemory::remember(const PrinterConfig& config, Support support) {
  const std::lock_guard lock(mutex_);
  Known& known = entry(config);
  known.support = support;
  known.silent_since = support == Support::Silent ? now_() : Clock::time_point{};
}

void StatusMemory::remember_process_id(const PrinterConfig& config, Support support) {
  const std::lock_guard lock(mutex_);
  entry(config).process_id = support;
}

void StatusMemory::forget_all() {
  const std::lock_guard lock(mutex_);
  known_.clear();
}

StatusMemory& status_memory() {
  static StatusMemory memory;
  return memory;
}

std::expected<void, DeliveryFailure> deliver_or_refuse(const PrinterConfig& config, std::span<const std::uint8_t> bytes,
                                                       JobKind job, StatusMemory& memory) {
  const auto home = [](std::string text) { return std::unexpected(DeliveryFailure{std::move(text), true}); };
  const auto gone = [](std::string text) { return std::unexpected(DeliveryFailure{std::move(text), false}); };
  using Support = StatusMemory::Support;
  if (config.kind == PrinterKind::System) {
    // The print server's word on its queue; a queue it says nothing clear about prints as before.
    // A job it took waits in its spool, so there is nothing to ask afterwards.
    const auto queue = ask_queue(config.target);
    if (queue && stops_printing(queue->state)) return home(refused(config.target, cause_of(*queue), job));
    // What lp says when it fails does not tell whether the queue took the job.
    if (auto sent = send_system(config.target, bytes); !sent) return gone(std::move(sent.error()));
    return {};
  }
  const std::shared_lock gate(printer_gate(config.target));
  auto link = PrinterLink::open(config.kind, config.target, config.baud);
  if (!link) {
    log_unreachable(link.error());
    return home(unreachable_text(link.error(), job));
  }

  const Support support = memory.support(config);
  bool answers = false;
  if (!memory.silent_lately(config)) {
    auto before = ask_status(*link);
    if (!before) return home(not_sent(before.error(), job));
    if (*before) {
      memory.remember(config, Support::Answers);
      if (stops_printing((*before)->state)) return home(refused(link->name(), cause_of(**before), job));
      answers = true;
      // Whether the printer gives process IDs is learnt while it is idle, where one that does
      // answers at once: a printer without costs this one short wait, once.
      if (memory.process_id(config) == Support::Unknown) {
        const ProcessId probe = fresh_process_id();
        if (auto asked = link->send(process_id_request(probe)); !asked)
          return home(not_sent(asked.error(), job));
        const bool gives = await_process_id(*link, probe, std::chrono::steady_clock::now() + STATUS_REPLY_TIMEOUT);
        memory.remember_process_id(config, gives ? Support::Answers : Support::Silent);
      }
    } else if (support == Support::Answers) {
      // It answered before and is silent now: a dead device behind a live adapter.
      return home(refused(link->name(), NO_ANSWER, job));
    } else {
      memory.remember(config, Support::Silent);
    }
  }

  // The wait after the job counts from its first byte: the time on the line is spent while the
  // bytes go out, and a slow printer holds the send back, so a later start would count it twice.
  const auto sending_since = std::chrono::steady_clock::now();
  if (auto sent = link->send(bytes); !sent) return gone(cut_short_text(sent.error(), job));
  // A serial port is drained as before. Over TCP the question after the job travels behind it on
  // the same stream, so the printer reads it once it has the whole job: no wait for the
  // acknowledgements, which a printer may delay by tens of milliseconds.
  if (auto settled = link->settle(); !settled) return gone(cut_short_text(settled.error(), job));
  if (!answers) return {};
  // The question after the job: the status, answered once the printer has read the job, then
  // (where the printer may know it) the process ID, answered once it has printed it.
  const auto deadline = sending_since +
                        after_job_wait(bytes, config.kind == PrinterKind::Serial
                                                  ? std::optional(config.baud.value_or(SERIAL_DEFAULT_BAUD))
                                                  : std::nullopt);
  const bool process_id = memory.process_id(config) == Support::Answers;
  const ProcessId id = fresh_process_id();
  std::vector<std::uint8_t> question(STATUS_QUERY.begin(), STATUS_QUERY.end());
  if (process_id) {
    const auto request = process_id_request(id);
    question.insert(question.end(), request.begin(), request.end());
  }
  auto after = ask_status(*link, question, deadline);
  if (!after) return gone(cut_short_text(after.error(), job));
  if (!*after) return gone(not_taken(link->name(), NO_ANSWER, job));
  if (stops_printing((*after)->state)) return gone(not_taken(link->name(), cause_of(**after), job));
  // Without process IDs, the printer read the job while able to print: all it can tell.
  if (!process_id || await_process_id(*link, id, deadline)) return {};
  // It gives process IDs and this job's did not come in the time it takes to print: it stopped.
  // Its status may say why (a printer that still reads answers at once).
  auto now = ask_status(*link, STATUS_QUERY, std::chrono::steady_clock::now() + STATUS_REPLY_TIMEOUT);
  if (now && *now && stops_printing((**now).state))
    return gone(not_taken(link->name(), cause_of(**now), job));
  return gone(not_taken(link->name(), NO_ANSWER, job));
}

std::expected<void, std::string> deliver_checked(const PrinterConfig& config, std::span<const std::uint8_t> bytes,
                                                 JobKind job, StatusMemory& memory) {
  auto delivered = deliver_or_refuse(config, bytes, job, memory);
  if (!delivered) return std::unexpected(std::move(delivered.error().text));
  return {};
}

std::unique_lock<std::shared_mutex> try_hold_printer(const std::string& target) {
  return std::unique_lock(printer_gate(target), std::try_to_lock);
}

PrinterStatus query_printer_status(const PrinterConfig& config, StatusMemory& memory) {
  using Support = StatusMemory::Support;
  if (config.kind == PrinterKind::System) {
    auto queue = ask_queue(config.target);
    return queue ? std::move(*queue) : unknown("Antrean cetak tidak memberi status printer");
  }
  std::unique_lock gate = try_hold_printer(config.target);
  if (!gate.owns_lock()) return unknown("Printer sedang dipakai untuk mencetak");
  // Asked even when it was silent before: it may have been switched on since.
  const Support support = memory.support(config);
  auto link = PrinterLink::open(config.kind, config.target, config.baud, STATUS_CONNECT_TIMEOUT);
  if (!link) return {PrinterState::Offline, DrawerState::Unknown, link.error().badge};
  auto status = ask_status(*link);
  if (!status) return {PrinterState::Offline, DrawerState::Unknown, "Printer tidak menjawab: sambungan terputus"};
  if (*status) {
    memory.remember(config, Support::Answers);
    return std::move(**status);
  }
  if (support == Support::Answers)
    return {PrinterState::Offline, DrawerState::Unknown, "Printer tidak menjawab pertanyaan status"};
  memory.remember(config, Support::Silent);
  return unknown("Printer ini tidak memberi status");
}

}  // namespace kelvara::print
