#include "util/codec.hpp"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64, DecodesRfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
  };
  for (auto [encoded, plain] : vectors) {
    auto decoded = base64_decode_strict(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(as_text(*decoded), plain);
  }
}

TEST(Base64, RejectsAnythingButTheStrictForm) {
  for (const char* bad : {"Zg", "Zg=", "Zm9v\nYmFy", "Zm9v YmFy", " Zm9v", "Zg==Zg==", "Zh==", "Zm9=", "Zm9v-_",
                          "data:image/png;base64,Zm9v", "====", "Z===", "Zm9v!A=="}) {
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  }
}

TEST(Base64, EncodesStandardAndUrlSafe) {
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf, 0x01};
  EXPECT_EQ(base64_encode(bytes), "+/+/AQ==");
  EXPECT_EQ(base64url_encode(bytes), "-_-_AQ");
}

TEST(Sha256, MatchesKnownDigest) {
  // RFC 7636 appendix B: the S256 challenge of the example verifier.
  const auto digest = sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(base64url_encode(digest), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OsRandom, FillsTheBuffer) {
  std::vector<std::uint8_t> a(64), b(64);
  ASSERT_TRUE(os_random(a));
  ASSERT_TRUE(os_random(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kelvara
