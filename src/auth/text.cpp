#include "auth/text.hpp"

#include <array>

namespace kelvara::auth {

namespace {

// The UTF-8 forms of every White_Space character (Unicode 15, PropList.txt). UTF-8 is
// self-synchronising, so a match at either end of valid text is always a whole character.
constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\u0085",       "\u00A0",       "\u1680",       "\u2000",       "\u2001",       "\u2002",
    "\u2003",       "\u2004",       "\u2005",       "\u2006",       "\u2007",       "\u2008",
    "\u2009",       "\u200A",       "\u2028",       "\u2029",       "\u202F",       "\u205F",
    "\u3000",
};

std::size_t leading(std::string_view text) {
  for (auto ws : WHITE_SPACE)
    if (text.starts_with(ws)) return ws.size();
  return 0;
}

std::size_t trailing(std::string_view text) {
  for (auto ws : WHITE_SPACE)
    if (text.ends_with(ws)) return ws.size();
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (const auto n = leading(text)) text.remove_prefix(n);
  while (const auto n = trailing(text)) text.remove_suffix(n);
  return text;
}

}  // namespace kelvara::auth
