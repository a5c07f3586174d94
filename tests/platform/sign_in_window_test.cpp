// Sign-in through the system browser, in the real window: the login address the browser gets, the
// sign-in link coming back, and the access check in front of the sign-in commands.
#include "harness.hpp"

#include "util/codec.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

#include <gmock/gmock.h>

namespace kelvara::testing {
namespace {

// The login address carries URL-safe values only: no decoding needed.
std::string query_member(const url::Url& address, std::string_view name) {
  const std::string search = address.search();
  std::string_view query = search;
  // A non-empty search starts with '?', which is dropped before the name=value pairs are walked.
  if (!query.empty()) query.remove_prefix(1);
  while (!query.empty()) {
    // On the last pair find gives npos, and substr(0, npos) then takes the rest of the query.
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Only the first pair with exactly that name counts, and a pair without '=' is passed over;
    // for "?platform=linux&state=abc" and the name "state" the result is "abc".
    if (const auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == name)
      return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // An empty search or a name that never appears both give an empty string.
  return {};
}

TEST(SignInWindow, TheBrowserGetsTheLoginPageAndTheLinkComesBackToThePoll) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  EXPECT_EQ(program.js("return await window.__KELVARA_IPC__.invoke('auth_start', {});"), "null");
  ASSERT_TRUE(platform::iterate_until([&] { return !browser.urls().empty(); }, 20s));
  const auto login = url::Url::parse(browser.urls().front());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->origin().serialize(), demo.prod());
  EXPECT_EQ(login->pathname(), "/pos/desktop-login");
  const std::string challenge = query_member(*login, "challenge");
  const std::string state = query_member(*login, "state");
  // 43 characters is unpadded base64url of a 32-byte SHA-256 digest: 256 bits at 6 bits per
  // character rounds up to 43, as the check at the end of the test relies on.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(state.size(), 22u);
  EXPECT_EQ(query_member(*login, "platform"), "linux");
  // Before any link comes back the poll reports waiting; js() returns JSON text, hence the quoted
  // string.
  EXPECT_EQ(program.js("return (await window.__KELVARA_IPC__.invoke('auth_poll', {})).status;"), "\"waiting\"");

  // The link a later start hands over, as the single-instance facility delivers it.
  const std::vector<std::string> args{"kelvarapos://auth?code=kode-login-1234567890&state=" + state};
  // The link carries back the state read from the login address, so the next poll can hand out the
  // code.
  program.deep_links().receive_args(args);
  const auto ready = parse_json(program.js("return await window.__KELVARA_IPC__.invoke('auth_poll', {});"));
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ((*ready)["status"], "ready");
  EXPECT_EQ((*ready)["code"], "kode-login-1234567890");
  const std::string verifier = (*ready)["verifier"].get<std::string>();
  // The verifier handed out must hash to the challenge the browser got, as the PKCE S256 method
  // requires.
  EXPECT_EQ(base64url_encode(sha256(verifier)), challenge);
  // Once: then idle again.
  EXPECT_EQ(program.js("return (await window.__KELVARA_IPC__.invoke('auth_poll', {})).status;"), "\"idle\"");
}

TEST(SignInWindow, AnotherOriginGetsNoSignInCommand) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem, [](std::string_view) { return true; });
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  // The same window now shows the second origin, where every sign-in and PIN command must be
  // refused.
  program.main().load(demo.second() + "/");
  ASSERT_TRUE(program.wait_for_uri(demo.second() + "/"));
  for (const char* command : {"auth_start", "auth_poll", "auth_cancel", "pin_accounts", "pin_secret"}) {
    // The page turns each rejection into text with String(e) and js() returns it JSON-encoded, so
    // the expected message is dumped as JSON too.
    EXPECT_EQ(program.js(std::string("try { await window.__KELVARA_IPC__.invoke('") + command +
                         "', {email: 'a@b.c'}); return 'allowed'; } catch (e) { return String(e); }"),
              Json("Command " + std::string(command) + " not allowed by ACL").dump());
  }
  // No address reached the browser, so auth_start never ran from the second origin.
  EXPECT_THAT(browser.urls(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kelvara::testing
