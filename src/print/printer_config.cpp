/*
 * Converts PrinterConfig to and from JSON and stores it in "printer.json". Reading accepts an
 * object keyed by name or an array in member order. Both forms map a member to its position in
 * MEMBERS and pass that position to read_member, which checks the value's type and range and
 * stores it. parse_printer_config adds a check on the raw text for members given twice, and
 * load_printer_config and store_printer_config connect this to the file.
 */
#include "print/printer_config.hpp"

#include "core/manifest.hpp"
#include "util/text.hpp"
#include "util/paths.hpp"

#include <array>
#include <exception>
#include <limits>
#include <set>
#include <vector>

namespace kelvara::print {

namespace {

// The order here is both the array form's element order and the index read_member switches on. The
// first REQUIRED_MEMBERS entries (kind, target, paperMm) must be present.
constexpr std::array<std::string_view, 8> MEMBERS = {"kind",       "target",   "paperMm", "copies",
                                                     "cut",        "openDrawer", "autoPrint", "baud"};
constexpr std::size_t REQUIRED_MEMBERS = 3;

// Only integers are accepted. For a u8 member, 80 passes, while 300 or -1 fail with "invalid
// value: integer `300`, expected u8"; a non-integer such as 2.5 or "80" fails with a type-mismatch
// error instead.
template <class T>
std::expected<T, std::string> read_unsigned(const Json& v, std::string_view name) {
  // A value built in memory may hold a non-negative number as signed; parsed text never does.
  const bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::numeric_limits<T>::max()
                        : v.is_number_integer() ? v.get<std::int64_t>() >= 0 &&
                                                      static_cast<std::uint64_t>(v.get<std::int64_t>()) <=
                                                          std::numeric_limits<T>::max()
                                                : false;
  // An in-range integer is never negative here, so reading it as uint64_t gives the same value.
  if (in_range) return static_cast<T>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::unexpected("invalid value: integer `" + v.dump() + "`, expected " + std::string(name));
  return std::unexpected(type_mismatch(v, name));
}

std::expected<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(type_mismatch(v, "a boolean"));
  return v.get<bool>();
}

std::expected<PrinterKind, std::string> read_kind(const Json& v) {
  if (!v.is_string()) return std::unexpected(type_mismatch(v, "variant identifier"));
  const auto& name = v.get_ref<const std::string&>();
  if (name == "network") return PrinterKind::Network;
  if (name == "system") return PrinterKind::System;
  if (name == "serial") return PrinterKind::Serial;
  return std::unexpected("unknown variant `" + name + "`, expected one of `network`, `system`, `serial`");
}

// Stores member number `index` into `config`.
std::expected<void, std::string> read_member(std::size_t index, const Json& v, PrinterConfig& config) {
  switch (index) {
    case 0: {
      auto kind = read_kind(v);
      if (!kind) return std::unexpected(kind.error());
      config.kind = *kind;
      return {};
    }
    case 1:
      if (!v.is_string()) return std::unexpected(type_mismatch(v, "a string"));
      config.target = v.get<std::string>();
      return {};
    case 2:
    case 3: {
      auto n = read_unsigned<std::uint8_t>(v, "u8");
      if (!n) return std::unexpected(n.error());
      (index == 2 ? config.paper_mm : config.copies) = *n;
      return {};
    }
    case 4:
    case 5:
    case 6: {
      auto b = read_bool(v);
      if (!b) return std::unexpected(b.error());
      (index == 4 ? config.cut : index == 5 ? config.open_drawer : config.auto_print) = *b;
      return {};
    }
    // Index 7 is "baud", the only member that can be null; null clears any earlier value.
    default: {
      if (v.is_null()) {
        config.baud.reset();
        return {};
      }
      auto n = read_unsigned<std::uint32_t>(v, "u32");
      if (!n) return std::unexpected(n.error());
      config.baud = *n;
      return {};
    }
  }
}

}  // namespace

std::string_view printer_kind_name(PrinterKind kind) {
  switch (kind) {
    case PrinterKind::Network: return "network";
    case PrinterKind::System: return "system";
    case PrinterKind::Serial: return "serial";
  }
  // Reached only for a value outside the three enumerators.
  return "system";
}

std::expected<PrinterConfig, std::string> printer_config_from_json(const Json& value) {
  PrinterConfig config;
  // The array form is positional. A three-element array sets kind, target and paperMm and keeps
  // the defaults for the rest (one copy, cut on, drawer and auto-print off, no baud). Any element
  // that fails stops the read.
  if (value.is_array()) {
    const std::size_t n = value.size();
    if (n < REQUIRED_MEMBERS)
      return std::unexpected("invalid length " + std::to_string(n) + ", expected struct PrinterConfig with 8 elements");
    if (n > MEMBERS.size())
      return std::unexpected("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    for (std::size_t i = 0; i < n; ++i) {
      if (auto ok = read_member(i, value[i], config); !ok) return std::unexpected(ok.error());
    }
    return config;
  }
  if (!value.is_object()) return std::unexpected(type_mismatch(value, "struct PrinterConfig"));
  std::array<bool, MEMBERS.size()> seen{};
  // Unknown keys are skipped without looking at their values. A key is matched only by its exact
  // name.
  for (const auto& [name, member] : value.items()) {
    std::size_t index = 0;
    while (index < MEMBERS.size() && MEMBERS[index] != name) ++index;
    if (index == MEMBERS.size()) continue;  // other members are ignored
    if (seen[index]) return std::unexpected("duplicate field `" + std::string(name) + "`");
    seen[index] = true;
    if (auto ok = read_member(index, member, config); !ok) return std::unexpected(ok.error());
  }
  // Reports the first missing required member, in MEMBERS order.
  for (std::size_t i = 0; i < REQUIRED_MEMBERS; ++i) {
    if (!seen[i]) return std::unexpected("missing field `" + std::string(MEMBERS[i]) + "`");
  }
  return config;
}

std::expected<PrinterConfig, std::string> parse_printer_config(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  // A member given twice is an error (the parsed value would keep only one of them); what an
  // ignored member holds is not looked at.
  if (auto name = first_duplicate_member(text, /*top_level_only=*/true))
    return std::unexpected("duplicate field `" + *name + "`");
  return printer_config_from_json(*value);
}

// Always writes the object form with all eight members, which printer_config_from_json reads back
// to an equal record.
Json printer_config_to_json(const PrinterConfig& config) {
  Json out = Json::object();
  out["kind"] = printer_kind_name(config.kind);
  out["target"] = config.target;
  out["paperMm"] = config.paper_mm;
  out["copies"] = config.copies;
  out["cut"] = config.cut;
  out["openDrawer"] = config.open_drawer;
  out["autoPrint"] = config.auto_print;
  out["baud"] = config.baud ? Json(*config.baud) : Json(nullptr);
  return out;
}

std::expected<void, std::string> validate_printer_config(const PrinterConfig& config) {
  // The target is trimmed only for this check, and the value stored is left as it was given.
  if (trim_white_space(config.target).empty()) return std::unexpected("Pilih atau isi printer terlebih dahulu");
  if (config.paper_mm != 58 && config.paper_mm != 80) return std::unexpected("Lebar kertas harus 58 atau 80 mm");
  // Copies must be 1 to 5; the default of 1 passes, while 0 from a stored file would fail here.
  if (config.copies < 1 || config.copies > 5) return std::unexpected("Jumlah salinan 1 sampai 5");
  return {};
}

std::expected<std::filesystem::path, std::string> printer_config_path() {
  return manifest::config_file(PRINTER_CONFIG_FILE);
}

std::optional<PrinterConfig> load_printer_config() {
  const auto path = printer_config_path();
  if (!path) return std::nullopt;
  // Whatever sits at the path (a FIFO, a link to a device, a huge file) is neither waited for nor
  // read whole, and it stays as it is: the next store replaces it.
  const auto text = read_settings_file(*path);
  // A read failure and a missing file both give none, like a parse failure below. The record is
  // not validated.
  if (!text || !*text) return std::nullopt;
  auto config = parse_printer_config(**text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

std::expected<void, std::string> store_printer_config(const std::optional<PrinterConfig>& config) {
  if (config) {
    // Validates before looking up the path, so an invalid record changes no file.
    if (auto valid = validate_printer_config(*config); !valid) return valid;
  }
  const auto path = printer_config_path();
  if (!path) return std::unexpected(path.error());
  // Given no record, the function deletes the settings file and returns the result of that
  // deletion.
  if (!config) return remove_file(*path);
  // Written beside the old file and renamed over it, so a crash mid-write keeps the old settings.
  if (auto written = write_file_atomic(*path, to_pretty(printer_config_to_json(*config))); !written)
    return std::unexpected("gagal menyimpan setelan printer: " + written.error());
  return {};
}

}  // namespace kelvara::print
