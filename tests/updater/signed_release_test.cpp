// What a verified trusted comment must say before a package is unpacked.
#include "updater/signed_release.hpp"

#include "core/manifest.hpp"
#include "core/release.hpp"

#include <gtest/gtest.h>

namespace kelvara::updater {
namespace {

// Builds the release offered by the manifest. Only its version and url are varied across the
// cases. .value() throws if the version text does not parse.
ReleaseManifest offered(const std::string& version, const std::string& url) {
  // The version is given both parsed and as its text, with a fixed signature text and the optional
  // fields left empty.
  ReleaseManifest release{SemVer::parse(version).value(), version, {}, {}, url, "signature", {}};
  return release;
}

// "{t}" in a case's comment stands for the target's three fields, as scripts/release writes them.
std::string expand(std::string comment) {
  // Only the first "{t}" is replaced. A comment without the mark comes back unchanged, which is
  // how the cases that leave target fields out are written.
  constexpr std::string_view mark = "{t}";
  // Tab-separated key:value fields, the same form as the rest of every case's comment.
  const std::string fields = "product:kelvara-pos-desktop\tplatform:linux-x86_64\tchannel:stable";
  // For example, "version:0.4.0\tfile:p.tar.gz\t{t}" becomes
  // "...\tproduct:kelvara-pos-desktop\tplatform:linux-x86_64\tchannel:stable".
  if (const auto at = comment.find(mark); at != std::string::npos) comment.replace(at, mark.size(), fields);
  return comment;
}

// Each case gives a signed comment, an offered version and a package URL. The running version is
// always 0.3.1 and the target is always desktop, linux-x86_64, stable.
TEST(SignedRelease, TheCommentMustNameTheOfferedReleaseAndWhatItIsBuiltFor) {
  const SemVer running = SemVer::parse("0.3.1").value();
  // Product, platform and channel are the values that a comment's own fields must equal exactly.
  const ReleaseTarget target{"kelvara-pos-desktop", "linux-x86_64", "stable"};
  struct Case {
    // The trusted comment before expand(); it may contain "{t}".
    const char* comment;
    // The version that the manifest offers; offered() parses it.
    const char* offered;
    // Package address. Only its last path segment is compared with `file:`: percent-decoded
    // ("kelvara%20pos" reads as "kelvara pos") and without its query.
    const char* url;
    const char* error;  // "" for accepted
  };
  // The cases show that fields may come in any order and unknown fields such as builder: are
  // ignored. Values are taken as written, so " 0.4.0" is not a version and product names are
  // case-sensitive. Any known key that appears twice is refused, including one that duplicates a
  // field added by "{t}".
  const Case cases[] = {
      {"timestamp:1\tfile:kelvara-pos-0.4.0.tar.gz\tversion:0.4.0\t{t}\thashed", "0.4.0",
       "https://u.test/pos-desktop/kelvara-pos-0.4.0.tar.gz", ""},
      {"channel:stable\tversion:0.4.0\tplatform:linux-x86_64\tfile:kelvara pos 0.4.0.tar.gz\tproduct:kelvara-pos-desktop",
       "0.4.0", "https://u.test/kelvara%20pos%200.4.0.tar.gz?x=1", ""},
      {"version:0.4.0\tfile:p.tar.gz\t{t}\tbuilder:ci-7", "0.4.0", "https://u.test/p.tar.gz", ""},  // other fields: ignored
      {"timestamp:1\tfile:kelvara-pos-0.3.0.tar.gz\tversion:0.3.0\t{t}\thashed", "0.4.0",
       "https://u.test/kelvara-pos-0.3.0.tar.gz", "the signed version 0.3.0 is not the offered version 0.4.0"},
      {"timestamp:1\tfile:kelvara-pos-0.3.1.tar.gz\tversion:0.3.1\t{t}\thashed", "0.3.1",
       "https://u.test/kelvara-pos-0.3.1.tar.gz", "the signed version 0.3.1 is not newer than the running version 0.3.1"},
      {"version:0.3.0\tfile:p.tar.gz\t{t}", "0.3.0", "https://u.test/p.tar.gz",
       "the signed version 0.3.0 is not newer than the running version 0.3.1"},
      {"timestamp:1\tfile:kelvara-pos-0.4.0.tar.gz\t{t}\thashed", "0.4.0", "https://u.test/kelvara-pos-0.4.0.tar.gz",
       "the signed comment names no version"},
      {"", "0.4.0", "https://u.test/p.tar.gz", "the signed comment names no version"},
      {"version:0.4\tfile:p.tar.gz\t{t}", "0.4.0", "https://u.test/p.tar.gz", "the signed version `0.4` is not a version"},
      {"version:0.4.0\tversion:0.3.0\tfile:p.tar.gz\t{t}", "0.4.0", "https://u.test/p.tar.gz",
       "the signed comment names `version` twice"},
      {"version:0.4.0\tfile:p.tar.gz\tfile:q.tar.gz\t{t}", "0.4.0", "https://u.test/p.tar.gz",
       "the signed comment names `file` twice"},
      {"version:0.4.0\t{t}", "0.4.0", "https://u.test/p.tar.gz", "the signed comment names no file"},
      {"version:0.4.0\tfile:other.tar.gz\t{t}", "0.4.0", "https://u.test/p.tar.gz",
       "the signed file `other.tar.gz` is not the package `p.tar.gz`"},
      {"version:0.4.0\tfile:\t{t}", "0.4.0", "https://u.test/", "the package address `https://u.test/` names no file"},
      {"version: 0.4.0\tfile:p.tar.gz\t{t}", "0.4.0", "https://u.test/p.tar.gz", "the signed version ` 0.4.0` is not a version"},
      // What the package is built for: named, once, and this program's.
      {"version:0.4.0\tfile:p.tar.gz", "0.4.0", "https://u.test/p.tar.gz", "the signed comment names no product"},
      {"version:0.4.0\tfile:p.tar.gz\tproduct:kelvara-pos-desktop\tchannel:stable", "0.4.0", "https://u.test/p.tar.gz",
       "the signed comment names no platform"},
      {"version:0.4.0\tfile:p.tar.gz\tproduct:kelvara-pos-desktop\tplatform:linux-x86_64", "0.4.0",
       "https://u.test/p.tar.gz", "the signed comment names no channel"},
      {"version:0.4.0\tfile:p.tar.gz\tproduct:kelvara-pos-server\tplatform:linux-x86_64\tchannel:stable", "0.4.0",
       "https://u.test/p.tar.gz", "the signed product `kelvara-pos-server` is not `kelvara-pos-desktop`"},
      {"version:0.4.0\tfile:p.tar.gz\tproduct:kelvara-pos-desktop\tplatform:linux-aarch64\tchannel:stable", "0.4.0",
       "https://u.test/p.tar.gz", "the signed platform `linux-aarch64` is not `linux-x86_64`"},
      {"version:0.4.0\tfile:p.tar.gz\tproduct:kelvara-pos-desktop\tplatform:darwin-x86_64\tchannel:stable", "0.4.0",
       "https://u.test/p.tar.gz", "the signed platform `darwin-x86_64` is not `linux-x86_64`"},
      {"version:0.4.0\tfile:p.tar.gz\tproduct:kelvara-pos-desktop\tplatform:linux-x86_64\tchannel:beta", "0.4.0",
       "https://u.test/p.tar.gz", "the signed channel `beta` is not `stable`"},
      {"version:0.4.0\tfile:p.tar.gz\tproduct:kelvara-pos-desktop\tplatform:linux-x86_64\tchannel:", "0.4.0",
       "https://u.test/p.tar.gz", "the signed channel `` is not `stable`"},
      {"version:0.4.0\tfile:p.tar.gz\tproduct:Kelvara-POS-Desktop\tplatform:linux-x86_64\tchannel:stable", "0.4.0",
       "https://u.test/p.tar.gz", "the signed product `Kelvara-POS-Desktop` is not `kelvara-pos-desktop`"},
      {"version:0.4.0\tfile:p.tar.gz\t{t}\tchannel:beta", "0.4.0", "https://u.test/p.tar.gz",
       "the signed comment names `channel` twice"},
      {"version:0.4.0\tfile:p.tar.gz\tplatform:linux-aarch64\t{t}", "0.4.0", "https://u.test/p.tar.gz",
       "the signed comment names `platform` twice"},
      {"version:0.4.0\tfile:p.tar.gz\tproduct:kelvara-pos-desktop\t{t}", "0.4.0", "https://u.test/p.tar.gz",
       "the signed comment names `product` twice"},
  };
  for (const auto& c : cases) {
    // Expanded before tracing, so a failure shows the full comment that was checked.
    const std::string comment = expand(c.comment);
    SCOPED_TRACE(comment);
    // offered() turns the row's version and URL into the manifest entry. The running version and
    // the target stay fixed for every row.
    const auto checked = check_signed_release(comment, offered(c.offered, c.url), running, target);
    // An empty error text marks a row that must be accepted. On failure the refusal text is
    // printed.
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      // ASSERT stops the test here, so error() is read only from a result that really failed.
      ASSERT_FALSE(checked);
      // The full message is compared, which fixes both which check fails first and its wording.
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

// A beta build takes beta packages only, and this build what it was built for.
TEST(SignedRelease, TheTargetIsTheBuilds) {
  // Same running version as above, with 0.4.0 offered, so the version checks pass and only the
  // target decides the result.
  const SemVer running = SemVer::parse("0.3.1").value();
  const auto package = offered("0.4.0", "https://u.test/p.tar.gz");
  // A comment signed for the stable target, checked here against a beta target.
  const std::string stable = expand("version:0.4.0\tfile:p.tar.gz\t{t}");
  const ReleaseTarget beta{"kelvara-pos-desktop", "linux-x86_64", "beta"};
  // The beta target is passed explicitly; the comment's channel:stable must not satisfy it.
  const auto refused = check_signed_release(stable, package, running, beta);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the signed channel `stable` is not `beta`");

  // this_build() takes its fields from the build: the product is the manifest's package name, the
  // platform is fixed, and the channel is the release channel.
  const ReleaseTarget built = ReleaseTarget::this_build();
  EXPECT_EQ(built.product, manifest::PACKAGE_NAME);
  EXPECT_EQ(built.platform, "linux-x86_64");
  EXPECT_EQ(built.channel, release::channel());
  // An empty channel would only match a comment that has an empty `channel:` field.
  EXPECT_FALSE(built.channel.empty());
  // A comment made from this_build()'s own fields, so the call without a target below must accept
  // it.
  const std::string own = "version:0.4.0\tfile:p.tar.gz\tproduct:" + built.product + "\tplatform:" + built.platform +
                          "\tchannel:" + built.channel;
  // The three-argument call is checked, and it accepts exactly what this_build() names.
  EXPECT_TRUE(check_signed_release(own, package, running)) << check_signed_release(own, package, running).error();
}

}  // namespace
}  // namespace kelvara::updater
