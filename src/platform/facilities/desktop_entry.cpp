/*
 * Builds the text of the desktop entry that makes the program the URL scheme's handler.
 * exec_argument turns the executable path into one Exec-key argument, quoted where the spec needs
 * it and then escaped again as a key-file string. desktop_entry_text puts that argument into the
 * generated template in place of its placeholder.
 */
#include "platform/facilities/desktop_entry.hpp"

#include "core/build_config.hpp"
#include "core/manifest.hpp"
#include "platform/desktop_entry_template.hpp"

namespace kelvara::platform {

static_assert(generated::DESKTOP_APP_ID == manifest::IDENTIFIER, "desktop entry and manifest disagree on the ID");

std::string desktop_file_id() { return std::string(manifest::IDENTIFIER) + ".desktop"; }

std::string scheme_mime_type() { return "x-scheme-handler/" + std::string(build::DEEP_LINK_SCHEME); }

std::expected<std::string, std::string> exec_argument(std::string_view argument) {
  if (argument.empty()) return std::unexpected("empty Exec argument");
  bool needs_quotes = false;
  // The first pass only rejects control bytes and decides on quoting; the second pass writes the
  // text. For example, `a\b` contains a reserved backslash, so it becomes `"a\\b"`, and then
  // `"a\\\\b"` after the key-file escaping below.
  for (const unsigned char c : argument) {
    if (c < 0x20 || c == 0x7f) return std::unexpected("control character in Exec argument");
    // Reserved characters of the Exec key; "%" is a field code unless doubled.
    if (std::string_view(" \t\"'\\><~|&;$*?#()`=").find(static_cast<char>(c)) != std::string_view::npos) needs_quotes = true;
  }
  std::string quoted;
  if (needs_quotes) quoted += '"';
  for (const char c : argument) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    // "%" is doubled whether or not the argument is quoted, so "50%" becomes "50%%" and is not
    // read as a field code.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  if (needs_quotes) quoted += '"';
  // The key file's own string escaping comes on top: every backslash is written twice.
  std::string escaped;
  for (const char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::expected<std::string, std::string> desktop_entry_text(const std::filesystem::path& executable) {
  auto exec = exec_argument(executable.string());
  if (!exec) return std::unexpected(exec.error());
  std::string text(generated::DESKTOP_ENTRY_TEMPLATE);
  constexpr std::string_view placeholder = "@KELVARA_EXEC@";
  // Only the first occurrence is replaced; a template without the placeholder comes back
  // unchanged.
  if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), *exec);
  return text;
}

}  // namespace kelvara::platform
