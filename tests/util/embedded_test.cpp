#include "util/embedded.hpp"

#include "core/build_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kelvara {
namespace {

std::vector<std::uint8_t> source_file(const char* name) {
  std::ifstream in(std::string(KELVARA_SOURCE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const EmbeddedFile& entry(std::string_view key) {
  return *std::ranges::find(embedded::dist_assets, key, &EmbeddedFile::key);
}

TEST(EmbeddedAssets, HoldExactlyThePagesCompressed) {
  ASSERT_EQ(embedded::dist_assets.size(), 2u);
  for (const char* key : {"/index.html", "/logo.png"}) EXPECT_TRUE(entry(key).brotli) << key;
  EXPECT_EQ(embedded_file(embedded::dist_assets, "/logo.png"), source_file("dist/logo.png"));
  // The start page as written, with the production origin filled in as its fallback target.
  const auto page = source_file("dist/index.html");
  std::string expected(page.begin(), page.end());
  std::string origin(build::PROD_URL);
  while (origin.ends_with('/')) origin.pop_back();
  const auto at = expected.find("@PROD_ORIGIN@");
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, 13, origin);
  const auto served = embedded_file(embedded::dist_assets, "/index.html");
  ASSERT_TRUE(served);
  EXPECT_EQ(std::string(served->begin(), served->end()), expected);
  EXPECT_FALSE(embedded_file(embedded::dist_assets, "/missing"));
}

// RFC 7932 section 9.2: after the stream header (WBITS) comes the first meta-block header.
// For the logo it must say ISLAST = 0, ISUNCOMPRESSED = 1, with the PNG following byte-aligned.
TEST(EmbeddedAssets, LogoIsOneUncompressedMetaBlock) {
  const auto& logo = entry("/logo.png");
  const auto png = source_file("dist/logo.png");
  const auto stream = logo.data;
  std::size_t bit = 0;
  auto read = [&](int n) {
    std::uint32_t value = 0;
    for (int i = 0; i < n; ++i, ++bit) value |= ((stream[bit / 8] >> (bit % 8)) & 1u) << i;
    return value;
  };
  // WBITS: 1 bit "0" means 16; otherwise 4 more bits (or 7 in total for the small windows).
  if (read(1) == 1) {
    if (read(3) == 0) read(3);
  }
  ASSERT_EQ(read(1), 0u) << "ISLAST";
  const std::uint32_t nibbles = read(2) + 4;
  const std::uint32_t mlen = read(static_cast<int>(nibbles * 4)) + 1;
  EXPECT_EQ(mlen, png.size());
  ASSERT_EQ(read(1), 1u) << "ISUNCOMPRESSED";
  const std::size_t start = (bit + 7) / 8;
  ASSERT_LE(start + png.size(), stream.size());
  EXPECT_TRUE(std::equal(png.begin(), png.end(), stream.begin() + static_cast<std::ptrdiff_t>(start)));
  // What follows is only the empty last meta-block.
  EXPECT_LE(stream.size() - start - png.size(), 2u);
}

TEST(Brotli, ReportsDamagedStreams) {
  const auto& index = entry("/index.html");
  std::vector<std::uint8_t> cut(index.data.begin(), index.data.end() - 3);
  EXPECT_FALSE(brotli_decompress(cut));
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decompress(garbage));
}

}  // namespace
}  // namespace kelvara
