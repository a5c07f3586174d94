// The update manifest reader, the URL placeholders and the version comparison.
#include "updater/release_manifest.hpp"

#include "util/url.hpp"

#include <gtest/gtest.h>

namespace kelvara::updater {
namespace {

// "version url signature notes|pub_date", or "ERR " and the reader's text.
std::string read(std::string_view text) {
  // The reader's result is either a manifest or an error text; a failure comes back as "ERR " plus
  // that text, so a single string comparison checks either outcome.
  const auto m = parse_release_manifest(text);
  if (!m) return "ERR " + m.error();
  return m->version.to_string() + " " + m->url + " " + m->signature + " " + m->notes.value_or("-") + "|" +
         m->pub_date.value_or("-");
}

TEST(ReleaseManifest, ReadsPlatformEntriesAndTopLevelPairs) {
  // Each pair holds a manifest text and what read() should make of it. Expected strings that end
  // in a blank are checked only as a prefix.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":"0.3.2","notes":"Perbaikan","pub_date":"2024-05-01T10:00:00Z","platforms":{
           "darwin-x86_64":{"url":"https://a/mac.tar.gz","signature":"M"},
           "linux-x86_64":{"url":"https://a/linux.tar.gz","signature":"L"}}})",
       "0.3.2 https://a/linux.tar.gz L Perbaikan|2024-05-01T10:00:00Z"},
      {R"({"version":"0.3.2","url":"http://127.0.0.1:8/p.tar.gz","signature":"S"})", "0.3.2 http://127.0.0.1:8/p.tar.gz S -|-"},
      {R"({"version":"1.0.0-rc.1","notes":null,"pub_date":null,"url":"https://a/p","signature":"S","platforms":null})",
       "1.0.0-rc.1 https://a/p S -|-"},
      // Our own entry wins over the pair for every platform.
      {R"({"version":"0.4.0","url":"https://a/any","signature":"A","platforms":{"linux-x86_64":{"url":"https://a/own","signature":"O"}}})",
       "0.4.0 https://a/own O -|-"},
      {R"({"version":"0.4.0","url":"https://a/any","signature":"A","platforms":{"darwin-x86_64":{"url":"https://a/m","signature":"M"}}})",
       "0.4.0 https://a/any A -|-"},
      // Malformed manifests.
      {"", "ERR invalid update manifest: [json.exception.parse_error.101] "},
      {"{\"version\":\"0.3.2\",", "ERR invalid update manifest: [json.exception.parse_error.101] "},
      {"[]", "ERR invalid update manifest: invalid type: sequence, expected an object"},
      {R"({"url":"https://a/p","signature":"S"})", "ERR invalid update manifest: missing field `version`"},
      {R"({"version":3,"url":"https://a/p","signature":"S"})",
       "ERR invalid update manifest: `version`: invalid type: integer `3`, expected a string"},
      {R"({"version":"0.3","url":"https://a/p","signature":"S"})", "ERR invalid update manifest: `version` `0.3`: "},
      {R"({"version":"0.3.2","notes":["x"],"url":"https://a/p","signature":"S"})",
       "ERR invalid update manifest: `notes`: invalid type: sequence, expected a string"},
      {R"({"version":"0.3.2"})", "ERR invalid update manifest: no entry for platform `linux-x86_64`"},
      {R"({"version":"0.3.2","platforms":{"darwin-x86_64":{"url":"https://a/m","signature":"M"}}})",
       "ERR invalid update manifest: no entry for platform `linux-x86_64`"},
      {R"({"version":"0.3.2","platforms":[]})", "ERR invalid update manifest: `platforms`: invalid type: sequence, expected an object"},
      {R"({"version":"0.3.2","platforms":{"linux-x86_64":"x"}})",
       "ERR invalid update manifest: `platforms.linux-x86_64`: invalid type: string \"x\", expected an object"},
      {R"({"version":"0.3.2","platforms":{"linux-x86_64":{"url":"https://a/p"}}})",
       "ERR invalid update manifest: missing field `signature` in `platforms.linux-x86_64`"},
      {R"({"version":"0.3.2","signature":"S"})", "ERR invalid update manifest: missing field `url`"},
      {R"({"version":"0.3.2","url":"relative/p","signature":"S"})", "ERR invalid update manifest: package url `relative/p`: "},
      {R"({"version":"0.3.2","url":"file:///etc/passwd","signature":"S"})",
       "ERR invalid update manifest: package url `file:///etc/passwd` is not an http or https address"},
      {R"({"version":"0.3.2","version":"9.9.9","url":"https://a/p","signature":"S"})",
       "ERR invalid update manifest: duplicate field `version`"},
  };
  for (const auto& [text, expected] : cases) {
    // Every case goes through the same reader, so success and error texts are compared in the same
    // form.
    const std::string got = read(text);
    // Texts of the JSON and version readers are theirs: a case ending in a blank pins only the beginning.
    if (expected.ends_with(' ')) {
      // Only the beginning is fixed here: for example "ERR invalid update manifest:
      // [json.exception.parse_error.101] " leaves the rest of the JSON library's message free.
      EXPECT_TRUE(got.starts_with(expected)) << text << "\n -> " << got;
    } else {
      // Any other case must match in full, which also fixes the exact wording of this reader's own
      // errors.
      EXPECT_EQ(got, expected) << text;
    }
  }
  // A text one byte over MAX_MANIFEST_BYTES, made only of blanks, is reported for its size and not
  // as a JSON parse error.
  EXPECT_EQ(read(std::string(MAX_MANIFEST_BYTES + 1, ' ')),
            "ERR invalid update manifest: larger than " + std::to_string(MAX_MANIFEST_BYTES) + " bytes");
}

// Every row is (offered, running, expected result of offered > running).
TEST(ReleaseManifest, VersionsCompareAsSemanticVersions) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"0.3.2", "0.3.1", true},        {"0.3.1", "0.3.1", false},       {"0.3.0", "0.3.1", false},
      {"0.3.10", "0.3.9", true},       {"1.0.0", "0.99.99", true},      {"0.3.2-rc.1", "0.3.1", true},
      {"0.3.1-rc.1", "0.3.1", false},  {"0.3.1", "0.3.1-rc.1", true},   {"0.3.1-rc.10", "0.3.1-rc.9", true},
      {"0.3.1-rc.1", "0.3.1-beta", true}, {"0.3.1-alpha.1", "0.3.1-alpha", true}, {"0.3.1+build.2", "0.3.1", false},
  };
  for (const auto& [offered, running, newer] : cases) {
    // .value() throws on a text that is not a version, so every row has to parse. "0.3.10" >
    // "0.3.9" because the parts compare as numbers. A pre-release ranks below its own release, so
    // 0.3.1-rc.1 < 0.3.1 < 0.3.2-rc.1. Numeric pre-release fields compare as numbers (rc.10 >
    // rc.9), text fields compare as text (rc > beta), and with an equal start the longer one wins
    // (alpha.1 > alpha). "+build.2" does not count, so it is not newer.
    EXPECT_EQ(SemVer::parse(offered).value() > SemVer::parse(running).value(), newer) << offered << " vs " << running;
  }
}

TEST(ReleaseManifest, SubstitutesPlaceholdersRawAndPercentEncoded) {
  // Only current_version is set here. The other placeholders take the values this build fills in:
  // target "linux", arch "x86_64", bundle_type "tar.gz".
  PlaceholderValues values;
  values.current_version = "0.3.1";
  // Braces are found raw or percent-encoded, with hex digits in either case (%7B or %7b). Unknown
  // names and unbalanced braces stay as written. In "{{{{target}}}}" only the inner pair is a
  // placeholder, which leaves "{{linux}}". An encoded opening without its close stays unchanged,
  // and an empty URL stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {"https://u/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}", "https://u/linux/x86_64/0.3.1?b=tar.gz"},
      {"https://u/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d/latest.json", "https://u/linux-x86_64/latest.json"},
      {"https://u/{{unknown}}/{{target}/{target}}", "https://u/{{unknown}}/{{target}/{target}}"},
      {"https://u/{{{{target}}}}", "https://u/{{linux}}"},
      {"https://u/%7B%7Btarget", "https://u/%7B%7Btarget"},
      {"", ""},
  };
  // Each row's URL is printed when its row fails, so the failing row can be found.
  for (const auto& [url, expected] : cases) EXPECT_EQ(substitute_placeholders(url, values), expected) << url;

  // A parsed URL encodes the braces of its path but not of its query: both forms are found.
  const auto parsed = url::Url::parse("https://u/{{target}}/{{current_version}}/latest.json?a={{arch}}").value();
  // After Url::parse, "{{target}}" in the path appears as %7B%7Btarget%7D%7D, while "{{arch}}" in
  // the query keeps its raw braces.
  EXPECT_EQ(parsed.href(), "https://u/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D/latest.json?a={{arch}}");
  // Both spellings occur in one href, and both are replaced.
  EXPECT_EQ(substitute_placeholders(parsed.href(), values), "https://u/linux/0.3.1/latest.json?a=x86_64");
}

}  // namespace
}  // namespace kelvara::updater
