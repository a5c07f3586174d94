/*
 * Tests the JSON layer built on nlohmann::json: output that keeps member order, strict parsing
 * that finds repeated members, range and depth limits reported as errors rather than exceptions,
 * large objects, and the JsonRepeats record. The fast reader is checked against
 * detail::parse_json_char_by_char on crafted long strings and random damaged texts.
 * expect_read_as_char_by_char is the shared check for those last tests.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>

namespace kelvara {
namespace {

using namespace std::string_literals;

TEST(Json, KeepsMemberOrderAndFormats) {
  Json record;
  record["version"] = "0.3.1";
  record["platform"] = "linux";
  record["arch"] = "x86_64";
  // Members come out in insertion order, not sorted by name, with no spaces in the compact form.
  EXPECT_EQ(to_compact(record), R"({"version":"0.3.1","platform":"linux","arch":"x86_64"})");
  EXPECT_EQ(to_pretty(Json{{"a", 1}, {"b", nullptr}}), "{\n  \"a\": 1,\n  \"b\": null\n}");
  EXPECT_EQ(to_pretty(Json::array()), "[]");
  EXPECT_EQ(to_compact(Json("é")), "\"é\"");
}

TEST(Json, ParsesStrictlyAndFindsRepeatedMembers) {
  // With true, a name is refused only when it repeats within one object; "a" at the top and again
  // inside "b" is fine.
  EXPECT_TRUE(parse_json(R"({"a":1,"b":{"a":2}})", true));
  auto dup = parse_json(R"({"a":1,"b":{"c":2,"c":3}})", true);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `c`");
  EXPECT_TRUE(parse_json(R"({"c":2,"c":3})", false));
  // Here only the top-level repeat of "a" is reported; repeats inside a nested object or an array
  // element give nullopt.
  EXPECT_EQ(first_duplicate_member(R"({"a":{"b":1,"b":2},"c":[{"d":1,"d":1}]})", true), std::nullopt);
  EXPECT_EQ(first_duplicate_member(R"({"a":{"b":1},"a":2})", true), "a");
  // Only the names that count: here "e" in the objects of a top-level array.
  const auto element_e = [](std::size_t depth, std::string_view name) { return depth == 2 && name == "e"; };
  // The predicate ignores the repeated "x" and the "e" repeated one level deeper, so nothing is
  // found; the next case repeats "e" at depth 2.
  EXPECT_EQ(first_duplicate_member_if(R"([{"x":1,"x":2,"e":1},{"e":{"e":1,"e":2}}])", element_e), std::nullopt);
  EXPECT_EQ(first_duplicate_member_if(R"([{"x":1,"x":2},{"e":1,"y":2,"e":2}])", element_e), "e");
  EXPECT_FALSE(parse_json("{\"a\":1} x"));
  EXPECT_FALSE(parse_json(""));
}

TEST(Json, RefusesMalformedAndOutOfRangeTextWithoutThrowing) {
  const std::string deepest(MAX_JSON_DEPTH, '[');
  const std::string too_deep(MAX_JSON_DEPTH + 1, '[');
  struct Case {
    std::string text;
    std::string error;  // empty: any error
  };
  // 2^64 and one below the int64 minimum overflow both integer types. A thousand 9s are cut to 40
  // in the message. 100000 '[' must give the depth error, while 100000 '{' may fail with any
  // error, because a member name is missing.
  for (const auto& c : {Case{"1e400", "number out of range: 1e400"},
                        Case{"-1e400", "number out of range: -1e400"},
                        Case{R"({"x":1e999999})", "number out of range: 1e999999"},
                        Case{"[0,1E+309]", "number out of range: 1E+309"},
                        Case{"18446744073709551616", "number out of range: 18446744073709551616"},
                        Case{"-9223372036854775809", "number out of range: -9223372036854775809"},
                        Case{R"({"paperMm":)" + std::string(1000, '9') + "}",
                             "number out of range: " + std::string(40, '9') + "..."},
                        Case{too_deep + std::string(MAX_JSON_DEPTH + 1, ']'), "nesting deeper than 128 levels"},
                        Case{std::string(100000, '{'), ""},
                        Case{std::string(100000, '['), "nesting deeper than 128 levels"},
                        Case{"", ""},
                        Case{"{\"a\":1} x", ""},
                        Case{"[1,]", ""},
                        Case{"NaN", ""},
                        Case{"01", ""},
                        Case{"\"\\ud800\"", ""},
                        Case{"\"\xC3\"", ""},
                        Case{"/* c */ 1", ""},
                        Case{"\"" + std::string(100000, 'x') + "\\q\"", ""}}) {
    const auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed) << c.text.substr(0, 60);
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error(), c.error) << c.text.substr(0, 60);
    }
    // The cap holds even for the 100000-character string, so the message does not carry the whole
    // input.
    EXPECT_LE(parsed.error().size(), 200u);
  }
  // These are accepted: the largest uint64, the smallest int64, 1e308 (below the double maximum),
  // 1e-400 (which becomes 0), -0, and nesting exactly at the limit.
  const std::string accepted[] = {"18446744073709551615", "-9223372036854775808", "1e308", "1e-400", "-0",
                                  deepest + std::string(MAX_JSON_DEPTH, ']')};
  for (const auto& text : accepted) {
    EXPECT_TRUE(parse_json(text)) << text.substr(0, 60);
  }
  EXPECT_EQ(parse_json("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(parse_json("1e-400")->get<double>(), 0.0);
}

TEST(Json, ReadsLargeObjectsInOrderWithTheLastOfARepeatedMember) {
  // The repeated "b" keeps its last value, 3, at the place where it first appeared.
  EXPECT_EQ(to_compact(*parse_json(R"({"b":1,"a":{"y":[true,null,"é"],"x":-2.5},"b":3})")),
            R"({"b":3,"a":{"y":[true,null,"é"],"x":-2.5}})");
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  const auto big = parse_json(text);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->size(), 100000u);
  EXPECT_EQ(big->begin().key(), "0");
  EXPECT_EQ(big->at("99999"), 99999);
  // The compact output equals the input, so all 100000 members keep their order and form.
  EXPECT_EQ(to_compact(*big), text);
  // A repeated member is refused only once the text is known to be well formed.
  EXPECT_EQ(parse_json(text.substr(0, text.size() - 1) + ",\"7\":0}", true).error(), "duplicate field `7`");
  // In unterminated text the syntax error is reported, not the repeat.
  EXPECT_NE(parse_json(R"({"a":1,"a":2)", true).error(), "duplicate field `a`");
}

TEST(Json, FindsRepeatedMembersOfTopLevelMembersObjects) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    Found found;
  };
  // below_top pairs a top-level member with a name repeated directly in its object value.
  // Top-level repeats, deeper objects, arrays and a non-object top give nullopt.
  for (const auto& c : {Case{R"({"config":{"kind":"usb","kind":"network"}})", Found({"config", "kind"})},
                        Case{R"({"a":{"k":1},"b":{"k":1,"j":2,"j":3}})", Found({"b", "j"})},
                        Case{R"({"a":{"k":1,"m":{"z":1,"y":2},"k":2}})", Found({"a", "k"})},
                        Case{R"({"a":{"k":1},"b":{"k":2}})", std::nullopt},
                        Case{R"({"a":1,"a":2})", std::nullopt},
                        Case{R"({"a":{},"b":1,"a":{"k":1,"k":2}})", Found({"a", "k"})},
                        Case{R"({"config":{"x":{"k":1,"k":2}}})", std::nullopt},
                        Case{R"({"config":[{"k":1,"k":2}]})", std::nullopt},
                        Case{R"([{"k":1,"k":2}])", std::nullopt},
                        Case{R"("text")", std::nullopt}}) {
    JsonRepeats repeats;
    // Repeats are recorded, not refused, so every case parses.
    ASSERT_TRUE(parse_json(c.text, repeats)) << c.text;
    EXPECT_EQ(repeats.below_top, c.found) << c.text;
  }
}

// Long plain strings are read in bulk; everything must come out as the reader alone gives it.
void expect_read_as_char_by_char(const std::string& text) {
  JsonRepeats fast_repeats, plain_repeats;
  const auto fast = parse_json(text, fast_repeats);
  const auto plain = detail::parse_json_char_by_char(text, plain_repeats);
  ASSERT_EQ(fast.has_value(), plain.has_value()) << text.substr(0, 80);
  if (!fast) {
    EXPECT_EQ(fast.error(), plain.error()) << text.substr(0, 80);
    return;
  }
  EXPECT_EQ(to_compact(*fast), to_compact(*plain)) << text.substr(0, 80);
  EXPECT_EQ(fast_repeats.first, plain_repeats.first);
  EXPECT_EQ(fast_repeats.below_top, plain_repeats.below_top);
}

TEST(Json, ReadsLongStringsAsTheReaderDoes) {
  const std::string base64(2000, 'A');
  // Strings of 1024 and 1023 characters test both sides of that length, next to an escaped quote.
  const std::string at_limit(1024, '+'), below_limit(1023, '/');
  // The long strings appear as values and as keys, and are followed by a trailing comma, junk, an
  // out-of-range number, a raw control byte, an escape at the end, the end of the text, DEL, whole
  // and cut UTF-8, and 200 open arrays.
  for (const std::string& text :
       {"{\"png\":\"" + base64 + "\"}", "[\"" + at_limit + "\",\"" + below_limit + "\",\"\\\"\",\"" + at_limit + "\"]",
        "{\"" + at_limit + "\":{\"a\":\"" + at_limit + "\",\"a\":1},\"" + at_limit + "\":2}",
        "{\"png\":\"" + base64 + "\",}", "{\"png\":\"" + base64 + "\" x}", "[\"" + base64 + "\",1e400]",
        "\"" + base64 + "\x01\"", "\"" + base64 + "\\\"", "\"" + base64, "[\"" + base64 + "\\\"" + base64 + "\"]",
        "\"" + base64 + "\x7f\"", "\"" + base64 + "\xC3\xA9\"", "\"" + base64 + "\xC3\"", "x\"" + base64 + "\"",
        "[\"\\\"" + base64 + "\"]", std::string(200, '[') + "\"" + base64 + "\""}) {
    expect_read_as_char_by_char(text);
  }
  // The error names the place in the text as given.
  const auto error = parse_json("[\"" + base64 + "\",1,tru]");
  ASSERT_FALSE(error);
  // There are 2 characters before the string, 2000 in it, and then 8 in `",1,tru]`, which puts the
  // last character read at column 2010. The bulk path must count every character it skips.
  EXPECT_EQ(error.error(), "[json.exception.parse_error.101] parse error at line 1, column " +
                               std::to_string(base64.size() + 10) +
                               ": syntax error while parsing value - invalid literal; last read: '1,tru]'");
}

// A value of random shape with long strings of every kind in it, as text.
std::string random_json(std::mt19937& random, int depth) {
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const auto long_string = [&] {
    std::string chars(static_cast<std::size_t>(1000 + pick(100)), 'Q');
    // Up to two odd pieces go into each long string: escapes, UTF-8, DEL, a raw 0x1F and a 0xFF
    // byte.
    for (int odd = pick(3); odd > 0; --odd) {
      static const char* const kinds[] = {"\\\"", "\\\\", "\\u00e9", "\xC3\xA9", "\x7F", "=", "\x1F", "\xFF"};
      chars.insert(static_cast<std::size_t>(pick(static_cast<int>(chars.size()))), kinds[pick(8)]);
    }
    return "\"" + chars + "\"";
  };
  // Beyond depth 3 only the four scalar kinds are picked, which ends the recursion.
  switch (depth > 3 ? pick(4) : pick(7)) {
    case 0: return std::to_string(pick(1000) - 500);
    case 1: return "\"s" + std::to_string(pick(3)) + "\"";
    case 2: return pick(2) ? "null" : "2.5e3";
    case 3: return long_string();
    case 4:
    case 5: {
      std::string text = "[";
      for (int i = pick(4); i > 0; --i) text += random_json(random, depth + 1) + (i > 1 ? "," : "");
      return text + "]";
    }
    default: {
      std::string text = "{";
      // Keys are mostly k0 to k2, so repeats arise; sometimes a key is a long string, so keys also
      // take the bulk path.
      for (int i = pick(4); i > 0; --i)
        text += (pick(3) ? "\"k" + std::to_string(pick(3)) + "\"" : long_string()) + ":" +
                random_json(random, depth + 1) + (i > 1 ? "," : "");
      return text + "}";
    }
  }
}

TEST(Json, ReadsRandomAndDamagedTextsAsTheReaderDoes) {
  std::mt19937 random(20240611);
  // The s suffix keeps the NUL in the damage set.
  const std::string damage = "\"\\\x00\x1F\x7F\x80\xFF{}[],: x"s;
  for (int round = 0; round < 1500; ++round) {
    std::string text = random_json(random, 0);
    for (auto hits = random() % 3; hits > 0 && !text.empty(); --hits) {
      const auto at = random() % text.size();
      const char c = damage[random() % damage.size()];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, c);
      }
    }
    expect_read_as_char_by_char(text);
  }
}

TEST(Json, DescribesTypeMismatches) {
  // The message names the JSON type, shows numbers in backticks and strings in quotes, shows no
  // value for null, and ends with what was expected.
  EXPECT_EQ(type_mismatch(Json(5), "a string"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(type_mismatch(Json(nullptr), "a string"), "invalid type: null, expected a string");
  EXPECT_EQ(type_mismatch(Json("x"), "u8"), "invalid type: string \"x\", expected u8");
}

}  // namespace
}  // namespace kelvara
