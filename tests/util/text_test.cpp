#include "util/text.hpp"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceButNeverInvalidBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\r\n\u00a0 a b\u2003\u3000", "a b"},
      {"\u0085\u1680\u2028\u2029\u202f\u205f", ""},
      {"", ""},
      {"\xff ", "\xff"},          // an invalid byte stays, the blank after it goes
      {" \xe2\x80", "\xe2\x80"},  // a cut-off sequence is not white space
      {"\u00e9", "\u00e9"},
      {"\u200b x", "\u200b x"},  // ZERO WIDTH SPACE is not White_Space
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

TEST(Text, ReplacesMaximalInvalidSubpartsAndTellsValidText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ok \xff\xfe \xe2\x82 \xf0\x9f\x98\x80", "ok \uFFFD\uFFFD \uFFFD \U0001F600"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // an overlong form
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"Struk \u00e9", "Struk \u00e9"},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},  // NUL is a character like any other
  };
  for (const auto& [bytes, lossy] : cases) {
    EXPECT_EQ(utf8_lossy(bytes), lossy) << bytes;
    EXPECT_EQ(valid_utf8(bytes), bytes == lossy) << bytes;
  }
}

TEST(Text, LowerCaseIsTheFullMappingOfTheRootLocale) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Kasir@Toko.ID", "kasir@toko.id"},
      {"INA@X.ID", "ina@x.id"},              // never the Turkish dotless "ı"
      {"\u0130nan", "i\u0307nan"},           // "İ": "i" and COMBINING DOT ABOVE
      {"\u212Aasir", "kasir"},               // KELVIN SIGN
      {"\u03A3@x.id", "\u03C3@x.id"},         // a lone sigma is not a final one
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // ...but at a word's end it is
      {"\u00C9LODIE \u2603", "\u00E9lodie \u2603"},
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
      {"", ""},
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(lower_case(text).value_or("<error>"), lower) << text;
  EXPECT_FALSE(lower_case("bad\xff"));
}

}  // namespace
}  // namespace kelvara
