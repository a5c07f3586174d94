#pragma once

// The receipt printer settings: the record, its reading rules, its checks and "printer.json".

#include "util/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::print {

// Which transport carries the bytes.
enum class PrinterKind { Network, System, Serial };

[[nodiscard]] std::string_view printer_kind_name(PrinterKind kind);

struct PrinterConfig {
  PrinterKind kind = PrinterKind::System;
  std::string target;  // queue name, network address or serial device path; never trimmed
  std::uint8_t paper_mm = 0;
  std::uint8_t copies = 1;
  bool cut = true;
  bool open_drawer = false;
  bool auto_print = false;  // kept for the page only
  std::optional<std::uint32_t> baud;

  friend bool operator==(const PrinterConfig&, const PrinterConfig&) = default;
};

inline constexpr std::string_view PRINTER_CONFIG_FILE = "printer.json";

// Reads a record from a JSON value: the object form (unknown members ignored, "kind", "target" and
// "paperMm" required) or the array form (three to eight elements in member order). Numbers must be
// integers in range. The error is the reader's short English description.
[[nodiscard]] std::expected<PrinterConfig, std::string> printer_config_from_json(const Json& value);

// Reads a record from JSON text: the value as above, nothing but white space after it, and no
// member named twice.
[[nodiscard]] std::expected<PrinterConfig, std::string> parse_printer_config(std::string_view text);

// All eight members in order; "baud" null when absent.
[[nodiscard]] Json printer_config_to_json(const PrinterConfig& config);

// The first failing check as the cashier's message, or nothing.
[[nodiscard]] std::expected<void, std::string> validate_printer_config(const PrinterConfig& config);

// The path of "printer.json"; creates the configuration directory.
[[nodiscard]] std::expected<std::filesystem::path, std::string> printer_config_path();

// The stored settings, or none for any failure (missing, unreadable or invalid file, or anything
// but a regular file of at most MAX_SETTINGS_FILE_BYTES). Not validated.
[[nodiscard]] std::optional<PrinterConfig> load_printer_config();

// Validates and stores `config`, or deletes the file when no record is given.
[[nodiscard]] std::expected<void, std::string> store_printer_config(const std::optional<PrinterConfig>& config);

}  // namespace kelvara::print
