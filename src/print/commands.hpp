#pragma once

// The printer commands of the command bridge: settings, discovery, receipts and the cash drawer.

#include "core/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/till_activity.hpp"
#include "print/journal.hpp"
#include "print/printer_config.hpp"
#include "print/printer_roles.hpp"
#include "print/printer_status.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvara::print {

// Longest accepted "png" text, counted before trimming: the base64 text of 8 MiB plus slack.
inline constexpr std::size_t MAX_PNG_TEXT_LEN = std::size_t{8} * 1024 * 1024 * 4 / 3 + 4;
static_assert(MAX_PNG_TEXT_LEN == 11'184'814);
// Longest picture in bytes: the most that the longest "png" text can carry.
inline constexpr std::size_t MAX_PNG_BYTES = MAX_PNG_TEXT_LEN / 4 * 3;

// The page's settings when given, else the stored ones; validated either way.
[[nodiscard]] std::expected<PrinterConfig, std::string> resolve_printer_config(const std::optional<PrinterConfig>& given);

// Which printer a command means: the page's own settings when given, else a stored role's (the
// receipt printer's when no role is named).
struct PrinterChoice {
  std::optional<PrinterConfig> config;
  std::string role;  // empty: the receipt printer
  PrinterChoice() = default;
  PrinterChoice(std::optional<PrinterConfig> given) : config(std::move(given)) {}  // NOLINT: as callers always passed it
  PrinterChoice(std::optional<PrinterConfig> given, std::string named) : config(std::move(given)), role(std::move(named)) {}
};

// The printer that takes a job its own refuses before the first byte (one hop: a backup's own
// backup is never asked).
struct Backup {
  std::string role;
  PrinterConfig config;
  std::vector<std::uint8_t> job;  // the job made for its settings; empty: the same bytes
};

struct ResolvedPrinter {
  PrinterConfig config;
  std::string role;  // the role's name; "receipt" for the receipt printer, empty for the page's settings
  std::optional<Backup> backup;
};

// The chosen printer's settings, validated, and its stored backup when it has one (none for the
// page's own settings, and none when the backup is not set or not valid any more).
[[nodiscard]] std::expected<ResolvedPrinter, std::string> resolve_printer(const PrinterChoice& choice);

// One receipt copy encoded from `png`, repeated `copies` times, with the drawer pulse when asked.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> build_receipt_job(const PrinterConfig& config,
                                                                                    std::span<const std::uint8_t> png);

// Where a job is recorded: the program's journal for the page's jobs, nowhere for the
// command-line tool's.
struct Journaling {
  Journal* journal = nullptr;
  std::string label;      // the page's label of the job (the sale number)
  std::string resend_of;  // the entry a job sent again repeats
};

// Delivers `bytes` on a blocking worker, asking the printer first and after where it gives
// status; the awaiting task's thread stays free. The job is in the journal before its first byte
// goes out, and its outcome once known.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> send_job(Runtime& runtime, const PrinterConfig& config,
                                                                         std::vector<std::uint8_t> bytes,
                                                                         JobKind job = JobKind::Receipt,
                                                                         Journaling journaling = {});

// send_job, and when the printer refuses the job before its first byte, the same job to `backup`.
// The success value is the role of the backup that printed it, or empty.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> send_job_or_backup(
    Runtime& runtime, const PrinterConfig& config, std::optional<Backup> backup, std::vector<std::uint8_t> bytes,
    JobKind job, Journaling journaling);

// The reply of a receipt its printer's backup printed.
[[nodiscard]] std::string printed_on_backup_text(std::string_view role);

// Page arguments of printer_config_set and open_drawer.
struct ConfigArgs {
  std::optional<PrinterConfig> config;
  static std::expected<ConfigArgs, std::string> decode(ArgReader& reader);
};

// Page arguments of print_raster; "label" (the sale number, for the journal) and "printer" (a
// role) are the program's own.
struct PrintRasterArgs {
  std::string png;
  std::optional<PrinterConfig> config;
  std::string label;
  std::string printer;
  static std::expected<PrintRasterArgs, std::string> decode(ArgReader& reader);
};

// Page arguments of open_drawer, printer_status and print_test_page: "config" as it always was, and
// the program's own "printer" (a role).
struct PrinterArgs {
  std::optional<PrinterConfig> config;
  std::string printer;
  static std::expected<PrinterArgs, std::string> decode(ArgReader& reader);
};

// Page arguments of printer_role_set: "printer" (a role), "config" (null: remove the role, or for
// the receipt printer its settings), "backup" (a role, or null).
struct RoleSetArgs {
  std::string printer;
  std::optional<PrinterConfig> config;
  std::string backup;
  static std::expected<RoleSetArgs, std::string> decode(ArgReader& reader);
};

// Page arguments of print_journal_resend.
struct JournalIdArgs {
  std::string id;
  static std::expected<JournalIdArgs, std::string> decode(ArgReader& reader);
};

// The texts of print_journal_resend.
inline constexpr std::string_view JOURNAL_UNAVAILABLE = "Catatan cetak tidak tersedia di komputer ini.";
inline constexpr std::string_view JOURNAL_NO_ENTRY = "Struk ini tidak ada di catatan cetak.";
inline constexpr std::string_view JOURNAL_NO_JOB =
    "Isi struk ini tidak tersimpan lagi; cetak ulang dari penjualannya.";

[[nodiscard]] CommandResult printer_config_get();
[[nodiscard]] CommandResult printer_config_set(const std::optional<PrinterConfig>& config);
[[nodiscard]] asio::awaitable<CommandResult> printer_list(Runtime& runtime);
[[nodiscard]] asio::awaitable<CommandResult> print_raster(Runtime& runtime, std::string png, PrinterChoice choice,
                                                          Journaling journaling = {});
// print_raster for a caller that holds the picture's bytes (the command-line tool): same checks
// and messages, without the base64 text.
[[nodiscard]] asio::awaitable<CommandResult> print_png(Runtime& runtime, std::vector<std::uint8_t> png,
                                                       PrinterChoice choice);
[[nodiscard]] asio::awaitable<CommandResult> open_drawer(Runtime& runtime, PrinterChoice choice,
                                                         Journaling journaling = {});
// The journal, newest first, without the jobs' bytes.
[[nodiscard]] asio::awaitable<CommandResult> print_journal(Runtime& runtime, Journal* journal);
// The journal's entry `id` sent again, byte for byte, to the printer it was meant for.
[[nodiscard]] asio::awaitable<CommandResult> print_journal_resend(Runtime& runtime, Journal* journal, std::string id);
// The printer's own account of itself as {"state", "drawer", "detail"}; asked on a blocking worker.
[[nodiscard]] asio::awaitable<CommandResult> printer_status(Runtime& runtime, PrinterChoice choice);
// The stored printers by role (printer_roles), and one role stored or removed (printer_role_set).
[[nodiscard]] CommandResult printer_roles();
[[nodiscard]] CommandResult printer_role_set(const RoleSetArgs& args);
// The printer test page on the chosen printer (print_test_page).
[[nodiscard]] asio::awaitable<CommandResult> print_test_page(Runtime& runtime, PrinterChoice choice,
                                                             Journaling journaling = {});

// Registers the printer commands; print_raster, open_drawer and print_journal_resend count as
// `till` activity while they run, and record their jobs in `journal` when there is one.
void register_print_commands(Dispatcher& dispatcher, Runtime& runtime, TillActivity& till, Journal* journal = nullptr);

}  // namespace kelvara::print
