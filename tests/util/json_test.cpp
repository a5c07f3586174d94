#include "util/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kelvara {
namespace {

TEST(Json, KeepsMemberOrderAndFormats) {
  Json record;
  record["version"] = "0.3.1";
  record["platform"] = "linux";
  record["arch"] = "x86_64";
  EXPECT_EQ(to_compact(record), R"({"version":"0.3.1","platform":"linux","arch":"x86_64"})");
  EXPECT_EQ(to_pretty(Json{{"a", 1}, {"b", nullptr}}), "{\n  \"a\": 1,\n  \"b\": null\n}");
  EXPECT_EQ(to_pretty(Json::array()), "[]");
  EXPECT_EQ(to_compact(Json("é")), "\"é\"");
}

TEST(Json, ParsesStrictlyAndFindsRepeatedMembers) {
  EXPECT_TRUE(parse_json(R"({"a":1,"b":{"a":2}})", true));
  auto dup = parse_json(R"({"a":1,"b":{"c":2,"c":3}})", true);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `c`");
  EXPECT_TRUE(parse_json(R"({"c":2,"c":3})", false));
  EXPECT_EQ(first_duplicate_member(R"({"a":{"b":1,"b":2},"c":[{"d":1,"d":1}]})", true), std::nullopt);
  EXPECT_EQ(first_duplicate_member(R"({"a":{"b":1},"a":2})", true), "a");
  // Only the names that count: here "e" in the objects of a top-level array.
  const auto element_e = [](std::size_t depth, std::string_view name) { return depth == 2 && name == "e"; };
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
    EXPECT_LE(parsed.error().size(), 200u);
  }
  const std::string accepted[] = {"18446744073709551615", "-9223372036854775808", "1e308", "1e-400", "-0",
                                  deepest + std::string(MAX_JSON_DEPTH, ']')};
  for (const auto& text : accepted) {
    EXPECT_TRUE(parse_json(text)) << text.substr(0, 60);
  }
  EXPECT_EQ(parse_json("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(parse_json("1e-400")->get<double>(), 0.0);
}

TEST(Json, ReadsLargeObjectsInOrderWithTheLastOfARepeatedMember) {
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
  EXPECT_EQ(to_compact(*big), text);
  // A repeated member is refused only once the text is known to be well formed.
  EXPECT_EQ(parse_json(text.substr(0, text.size() - 1) + ",\"7\":0}", true).error(), "duplicate field `7`");
  EXPECT_NE(parse_json(R"({"a":1,"a":2)", true).error(), "duplicate field `a`");
}

TEST(Json, FindsRepeatedMembersOfTopLevelMembersObjects) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    Found found;
  };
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
    ASSERT_TRUE(parse_json(c.text, repeats)) << c.text;
    EXPECT_EQ(repeats.below_top, c.found) << c.text;
  }
}

TEST(Json, DescribesTypeMismatches) {
  EXPECT_EQ(type_mismatch(Json(5), "a string"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(type_mismatch(Json(nullptr), "a string"), "invalid type: null, expected a string");
  EXPECT_EQ(type_mismatch(Json("x"), "u8"), "invalid type: string \"x\", expected u8");
}

}  // namespace
}  // namespace kelvara
