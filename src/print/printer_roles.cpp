/*
 * Keeps named printer roles in their own settings file, each role holding a PrinterConfig and an
 * optional backup role. The receipt role's settings live in "printer.json" and only its backup is
 * kept here. Reading is lenient: invalid names, entries and overflow are dropped, and a file that
 * cannot be read at all is marked damaged. store_printer_role reads the current file, changes one
 * role, and writes the whole map back. Before that write, a damaged file is renamed aside.
 */
#include "print/printer_roles.hpp"

#include "core/manifest.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

namespace kelvara::print {

namespace {

std::expected<std::filesystem::path, std::string> roles_path() { return manifest::config_file(PRINTER_ROLES_FILE); }

using Roles = std::map<std::string, RoleSetting, std::less<>>;

// The stored file: what it holds, or none when it is there but cannot be read as roles.
struct StoredRoles {
  Roles roles;
  // Set when the file exists but cannot be read or is not a JSON object; roles is then empty.
  bool damaged = false;
};

// Only roles other than the receipt role count toward MAX_PRINTER_ROLES.
std::size_t named_count(const Roles& roles) {
  std::size_t n = 0;
  for (const auto& [name, setting] : roles) n += name != RECEIPT_ROLE;
  return n;
}

// The roles of a parsed "printers.json" object, by the rules of parse_printer_roles.
Roles roles_from_json(const Json& value) {
  Roles roles;
  for (const auto& [name, entry] : value.items()) {
    // Entries with an invalid name or a value that is not an object are dropped one by one rather
    // than rejecting the file.
    if (!check_role_name(name) || !entry.is_object()) continue;
    RoleSetting setting;
    if (const auto backup = entry.find("backup"); backup != entry.end() && backup->is_string()) {
      const std::string& b = backup->get_ref<const std::string&>();
      // A backup is kept only if it is a valid name other than the role itself; whether that role
      // exists is checked only when storing.
      if (check_role_name(b) && b != name) setting.backup = b;
    }
    if (name == RECEIPT_ROLE) {
      // Its settings are "printer.json"'s; here only its backup.
      if (!setting.backup.empty()) roles.emplace(name, std::move(setting));
      continue;
    }
    auto config = printer_config_from_json(entry);
    // An entry whose printer settings cannot be read, or any named role after the limit is
    // reached, is dropped.
    if (!config || named_count(roles) >= MAX_PRINTER_ROLES) continue;
    setting.config = std::move(*config);
    roles.emplace(name, std::move(setting));
  }
  return roles;
}

StoredRoles read_stored_roles() {
  const auto path = roles_path();
  // A missing path counts as empty and not damaged; a read failure or unparsable text counts as
  // damaged.
  if (!path) return {};
  const auto text = read_settings_file(*path);
  if (!text) return {{}, true};
  if (!*text) return {};
  const auto value = parse_json(**text);
  if (!value || !value->is_object()) return {{}, true};
  return {roles_from_json(*value), false};
}

}  // namespace

std::expected<void, std::string> check_role_name(std::string_view name) {
  if (name.empty()) return std::unexpected("empty printer role");
  if (name.size() > MAX_ROLE_NAME)
    return std::unexpected("printer role longer than " + std::to_string(MAX_ROLE_NAME) + " characters");
  for (const char c : name) {
    // ASCII letters, digits, '-' and '_' only, so a role name can never hold a quote, a dot or a
    // path separator.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::unexpected("printer role may hold only letters, digits, '-' and '_'");
  }
  return {};
}

std::map<std::string, RoleSetting, std::less<>> parse_printer_roles(std::string_view text) {
  const auto value = parse_json(text);
  if (!value || !value->is_object()) return {};
  return roles_from_json(*value);
}

Json printer_roles_to_json(const std::map<std::string, RoleSetting, std::less<>>& roles) {
  Json out = Json::object();
  for (const auto& [name, setting] : roles) {
    // The receipt role has no config here, so it is written as just its "backup" member, which is
    // all roles_from_json reads back for it.
    Json entry = setting.config ? printer_config_to_json(*setting.config) : Json::object();
    if (!setting.backup.empty()) entry["backup"] = setting.backup;
    out[name] = std::move(entry);
  }
  return out;
}

std::map<std::string, RoleSetting, std::less<>> load_printer_roles() { return read_stored_roles().roles; }

std::optional<RoleSetting> find_printer_role(std::string_view role) {
  return find_printer_role(load_printer_roles(), role);
}

// The std::less<> comparator allows lookup by string_view without building a string.
std::optional<RoleSetting> find_printer_role(const std::map<std::string, RoleSetting, std::less<>>& roles,
                                             std::string_view role) {
  const auto found = roles.find(role);
  // The receipt role always gives a setting, even when "printer.json" is missing, in which case
  // its config is none. Any other role that is absent gives none.
  if (role == RECEIPT_ROLE) {
    RoleSetting receipt;
    receipt.config = load_printer_config();
    if (found != roles.end()) receipt.backup = found->second.backup;
    return receipt;
  }
  if (found == roles.end()) return std::nullopt;
  return found->second;
}

Json printer_roles_list() {
  Json out = Json::array();
  const auto roles = load_printer_roles();
  const auto entry = [](std::string_view name, const RoleSetting& setting) {
    return Json{{"printer", name},
                {"config", setting.config ? printer_config_to_json(*setting.config) : Json(nullptr)},
                {"backup", setting.backup.empty() ? Json(nullptr) : Json(setting.backup)}};
  };
  // The receipt role always comes first, and the other roles follow in key order.
  out.push_back(entry(RECEIPT_ROLE, *find_printer_role(roles, RECEIPT_ROLE)));
  for (const auto& [name, setting] : roles)
    if (name != RECEIPT_ROLE) out.push_back(entry(name, setting));
  return out;
}

std::expected<void, std::string> store_printer_role(std::string_view role, const std::optional<PrinterConfig>& config,
                                                    std::string_view backup) {
  if (!check_role_name(role)) return std::unexpected("Nama printer tidak valid: pakai huruf, angka, - atau _ (paling banyak 32).");
  const bool receipt = role == RECEIPT_ROLE;
  if (config) {
    if (auto valid = validate_printer_config(*config); !valid) return valid;
  }
  StoredRoles stored = read_stored_roles();
  Roles& roles = stored.roles;
  if (!backup.empty()) {
    // A backup must be the receipt role or a role already stored.
    if (!check_role_name(backup) || backup == role)
      return std::unexpected("Printer cadangan harus printer lain yang sudah diatur.");
    if (backup != RECEIPT_ROLE && roles.find(backup) == roles.end())
      return std::unexpected(role_not_set_text(backup));
  }
  const bool known = roles.find(role) != roles.end();
  // The limit applies only when a named role is being added; changing or removing an existing role
  // is always allowed.
  if (!receipt && config && !known && named_count(roles) >= MAX_PRINTER_ROLES)
    return std::unexpected("Paling banyak " + std::to_string(MAX_PRINTER_ROLES) + " printer selain printer struk.");

  // The receipt printer's settings are "printer.json"; its backup, like every other role, lives here.
  if (receipt) {
    // "printer.json" is written, or deleted when no config is given, before the roles file. An
    // error here leaves the roles file untouched.
    if (auto kept = store_printer_config(config); !kept) return kept;
    if (backup.empty()) roles.erase(std::string(role));
    else roles[std::string(role)] = RoleSetting{std::nullopt, std::string(backup)};
  } else if (config) {
    roles[std::string(role)] = RoleSetting{config, std::string(backup)};
  } else {
    roles.erase(std::string(role));
  }

  const auto path = roles_path();
  if (!path) return std::unexpected(path.error());
  if (stored.damaged) {
    // Kept aside rather than written over: someone may want what it held.
    std::error_code ec;
    // The damaged file is moved aside before the new map replaces it; a failed rename is ignored.
    std::filesystem::rename(*path, path->string() + ".damaged", ec);
    log_line("printer: " + path->string() + " could not be read and was kept as " + path->filename().string() + ".damaged");
  }
  if (auto written = write_file_atomic(*path, to_pretty(printer_roles_to_json(roles))); !written)
    return std::unexpected("gagal menyimpan setelan printer: " + written.error());
  return {};
}

std::string role_not_set_text(std::string_view role) {
  return "Printer \"" + std::string(role) + "\" belum diatur. Buka menu Printer untuk mengatur printer ini.";
}

}  // namespace kelvara::print
