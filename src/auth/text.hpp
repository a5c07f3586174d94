#pragma once

#include <string_view>

namespace kelvara::auth {

// Removes characters with the Unicode White_Space property (ASCII blanks and controls \t to \r,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both
// ends of UTF-8 text.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace kelvara::auth
