/*
 * Tests strict Base64 decoding, which accepts only the canonical padded form, along with encoding,
 * SHA-256 and OS randomness. expect_same_decoding is the shared check: the table-driven decoder
 * and the constant-time one must agree on whether a text decodes and on the bytes or the error. It
 * is fed fixed lists, every byte value in every place of a short text, and random encodings with
 * edits.
 */
#include "util/codec.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace kelvara {
namespace {

using namespace std::literals;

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
  // Besides bad padding and whitespace, "Zh==" and "Zm9=" leave nonzero bits after the last whole
  // byte ('h' is 33 and '9' is 61, both odd), so no bytes encode to them.
  for (const char* bad : {"Zg", "Zg=", "Zm9v\nYmFy", "Zm9v YmFy", " Zm9v", "Zg==Zg==", "Zh==", "Zm9=", "Zm9v-_",
                          "data:image/png;base64,Zm9v", "====", "Z===", "Zm9v!A==", "\xFF\xFF\xFF\xFF", "Zm9\x80",
                          "Zm9vYmF\xC3\xA9=="}) {
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
    EXPECT_FALSE(base64_decode_strict_vartime(bad)) << bad;
  }
}

// The table-driven decoder must take exactly what the constant-time one takes, and give the same.
void expect_same_decoding(std::string_view text) {
  const auto fast = base64_decode_strict_vartime(text);
  const auto constant_time = base64_decode_strict(text);
  ASSERT_EQ(fast.has_value(), constant_time.has_value()) << text.substr(0, 80);
  if (fast) {
    EXPECT_EQ(*fast, *constant_time) << text.substr(0, 80);
  } else {
    // The errors must match too, so the text a caller gets does not depend on which decoder ran.
    EXPECT_EQ(fast.error(), constant_time.error()) << text.substr(0, 80);
  }
}

TEST(Base64, TableDrivenDecoderTakesWhatTheConstantTimeOneTakes) {
  for (const char* text : {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYmFy", "Zg", "Zg=", "Zm9v\nYmFy", "Zm9v YmFy", " Zm9v", "Zg==Zg==",
                           "Zh==", "Zm9=", "Zm9v-_", "====", "Z===", "Zm9v!A==", "Zg=A", "Z=g=", "Zm=v", "=Zm9",
                           "Zm9v====", "AAAA", "//+/", "Zm9vYh==", "Zm9vYmF="}) {
    expect_same_decoding(text);
  }
  // The sv literals keep the NUL bytes that a plain C string would cut off.
  expect_same_decoding("Zm\0v"sv);
  expect_same_decoding("Zm9vZg==\0\0\0\0"sv);
  // Every character in every place of a last quantum, with and without padding.
  for (int c = 0; c < 256; ++c) {
    for (int at = 0; at < 4; ++at) {
      for (const char* quantum : {"QUJD", "QUI=", "QQ=="}) {
        std::string text = std::string("Zm9v") + quantum;
        text[4 + static_cast<std::size_t>(at)] = static_cast<char>(c);
        expect_same_decoding(text);
        // The last quantum still holds its change, so this text differs in two places; the loops
        // give 256 × 4 × 3 = 3072 texts of each kind.
        text[static_cast<std::size_t>(at)] = static_cast<char>(c);  // and in a quantum before the last
        expect_same_decoding(text);
      }
    }
  }
}

TEST(Base64, TableDrivenDecoderAgreesOnRandomAndDamagedTexts) {
  std::mt19937 random(4648);
  // The s suffix on the joined literal keeps the NUL in the set.
  const std::string damage = "=+/-_ \n\r\0\x80\xFF" "Az9"s;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> bytes(random() % 200);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    std::string text = base64_encode(bytes);
    // There are zero to two edits. A round with none checks agreement on a valid text, and a
    // deletion or insertion moves the length off a multiple of four.
    for (auto hits = random() % 3; hits > 0 && !text.empty(); --hits) {
      const auto at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = damage[random() % damage.size()]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, damage[random() % damage.size()]);
      }
    }
    expect_same_decoding(text);
  }
}

TEST(Base64, EncodesStandardAndUrlSafe) {
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf, 0x01};
  // 0xfb 0xff 0xbf splits into the 6-bit groups 62, 63, 62, 63, which are the two letters that
  // differ between the alphabets; the url-safe form also drops the padding.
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
  // Two 64-byte draws match only by negligible chance, so equal buffers mean the bytes were not
  // filled from the system.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kelvara
