/*
 * Checks the text the shell puts into pages. desktop_info_json writes arch, platform, target and
 * version as compact JSON with its keys in byte order, and desktop_target takes the parsed
 * production URL with its trailing slashes removed. build_bridge_script puts that JSON into a
 * template at its one marker, and fill_placeholders fills named placeholders in the isolated
 * script.
 */
#include "shell/bridge_script.hpp"
#include "util/text.hpp"

#include "core/manifest.hpp"

#include <gtest/gtest.h>

namespace kelvara::shell {
namespace {

TEST(DesktopInfo, MembersInByteOrderCompact) {
  const auto prod = url::Url::parse("https://pos.example.com");
  ASSERT_TRUE(prod);
  EXPECT_EQ(desktop_info_json(*prod, "0.3.1"),
            R"({"arch":"x86_64","platform":"linux","target":"https://pos.example.com","version":"0.3.1"})");
}

TEST(DesktopInfo, TargetDropsEveryTrailingSlash) {
  for (const auto& [input, target] : std::initializer_list<std::pair<const char*, const char*>>{
           {"https://pos.example.com", "https://pos.example.com"},
           {"https://POS.example.com:443/", "https://pos.example.com"},
           {"https://localhost:8443/", "https://localhost:8443"},
           {"https://pos.example.com/app//", "https://pos.example.com/app"},
       }) {
    const auto prod = url::Url::parse(input);
    ASSERT_TRUE(prod) << input;
    EXPECT_EQ(desktop_target(*prod), target) << input;
  }
}

// The version holds a quote and "</script>", and only the quote is expected to come out escaped:
// JSON escaping is applied, not HTML escaping.
TEST(DesktopInfo, EscapesByJsonRules) {
  const auto prod = url::Url::parse("https://pos.example.com");
  ASSERT_TRUE(prod);
  EXPECT_NE(desktop_info_json(*prod, "1.0.0-\"x\"</script>").find(R"("version":"1.0.0-\"x\"</script>")"),
            std::string::npos);
}

TEST(BridgeScript, InfoGoesIntoTheFreezingCallUnchanged) {
  const std::string info = R"({"arch":"x86_64","platform":"linux","target":"https://a.example","version":"0.3.1"})";
  const auto script = build_bridge_script(info);
  ASSERT_TRUE(script) << script.error();
  // The info must appear verbatim as the argument of Object.freeze, and no marker may remain in
  // the built script.
  EXPECT_NE(script->find("Object.freeze(" + info + ")"), std::string::npos);
  EXPECT_EQ(script->find(DESKTOP_INFO_MARKER), std::string::npos);
  EXPECT_NE(script->find("IPC tidak tersedia"), std::string::npos);
  // One function expression called at once.
  EXPECT_EQ(script->find("(function () {"), script->find_first_not_of(' ', script->rfind("\n(function") + 1));
}

TEST(BridgeScript, TemplateHasExactlyOneInsertionPoint) {
  const auto text = bridge_script_template();
  const auto first = text.find(DESKTOP_INFO_MARKER);
  ASSERT_NE(first, std::string_view::npos);
  EXPECT_EQ(text.find(DESKTOP_INFO_MARKER, first + 1), std::string_view::npos);
  EXPECT_FALSE(ipc_page_script().empty());
  // Every placeholder of the isolated script is filled, the handler's name among them.
  const auto isolated = ipc_isolated_script("KelvaraPopup");
  ASSERT_TRUE(isolated) << isolated.error();
  // No "__" left over means every double-underscore placeholder was replaced.
  EXPECT_EQ(isolated->find("__"), std::string::npos);
  EXPECT_NE(isolated->find("messageHandlers[\"kelvaraIpc\"]"), std::string::npos);
}

TEST(BridgeScript, AMissingPlaceholderIsAnError) {
  // "__X__" occurs twice and both are replaced. The second call supplies "__Y__", which the text
  // lacks, and that is an error rather than a silent skip.
  EXPECT_EQ(fill_placeholders("a __X__ b __X__", {{"__X__", "1"}}).value_or("<error>"), "a 1 b 1");
  const auto missing = fill_placeholders("a __X__", {{"__X__", "1"}, {"__Y__", "2"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "placeholder __Y__ missing");
}

}  // namespace
}  // namespace kelvara::shell
