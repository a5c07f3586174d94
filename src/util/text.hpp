#pragma once

// UTF-8 text as it arrives from pages, settings files and other programs.

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kelvara {

// Removes Unicode White_Space (ASCII blanks, NEL, NBSP, the U+2000 spaces, U+3000 ...) at both ends.
// Bytes that are not valid UTF-8 are never removed.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD (the
// "substitution of maximal subparts" practice of the Unicode Standard, chapter 3).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF);
// a NUL character is well-formed.
[[nodiscard]] bool valid_utf8(std::string_view bytes);

// `text` with every placeholder replaced by its value, each everywhere it occurs. A placeholder
// that does not occur is an error: the template and its filler disagree.
struct Placeholder {
  std::string_view name;
  std::string value;
};
[[nodiscard]] std::expected<std::string, std::string> fill_placeholders(std::string_view text,
                                                                        std::initializer_list<Placeholder> values);

// The system's description of an errno value ("No such file or directory").
[[nodiscard]] std::string errno_text(int err);

// The full Unicode lower-case mapping of `text` (SpecialCasing included, so "İ" becomes "i" and
// U+0307), the same whatever the system's language: ICU's root locale, never the process locale,
// under which Turkish would turn "I" into a dotless "ı". Fails on text that is not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> lower_case(std::string_view text);

}  // namespace kelvara
