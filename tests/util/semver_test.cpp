/*
 * Checks that SemVer::parse accepts full versions with pre-release and build parts, prints them
 * back unchanged and rejects malformed text, and that comparison follows precedence while ignoring
 * build metadata.
 */
#include "util/semver.hpp"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

SemVer v(std::string_view text) { return SemVer::parse(text).value(); }

TEST(SemVer, ParsesAndRoundTrips) {
  EXPECT_EQ(v("0.3.1").to_string(), "0.3.1");
  EXPECT_EQ(v("1.2.3-rc.1+build.5").to_string(), "1.2.3-rc.1+build.5");
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "v1.2.3"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(SemVer, OrdersByPrecedence) {
  // semver.org section 11 example chain.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
  // Comparing each neighbouring pair proves the whole chain strictly increasing.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) EXPECT_LT(v(chain[i]), v(chain[i + 1])) << chain[i];
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
}

}  // namespace
}  // namespace kelvara
