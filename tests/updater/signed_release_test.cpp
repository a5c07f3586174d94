// What a verified trusted comment must say before a package is unpacked.
#include "updater/signed_release.hpp"

#include <gtest/gtest.h>

namespace kelvara::updater {
namespace {

ReleaseManifest offered(const std::string& version, const std::string& url) {
  ReleaseManifest release{SemVer::parse(version).value(), version, {}, {}, url, "signature"};
  return release;
}

TEST(SignedRelease, TheCommentMustNameTheOfferedNewerVersionAndThePackagesFile) {
  const SemVer running = SemVer::parse("0.3.1").value();
  struct Case {
    const char* comment;
    const char* offered;
    const char* url;
    const char* error;  // "" for accepted
  };
  const Case cases[] = {
      {"timestamp:1\tfile:kelvara-pos-0.4.0.tar.gz\tversion:0.4.0\thashed", "0.4.0",
       "https://u.test/pos-desktop/kelvara-pos-0.4.0.tar.gz", ""},
      {"version:0.4.0\tfile:kelvara pos 0.4.0.tar.gz", "0.4.0", "https://u.test/kelvara%20pos%200.4.0.tar.gz?x=1", ""},
      {"timestamp:1\tfile:kelvara-pos-0.3.0.tar.gz\tversion:0.3.0\thashed", "0.4.0",
       "https://u.test/kelvara-pos-0.3.0.tar.gz", "the signed version 0.3.0 is not the offered version 0.4.0"},
      {"timestamp:1\tfile:kelvara-pos-0.3.1.tar.gz\tversion:0.3.1\thashed", "0.3.1",
       "https://u.test/kelvara-pos-0.3.1.tar.gz", "the signed version 0.3.1 is not newer than the running version 0.3.1"},
      {"version:0.3.0\tfile:p.tar.gz", "0.3.0", "https://u.test/p.tar.gz",
       "the signed version 0.3.0 is not newer than the running version 0.3.1"},
      {"timestamp:1\tfile:kelvara-pos-0.4.0.tar.gz\thashed", "0.4.0", "https://u.test/kelvara-pos-0.4.0.tar.gz",
       "the signed comment names no version"},
      {"", "0.4.0", "https://u.test/p.tar.gz", "the signed comment names no version"},
      {"version:0.4\tfile:p.tar.gz", "0.4.0", "https://u.test/p.tar.gz", "the signed version `0.4` is not a version"},
      {"version:0.4.0\tversion:0.3.0\tfile:p.tar.gz", "0.4.0", "https://u.test/p.tar.gz",
       "the signed comment names `version` twice"},
      {"version:0.4.0\tfile:p.tar.gz\tfile:q.tar.gz", "0.4.0", "https://u.test/p.tar.gz",
       "the signed comment names `file` twice"},
      {"version:0.4.0", "0.4.0", "https://u.test/p.tar.gz", "the signed comment names no file"},
      {"version:0.4.0\tfile:other.tar.gz", "0.4.0", "https://u.test/p.tar.gz",
       "the signed file `other.tar.gz` is not the package `p.tar.gz`"},
      {"version:0.4.0\tfile:", "0.4.0", "https://u.test/", "the package address `https://u.test/` names no file"},
      {"version: 0.4.0\tfile:p.tar.gz", "0.4.0", "https://u.test/p.tar.gz", "the signed version ` 0.4.0` is not a version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    const auto checked = check_signed_release(c.comment, offered(c.offered, c.url), running);
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace kelvara::updater
