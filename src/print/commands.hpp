#pragma once

// The printer commands of the command bridge: settings, discovery, receipts and the cash drawer.

#include "core/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/till_activity.hpp"
#include "print/journal.hpp"
#include "print/printer_config.hpp"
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

// Page arguments of printer_config_set and open_drawer.
struct ConfigArgs {
  std::optional<PrinterConfig> config;
  static std::expected<ConfigArgs, std::string> decode(ArgReader& reader);
};

// Page arguments of print_raster; "label" (the sale number, for the journal) is the program's own.
struct PrintRasterArgs {
  std::string png;
  std::optional<PrinterConfig> config;
  std::string label;
  static std::expected<PrintRasterArgs, std::string> decode(ArgReader& reader);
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
[[nodiscard]] asio::awaitable<CommandResult> print_raster(Runtime& runtime, std::string png,
                                                          std::optional<PrinterConfig> config,
                                                          Journaling journaling = {});
// print_raster for a caller that holds the picture's bytes (the command-line tool): same checks
// and messages, without the base64 text.
[[nodiscard]] asio::awaitable<CommandResult> print_png(Runtime& runtime, std::vector<std::uint8_t> png,
                                                       std::optional<PrinterConfig> config);
[[nodiscard]] asio::awaitable<CommandResult> open_drawer(Runtime& runtime, std::optional<PrinterConfig> config,
                                                         Journaling journaling = {});
// The journal, newest first, without the jobs' bytes.
[[nodiscard]] asio::awaitable<CommandResult> print_journal(Runtime& runtime, Journal* journal);
// The journal's entry `id` sent again, byte for byte, to the printer it was meant for.
[[nodiscard]] asio::awaitable<CommandResult> print_journal_resend(Runtime& runtime, Journal* journal, std::string id);
// The printer's own account of itself as {"state", "drawer", "detail"}; asked on a blocking worker.
[[nodiscard]] asio::awaitable<CommandResult> printer_status(Runtime& runtime, std::optional<PrinterConfig> config);

// Registers the printer commands; print_raster, open_drawer and print_journal_resend count as
// `till` activity while they run, and record their jobs in `journal` when there is one.
void register_print_commands(Dispatcher& dispatcher, Runtime& runtime, TillActivity& till, Journal* journal = nullptr);

}  // namespace kelvara::print
