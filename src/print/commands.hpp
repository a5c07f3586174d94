#pragma once

// The printer commands of the command bridge: settings, discovery, receipts and the cash drawer.

#include "core/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/till_activity.hpp"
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

// Delivers `bytes` on a blocking worker, asking the printer first and after where it gives
// status; the awaiting task's thread stays free.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> send_job(Runtime& runtime, const PrinterConfig& config,
                                                                         std::vector<std::uint8_t> bytes,
                                                                         JobKind job = JobKind::Receipt);

// Page arguments of printer_config_set and open_drawer.
struct ConfigArgs {
  std::optional<PrinterConfig> config;
  static std::expected<ConfigArgs, std::string> decode(ArgReader& reader);
};

// Page arguments of print_raster.
struct PrintRasterArgs {
  std::string png;
  std::optional<PrinterConfig> config;
  static std::expected<PrintRasterArgs, std::string> decode(ArgReader& reader);
};

[[nodiscard]] CommandResult printer_config_get();
[[nodiscard]] CommandResult printer_config_set(const std::optional<PrinterConfig>& config);
[[nodiscard]] asio::awaitable<CommandResult> printer_list(Runtime& runtime);
[[nodiscard]] asio::awaitable<CommandResult> print_raster(Runtime& runtime, std::string png,
                                                          std::optional<PrinterConfig> config);
// print_raster for a caller that holds the picture's bytes (the command-line tool): same checks
// and messages, without the base64 text.
[[nodiscard]] asio::awaitable<CommandResult> print_png(Runtime& runtime, std::vector<std::uint8_t> png,
                                                       std::optional<PrinterConfig> config);
[[nodiscard]] asio::awaitable<CommandResult> open_drawer(Runtime& runtime, std::optional<PrinterConfig> config);
// The printer's own account of itself as {"state", "drawer", "detail"}; asked on a blocking worker.
[[nodiscard]] asio::awaitable<CommandResult> printer_status(Runtime& runtime, std::optional<PrinterConfig> config);

// Registers the six printer commands; print_raster and open_drawer count as `till` activity
// while they run.
void register_print_commands(Dispatcher& dispatcher, Runtime& runtime, TillActivity& till);

}  // namespace kelvara::print
