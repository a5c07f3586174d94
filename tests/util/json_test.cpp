#include "util/json.hpp"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(parse_json("{\"a\":1} x"));
  EXPECT_FALSE(parse_json(""));
}

TEST(Json, DescribesTypeMismatches) {
  EXPECT_EQ(type_mismatch(Json(5), "a string"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(type_mismatch(Json(nullptr), "a string"), "invalid type: null, expected a string");
  EXPECT_EQ(type_mismatch(Json("x"), "u8"), "invalid type: string \"x\", expected u8");
}

}  // namespace
}  // namespace kelvara
