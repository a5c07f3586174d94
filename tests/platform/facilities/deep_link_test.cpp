/*
 * Tests deep-link handling. deep_link_urls keeps only arguments that are absolute URLs of the
 * given scheme, in their original order, and caps each batch. DeepLinks keeps non-empty batches
 * until the first handler registers, hands the kept batches to that handler alone, and afterwards
 * sends each new batch to every handler.
 */
#include "platform/facilities/deep_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara::platform {
namespace {

using Args = std::vector<std::string>;

// A batch's URLs as received.
using Texts = std::vector<std::string>;
// Reduces a batch to its received texts, so whole batches can be compared with EXPECT_EQ.
Texts texts(const UrlBatch& batch) {
  Texts out;
  for (const auto& link : batch) out.push_back(link.text);
  return out;
}

// The rejected cases cover a scheme appearing inside another URL, in a path, or behind dashes,
// plus a longer scheme name, a bare word, an empty string and an over-long URL.
TEST(DeepLinkUrls, KeepsOnlyAbsoluteUrlsOfTheScheme) {
  struct Case {
    std::string arg;
    bool delivered;
  } cases[] = {
      {"kelvarapos://auth?code=abc&state=xyz", true},
      {"KELVARAPOS://auth?code=abc", true},  // the scheme is case-insensitive
      {"kelvarapos:auth", true},
      {"https://example.com/kelvarapos://auth", false},
      {"kelvarapos2://auth", false},
      {"mailto:a@b.c", false},
      {"/home/kasir/kelvarapos://auth", false},
      {"--kelvarapos://auth", false},
      {"kelvarapos", false},
      {"", false},
      {std::string("kelvarapos://auth?code=") + std::string(MAX_URL_LENGTH, 'a'), false},
  };
  for (const auto& c : cases) {
    const Args args{c.arg};
    const auto urls = deep_link_urls(args, "kelvarapos");
    EXPECT_EQ(urls.size(), c.delivered ? 1u : 0u) << c.arg;
    // The size check already reports a miss; this guard only keeps urls[0] from being read on an
    // empty result.
    if (c.delivered && !urls.empty()) {
      EXPECT_EQ(urls[0].text, c.arg);  // exactly as received
      EXPECT_EQ(urls[0].url.scheme(), "kelvarapos");
    }
  }
}

TEST(DeepLinkUrls, KeepsArgumentOrderAndCapsTheBatch) {
  Args args{"kelvarapos://b", "x", "kelvarapos://a"};
  EXPECT_EQ(texts(deep_link_urls(args, "kelvarapos")), (Texts{"kelvarapos://b", "kelvarapos://a"}));
  // Five arguments beyond the cap show that extra URLs are dropped and not split into a second
  // batch.
  Args many(MAX_URLS_PER_BATCH + 5, "kelvarapos://auth");
  EXPECT_EQ(deep_link_urls(many, "kelvarapos").size(), MAX_URLS_PER_BATCH);
}

TEST(DeepLinks, KeepsBatchesUntilTheFirstHandlerThenDeliversToEveryHandler) {
  DeepLinks links("kelvarapos");
  links.receive_args(Args{"kelvarapos://auth?code=1"});
  links.receive_args(Args{"https://example.com"});  // nothing of the scheme: no batch at all
  links.receive_args(Args{"kelvarapos://auth?code=2", "kelvarapos://auth?code=3"});
  // Two batches are kept because the argument list with no matching URL produced no batch.
  EXPECT_EQ(links.pending_batches(), 2u);

  std::vector<Texts> first, second;
  links.on_open_url([&](const UrlBatch& b) { first.push_back(texts(b)); });
  EXPECT_EQ(first, (std::vector<Texts>{{"kelvarapos://auth?code=1"},
                                        {"kelvarapos://auth?code=2", "kelvarapos://auth?code=3"}}));
  EXPECT_EQ(links.pending_batches(), 0u);

  links.on_open_url([&](const UrlBatch& b) { second.push_back(texts(b)); });
  EXPECT_TRUE(second.empty());  // kept batches go to the first handler only
  links.receive_args(Args{"ftp://x", "kelvarapos://auth?code=4"});
  EXPECT_EQ(first.back(), Texts{"kelvarapos://auth?code=4"});
  EXPECT_EQ(second, (std::vector<Texts>{{"kelvarapos://auth?code=4"}}));
}

TEST(DeepLinks, DropsTheOldestKeptBatchBeyondTheLimit) {
  DeepLinks links("kelvarapos");
  // Receives limit + 2 single-URL batches numbered 0 up to limit + 1. Dropping the two oldest
  // leaves n=2 as the first delivered.
  for (std::size_t i = 0; i < MAX_PENDING_BATCHES + 2; ++i)
    links.receive_args(Args{"kelvarapos://auth?n=" + std::to_string(i)});
  std::vector<Texts> got;
  links.on_open_url([&](const UrlBatch& b) { got.push_back(texts(b)); });
  ASSERT_EQ(got.size(), MAX_PENDING_BATCHES);
  EXPECT_EQ(got.front(), Texts{"kelvarapos://auth?n=2"});
}

TEST(DeepLinks, AHandlerMayRegisterAnotherWhileItRuns) {
  DeepLinks links("kelvarapos");
  int inner = 0;
  bool added = false;
  // On the first batch, this handler registers eight more and returns early on later batches.
  // inner staying 0 after "a" shows that handlers added during a delivery do not receive that same
  // batch.
  links.on_open_url([&](const UrlBatch&) {
    if (added) return;
    added = true;
    for (int i = 0; i < 8; ++i) links.on_open_url([&](const UrlBatch&) { ++inner; });
  });
  links.receive_args(Args{"kelvarapos://a"});
  EXPECT_EQ(inner, 0);
  links.receive_args(Args{"kelvarapos://b"});
  EXPECT_EQ(inner, 8);
}

}  // namespace
}  // namespace kelvara::platform
