/*
 * Checks the URL parser against the shared conformance data and against cases of its own. The data
 * is read as JSON after lone surrogate escapes are patched, then each entry is parsed with or
 * without its base and every expected field is compared with the matching getter, all mismatches
 * being gathered before they are reported. The own cases cover error messages, origins and
 * same-origin checks, normalisation, international domain names, form-urlencoded text,
 * percent-encode sets and inputs large enough to expose quadratic work.
 */
#include "util/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::url {
namespace {

// ---- web-platform-tests conformance data (url/resources/urltestdata.json) ----

// The data holds a few lone UTF-16 surrogates as \u escapes. A browser hands the parser a scalar value
// string, with each lone surrogate already replaced by U+FFFD; a JSON reader for UTF-8 rejects them, so they
// are replaced here in the text before it is read.
std::string replace_lone_surrogates(std::string_view text) {
  const auto escape_at = [&](std::size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stoi(std::string(text.substr(i + 2, 4)), nullptr, 16);
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    const int unit = escape_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = escape_at(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
      } else {
        out += "\\uFFFD";
        i += 5;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(text.substr(i, 2));  // any escape, also "\\", whose second character must not start one
      ++i;
    }
  }
  return out;
}

nlohmann::json load_url_test_data() {
  // A missing file gives empty text, which the JSON parse rejects with an exception, failing the
  // test.
  std::ifstream in(KELVARA_TEST_DATA "/wpt/urltestdata.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

TEST(UrlConformance, UrlTestData) {
  const auto data = load_url_test_data();
  ASSERT_TRUE(data.is_array());
  std::size_t cases = 0, passed = 0;
  std::vector<std::string> failures;
  for (const auto& entry : data) {
    if (entry.is_string()) continue;  // a comment
    ++cases;
    const auto input = entry.at("input").get<std::string>();
    const bool has_base = !entry.at("base").is_null();
    const auto base_text = has_base ? entry.at("base").get<std::string>() : std::string();
    // JSON-encoding the input shows control characters and quotes readably in failure messages; a
    // null base prints as null.
    const auto where = "input " + nlohmann::json(input).dump() + " base " + entry.at("base").dump();
    std::vector<std::string> problems;

    std::expected<Url, std::string> base;
    if (has_base) base = Url::parse(base_text);
    // With a base that fails, url takes the base's error, so the entry counts as a parse failure,
    // which is what entries marked failure require.
    const auto url = !has_base ? Url::parse(input) : base ? Url::parse(input, &*base) : base;
    // Failure entries only require the parse to fail; their other fields are not compared.
    if (entry.value("failure", false)) {
      if (url) problems.push_back("parsed as " + url->href() + " but must fail");
    } else if (!url) {
      problems.push_back("failed (" + url.error() + ") but must parse as " + entry.at("href").get<std::string>());
    } else {
      const auto check = [&](const char* field, const std::string& actual) {
        // A field absent from the entry is not checked.
        if (!entry.contains(field)) return;
        const auto expected = entry.at(field).get<std::string>();
        if (actual != expected) problems.push_back(std::string(field) + ": expected \"" + expected + "\", got \"" + actual + "\"");
      };
      check("href", url->href());
      check("protocol", url->protocol());
      check("username", url->username());
      check("password", url->password());
      check("host", url->host());
      check("hostname", url->hostname());
      check("port", url->port_text());
      check("pathname", url->pathname());
      check("search", url->search());
      check("hash", url->hash());
      check("origin", url->origin().serialize());
      // URLSearchParams serialises the query's name-value list.
      if (entry.contains("searchParams")) {
        // search() includes the leading "?", which is dropped before the name-value pairs are
        // parsed; for "?a=1" the query is "a=1".
        const auto query = url->search().empty() ? std::string() : url->search().substr(1);
        check("searchParams", form_urlencoded_serialize(form_urlencoded_parse(query)));
      }
    }

    if (problems.empty()) {
      ++passed;
      continue;
    }
    for (const auto& problem : problems) failures.push_back(where + ": " + problem);
  }
  // Failures are reported after the loop, so one run lists every failing entry and field instead
  // of stopping at the first.
  for (const auto& failure : failures) ADD_FAILURE() << failure;
  // Pins the number of non-comment entries, so a data file that is truncated or swapped for
  // another edition is noticed.
  EXPECT_EQ(cases, 601u);
  EXPECT_EQ(passed, cases) << passed << " of " << cases << " entries pass";
}

// ---- Own cases ----

TEST(UrlExtra, RelativeInputWithoutBase) {
  // Every form of relative reference, the empty string included, needs a base.
  for (const char* input : {"foo/bar", "/path", "//host/x", "?q", "#f", ""}) {
    const auto url = Url::parse(input);
    ASSERT_FALSE(url) << input;
    EXPECT_EQ(url.error(), "relative URL without a base") << input;
  }
  EXPECT_EQ(Url::parse("http://[::1").error(), "invalid IPv6 address");
  EXPECT_EQ(Url::parse("http://a:99999/").error(), "invalid port");
  EXPECT_EQ(Url::parse("http://a b/").error(), "invalid host");
}

TEST(UrlExtra, OriginSerialisationAndSameOrigin) {
  struct Case {
    const char* input;
    const char* origin;
  };
  // A default port is dropped, the host lowercased and an IPv6 address compressed; a blob URL
  // takes the origin of the URL inside it, and file, data and the custom scheme all serialise as
  // null.
  for (const auto& c : {Case{"https://shop.example:443/till?x=1", "https://shop.example"},
                        Case{"https://shop.example:8443/till", "https://shop.example:8443"},
                        Case{"HTTP://Shop.EXAMPLE:80", "http://shop.example"},
                        Case{"ws://[0:0::1]:81/", "ws://[::1]:81"},
                        Case{"blob:https://shop.example/uuid", "https://shop.example"},
                        Case{"file:///etc/passwd", "null"},
                        Case{"data:text/plain,x", "null"},
                        Case{"kelvarapos://auth?code=1", "null"}}) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->origin().serialize(), c.origin) << c.input;
  }
  const auto prod = Url::parse("https://shop.example")->origin();
  EXPECT_TRUE(prod.same_origin(Url::parse("https://SHOP.example:443/a/b?c")->origin()));
  EXPECT_FALSE(prod.same_origin(Url::parse("https://shop.example:8443/")->origin()));
  EXPECT_FALSE(prod.same_origin(Url::parse("http://shop.example/")->origin()));
  // A subdomain is a different host, so it is not the same origin.
  EXPECT_FALSE(prod.same_origin(Url::parse("https://evil.shop.example/")->origin()));
  const auto opaque = Url::parse("data:text/plain,x")->origin();
  // An opaque origin is not the same origin as anything, itself included.
  EXPECT_FALSE(opaque.same_origin(opaque));
}

TEST(UrlExtra, NormalisesSchemeBlanksAndCredentials) {
  struct Case {
    const char* input;
    const char* href;
    const char* hostname;
  };
  // Leading and trailing spaces and control characters are trimmed, tabs and newlines inside are
  // removed, and whatever comes before the last @ is userinfo, so the host is the part after it.
  for (const auto& c : {Case{"HTTPS://Shop.Example/Till", "https://shop.example/Till", "shop.example"},
                        Case{" \t https://shop.example/a\n/b \x01", "https://shop.example/a/b", "shop.example"},
                        Case{"https://prod@evil.example", "https://prod@evil.example/", "evil.example"},
                        Case{"https://prod.example:pw@evil.example/", "https://prod.example:pw@evil.example/", "evil.example"},
                        Case{"https://bücher.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
                        Case{"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
                        Case{"http://[1:0:0:0:0:0:0:1]/", "http://[1::1]/", "[1::1]"}}) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->hostname(), c.hostname) << c.input;
  }
  const auto url = Url::parse("HTTPS://example.com:443/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->protocol(), "https:");
  // 443 is the default for https, so port() is empty and port_text() is the empty string.
  EXPECT_FALSE(url->port());
  EXPECT_EQ(url->port_text(), "");
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("file"), std::nullopt);
}

std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

TEST(UrlExtra, InternationalDomainNames) {
  struct Case {
    std::string input;
    std::optional<std::string> hostname;  // none: the input must fail
  };
  for (const auto& c : {Case{"https://ab--c.bücher.example/", "ab--c.xn--bcher-kva.example"},
                        Case{"https://XN--BCHER-KVA.example", "xn--bcher-kva.example"},
                        Case{"https://b%C3%BCcher%2Eexample", "xn--bcher-kva.example"},
                        Case{"http://a\u3002b\uFF0Ec\uFF61d/", "a.b.c.d"},
                        Case{"http://\u00FC..b./", "xn--tda..b."},
                        Case{"https://xn--a.example", std::nullopt},
                        Case{"https://xn--.example", std::nullopt},
                        Case{"http://%C2%AD/", std::nullopt},
                        Case{"http://\u00FC%00/", std::nullopt},
                        // UTS #46 as URLs use it: symbols valid in it though not in IDNA2008, hyphens
                        // anywhere, labels of any length, ASCII punctuation beside non-ASCII.
                        Case{"http://\u2603/", "xn--n3h"},
                        Case{"ftp://%e2%98%83", "xn--n3h"},
                        Case{"ws://\u00FC-", "xn----dha"},
                        Case{"http://-x.\u00FC/", "-x.xn--tda"},
                        Case{"ws://&\u6587", "xn--&-6h6b"},
                        Case{"http://fa\u00DF.de/", "xn--fa-hia.de"},
                        Case{"http://" + std::string(70, 'A') + ".\u00FC/", std::string(70, 'a') + ".xn--tda"},
                        Case{"http://" + repeat("\u00FC", 70) + "/", "xn--tda" + std::string(69, 'a')},
                        Case{"http://\uFF25\uFF58\uFF41\uFF4D\uFF50\uFF4C\uFF45\uFF0E\uFF43\uFF4F\uFF4D/", "example.com"},
                        // The Bidi rule: a right-to-left label may not mix European and Arabic-Indic digits,
                        // and a name with a right-to-left label may not have a label that starts with a digit.
                        Case{"http://\u06271\u0661/", std::nullopt},
                        Case{"http://0\u00E0.\u05D0/", std::nullopt},
                        // A joiner where no script needs one.
                        Case{"http://a\u200Db/", std::nullopt},
                        // ASCII names are lowercased as they are, but an "xn--" label in any case and
                        // in any position is still checked as Punycode.
                        Case{"https://POS.Example.COM./", "pos.example.com."},
                        Case{"http://a.b--c.-d_e/", "a.b--c.-d_e"},
                        Case{"https://shop.xN--a.example", std::nullopt},
                        Case{"https://shop.XN--BCHER-KVA", "shop.xn--bcher-kva"},
                        Case{"http://a%25b/", std::nullopt}}) {
    const auto url = Url::parse(c.input);
    if (!c.hostname) {
      // The streamed message is built only when the assertion fails, so href() is called only when
      // url holds a value; error() below is guarded the same way.
      ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
      EXPECT_EQ(url.error(), "invalid host") << c.input;
    } else {
      ASSERT_TRUE(url) << c.input << ": " << url.error();
      EXPECT_EQ(url->hostname(), c.hostname) << c.input;
    }
  }
}

TEST(UrlExtra, FormUrlencodedRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"nama", "Kopi Susu & Roti"}, {"harga", "15.000"}, {"a+b=c", "100%"}, {"", "é ✓"}, {"x", ""}};
  const auto text = form_urlencoded_serialize(pairs);
  // Spaces become +, a literal + and the = and & in a name are percent-encoded, non-ASCII text is
  // encoded byte by byte as UTF-8, and the dot in 15.000 stays.
  EXPECT_EQ(text, "nama=Kopi+Susu+%26+Roti&harga=15.000&a%2Bb%3Dc=100%25&=%C3%A9+%E2%9C%93&x=");
  EXPECT_EQ(form_urlencoded_parse(text), pairs);
  const std::vector<std::pair<std::string, std::string>> loose = {{"a", ""}, {"b", "c=d"}, {"e f", "%zz"}};
  // Empty pieces between & are skipped, a name without = gets an empty value, only the first =
  // splits, + decodes to a space and a broken escape stays literal.
  EXPECT_EQ(form_urlencoded_parse("&a&&b=c=d&e+f=%zz&"), loose);
}

TEST(UrlExtra, PercentEncodeSets) {
  // One text goes through every set: all encode é as %C3%A9 and 0x7F as %7F, and the sets differ
  // in which ASCII punctuation they encode; SpecialQuery, for example, encodes the apostrophe that
  // Query keeps.
  const std::string_view text = " \"#<>?`{}/:;=@[\\]^|$%&+,!'()~é\x7f";
  struct Case {
    EncodeSet set;
    const char* expected;
  };
  for (const auto& c : {
           Case{EncodeSet::C0Control, " \"#<>?`{}/:;=@[\\]^|$%&+,!'()~%C3%A9%7F"},
           Case{EncodeSet::Fragment, "%20%22#%3C%3E?%60{}/:;=@[\\]^|$%&+,!'()~%C3%A9%7F"},
           Case{EncodeSet::Query, "%20%22%23%3C%3E?`{}/:;=@[\\]^|$%&+,!'()~%C3%A9%7F"},
           Case{EncodeSet::SpecialQuery, "%20%22%23%3C%3E?`{}/:;=@[\\]^|$%&+,!%27()~%C3%A9%7F"},
           Case{EncodeSet::Path, "%20%22%23%3C%3E%3F%60%7B%7D/:;=@[\\]^|$%&+,!'()~%C3%A9%7F"},
           Case{EncodeSet::Userinfo, "%20%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C$%&+,!'()~%C3%A9%7F"},
           Case{EncodeSet::Component,
                "%20%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C%24%25%26%2B%2C!'()~%C3%A9%7F"},
           Case{EncodeSet::FormUrlencoded,
                "%20%22%23%3C%3E%3F%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%5E%7C%24%25%26%2B%2C%21%27%28%29%7E%C3%A9%7F"},
       }) {
    EXPECT_EQ(percent_encode(text, c.set), c.expected) << static_cast<int>(c.set);
  }
  // Valid escapes decode in either case of hex, %41 to A and %4a to J, while %2x, a lone % and a
  // trailing % are kept as they are.
  EXPECT_EQ(percent_decode("%41%2x%%4a%C3%A9%"), "A%2x%J\xC3\xA9%");
}

TEST(UrlExtra, LongInputsStayLinear) {
  // Many "@" signs, path segments and dot segments in one input: each is handled once.
  const std::string many_at = "http://" + std::string(200000, '@') + "host/";
  const auto url = Url::parse(many_at);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->hostname(), "host");
  // Only the last @ ends the userinfo; the 199999 before it are each encoded as the three bytes
  // %40, giving 599997.
  EXPECT_EQ(url->username().size(), 3u * 199999);
  std::string dots = "http://h";
  for (int i = 0; i < 100000; ++i) dots += "/a/..";
  // Each /a/.. adds a segment and removes it again, so the path ends as a lone slash.
  EXPECT_EQ(Url::parse(dots)->pathname(), "/");
}

}  // namespace
}  // namespace kelvara::url
