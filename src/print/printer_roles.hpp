#pragma once

// Printers by role. The receipt printer is "printer.json", as it always was; a shop's other
// printers (a kitchen's, a bar's, a spare) are named roles in "printers.json" beside it, each with
// the same settings. Any role may name another as its backup, which takes a job its printer
// refuses before the first byte; the receipt printer's backup is kept in "printers.json" too, so
// "printer.json" stays exactly the record older versions read and write.

#include "print/printer_config.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::print {

inline constexpr std::string_view RECEIPT_ROLE = "receipt";
inline constexpr std::string_view PRINTER_ROLES_FILE = "printers.json";
// Named roles besides the receipt printer.
inline constexpr std::size_t MAX_PRINTER_ROLES = 16;
inline constexpr std::size_t MAX_ROLE_NAME = 32;

struct RoleSetting {
  std::optional<PrinterConfig> config;  // none: the receipt printer not yet set
  std::string backup;                   // the backup's role; empty: none

  friend bool operator==(const RoleSetting&, const RoleSetting&) = default;
};

// One to MAX_ROLE_NAME ASCII letters, digits, '-' or '_': a name that is safe in a file, a log line
// and a command line. The detail in English, as the bridge words argument errors.
[[nodiscard]] std::expected<void, std::string> check_role_name(std::string_view name);

// The named roles from the text of "printers.json"; the receipt printer's backup under
// RECEIPT_ROLE (without settings). A damaged file reads as no roles; a damaged entry, or one past
// MAX_PRINTER_ROLES, is left out and the others kept.
[[nodiscard]] std::map<std::string, RoleSetting, std::less<>> parse_printer_roles(std::string_view text);
[[nodiscard]] Json printer_roles_to_json(const std::map<std::string, RoleSetting, std::less<>>& roles);

// What is stored: the named roles, and the receipt printer's backup (under RECEIPT_ROLE).
[[nodiscard]] std::map<std::string, RoleSetting, std::less<>> load_printer_roles();

// One role's setting as stored; none for a role that is not set. The receipt role always is (its
// settings may be none). The second form looks in roles already loaded.
[[nodiscard]] std::optional<RoleSetting> find_printer_role(std::string_view role);
[[nodiscard]] std::optional<RoleSetting> find_printer_role(const std::map<std::string, RoleSetting, std::less<>>& roles,
                                                           std::string_view role);

// Every role, the receipt printer first: [{"printer", "config" (null when not set), "backup"
// (null when none)}, ...].
[[nodiscard]] Json printer_roles_list();

// Stores one role's setting, or removes the role when `config` is none (for the receipt role: its
// settings). Refused, with nothing stored: a bad name, invalid settings, a backup that is the role
// itself or no stored role, or one role too many. The error is the cashier's.
[[nodiscard]] std::expected<void, std::string> store_printer_role(std::string_view role,
                                                                  const std::optional<PrinterConfig>& config,
                                                                  std::string_view backup);

// "Printer "kitchen" belum diatur. ..." for a role that is not set.
[[nodiscard]] std::string role_not_set_text(std::string_view role);

}  // namespace kelvara::print
