#pragma once

// The print journal: the program's own record of its last receipts and drawer pulses, kept so that
// whatever dies (the page, its renderer, the whole program, the printer) the till can tell what was
// printed and send a job again byte for byte.
//
// One folder, two files per entry: "<id>.job" (the ESC/POS bytes, written once) and "<id>.json"
// (what the job is and how it went). Each is replaced atomically, the job before the record that
// names it, so a kill at any point leaves either no entry or a whole one. An entry is written
// "sending" before the first byte goes out and rewritten once the outcome is known; an entry still
// "sending" when the program starts again was cut off mid-job and reads "unknown".
//
// Bounded: MAX_JOURNAL_ENTRIES records, and job bytes of at most MAX_JOURNAL_JOB_BYTES in all (the oldest jobs lose
// their bytes first, their records stay).

#include "print/printer_config.hpp"
#include "print/transport.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::print {

enum class JournalState {
  Sending,  // the job is on its way
  Printed,  // the printer took it (and confirmed it where it can)
  Failed,   // the cashier was told it failed; `message` is what they read
  Unknown,  // the program went away mid-job: it may or may not have printed
};

struct JournalEntry {
  std::string id;                    // "<ms since the epoch, 13 digits>-<8 hex digits>": sorts by time
  std::int64_t time_ms = 0;          // when the job was handed to the printer
  std::string label;                 // the page's own label (the sale number), may be empty
  JobKind kind = JobKind::Receipt;
  PrinterConfig printer;             // the printer it was meant for
  JournalState state = JournalState::Sending;
  std::string message;               // Failed, Unknown: what the cashier read
  std::size_t job_bytes = 0;
  bool job_kept = false;             // its bytes are still in the journal
  std::string resend_of;             // a job sent again: the entry it repeats
};

inline constexpr std::size_t MAX_LABEL_BYTES = 200;

// A label the page may give: printable UTF-8 without control characters, at most MAX_LABEL_BYTES.
[[nodiscard]] std::expected<std::string, std::string> check_journal_label(std::string_view label);

[[nodiscard]] std::string_view journal_state_name(JournalState state);  // "sending", "printed", ...

// {"id", "time" (ms), "label", "kind", "state", "message", "printer", "bytes", "resendable", "resendOf"}
[[nodiscard]] Json journal_entry_to_json(const JournalEntry& entry);

inline constexpr std::size_t MAX_JOURNAL_ENTRIES = 50;
inline constexpr std::size_t MAX_JOURNAL_JOB_BYTES = std::size_t{64} << 20;

struct JournalLimits {
  std::size_t entries = MAX_JOURNAL_ENTRIES;
  std::size_t job_bytes = MAX_JOURNAL_JOB_BYTES;
};

class Journal {
 public:
  // What a job cut off by the program's end reads as.
  static constexpr std::string_view CUT_OFF_MESSAGE =
      "Program berhenti saat struk dikirim; struk mungkin belum tercetak.";

  // `folder` is created when missing. Entries left "sending" by an earlier run become "unknown".
  explicit Journal(std::filesystem::path folder, JournalLimits limits = {});

  struct Start {
    std::string label;
    JobKind kind = JobKind::Receipt;
    PrinterConfig printer;
    std::string resend_of;
  };
  // Records a job before it is sent: its id, or why the journal could not take it (printing goes
  // on without it; the caller logs that).
  [[nodiscard]] std::expected<std::string, std::string> begin(const Start& start, std::span<const std::uint8_t> job);
  // Records the outcome of the job `id`, then keeps the journal within its bounds.
  void finish(const std::string& id, JournalState state, std::string_view message = {});

  // Newest first.
  [[nodiscard]] std::vector<JournalEntry> list() const;
  [[nodiscard]] std::optional<JournalEntry> find(std::string_view id) const;
  // The job's bytes, when still kept.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> job(std::string_view id) const;

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

 private:
  [[nodiscard]] std::optional<JournalEntry> read_entry(std::string_view id) const;
  [[nodiscard]] std::vector<JournalEntry> read_all() const;
  void write_entry(const JournalEntry& entry) const;
  void prune() const;
  void recover() const;

  std::filesystem::path folder_;
  JournalLimits limits_;
  mutable std::mutex mutex_;
};

// "<digits>-<hex>" as begin() makes them: nothing else names a journal file.
[[nodiscard]] bool valid_journal_id(std::string_view id);

// The program's journal in its state folder; none when that folder cannot be made.
[[nodiscard]] Journal* program_journal();

}  // namespace kelvara::print
