/*
 * Tests Policies, which decides for the web view whether a navigation loads, whether a new window
 * opens, how downloads are treated, which page replaces a failed load, and what to load after the
 * web process ends. Fixture builds it from a production origin, a RecordingOpener that receives
 * the addresses handed to the desktop, a sink that collects log lines, and a list of outside
 * hosts. Each test checks the decision together with what was opened and what was logged, because
 * a refused address may be handed to the desktop instead of being dropped.
 */
#include "shell/policy.hpp"

#include "recording_opener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The exact host list is the only set of outside hosts the navigation table lets load in place; a
// subdomain or a parent domain of a listed host does not match.
struct Fixture {
  explicit Fixture(std::string_view prod = "https://pos.example.com")
      : policies(*url::Url::parse(prod), opener, [this](std::string_view line) { lines.emplace_back(line); },
                 {"accounts.google.com", "www.google.com", "maps.google.com", "www.youtube.com",
                  "www.youtube-nocookie.com"}) {}
  testing::RecordingOpener opener;
  std::vector<std::string> lines;
  Policies policies;
};

struct NavigationCase {
  const char* url;
  bool allowed;
  const char* handed_over;  // what reaches the desktop's default handler, or nullptr
};

// This lets gtest print a failing parameter as its URL instead of the raw bytes of the struct.
void PrintTo(const NavigationCase& c, std::ostream* os) { *os << c.url; }

class AllowNavigation : public ::testing::TestWithParam<NavigationCase> {};

// Each case gets a fresh Fixture, so the opener holds only what this one navigation handed over.
TEST_P(AllowNavigation, DecidesAndHandsOver) {
  const auto& c = GetParam();
  Fixture f;
  EXPECT_EQ(f.policies.allow_navigation(c.url), c.allowed) << c.url;
  if (c.handed_over) EXPECT_THAT(f.opener.opened, ElementsAre(c.handed_over)) << c.url;
  else EXPECT_THAT(f.opener.opened, IsEmpty()) << c.url;
}

// The decision is paired with the hand-over. Refused http(s) addresses and desktop-handler schemes
// go to the opener as the URL parser writes them ("MAILTO:" becomes "mailto:"). Script, file, ftp,
// intent and unparsable addresses are dropped without being opened.
INSTANTIATE_TEST_SUITE_P(
    Table, AllowNavigation,
    ::testing::Values(
        // Production origin, any path, query or fragment; default port written out.
        NavigationCase{"https://pos.example.com/kasir", true, nullptr},
        NavigationCase{"https://pos.example.com/pos/unduh?x=1#y", true, nullptr},
        NavigationCase{"https://POS.Example.com:443/", true, nullptr},
        // The production host over http or on another port is another origin.
        NavigationCase{"http://pos.example.com/kasir", false, "http://pos.example.com/kasir"},
        NavigationCase{"https://pos.example.com:8443/", false, "https://pos.example.com:8443/"},
        // Outside hosts: https only, exact host only.
        NavigationCase{"https://accounts.google.com/signin", true, nullptr},
        NavigationCase{"https://www.youtube-nocookie.com/embed/x", true, nullptr},
        NavigationCase{"https://maps.google.com:444/", true, nullptr},
        NavigationCase{"http://accounts.google.com/", false, "http://accounts.google.com/"},
        NavigationCase{"https://evil.accounts.google.com/", false, "https://evil.accounts.google.com/"},
        NavigationCase{"https://google.com/", false, "https://google.com/"},
        NavigationCase{"https://evil.example/", false, "https://evil.example/"},
        // Userinfo does not make another host the production host.
        NavigationCase{"https://pos.example.com@evil.example/", false, "https://pos.example.com@evil.example/"},
        NavigationCase{"https://prod:x@pos.example.com/", true, nullptr},
        NavigationCase{"https://pos.example.com.evil.example/", false, "https://pos.example.com.evil.example/"},
        // Handlers of the desktop.
        NavigationCase{"mailto:kasir@example.com", false, "mailto:kasir@example.com"},
        NavigationCase{"tel:+62211234", false, "tel:+62211234"},
        NavigationCase{"whatsapp://send?phone=62811", false, "whatsapp://send?phone=62811"},
        NavigationCase{"MAILTO:a@b.c", false, "mailto:a@b.c"},
        // Loaded in place.
        NavigationCase{"about:blank", true, nullptr},
        NavigationCase{"about:srcdoc", true, nullptr},
        NavigationCase{"data:text/html,<p>x</p>", true, nullptr},
        NavigationCase{"blob:https://pos.example.com/0b5e", true, nullptr},
        NavigationCase{"kelvara://app/index.html", true, nullptr},
        // Never loaded, never handed on.
        NavigationCase{"javascript:alert(1)", false, nullptr},
        NavigationCase{"file:///etc/passwd", false, nullptr},
        NavigationCase{"ftp://pos.example.com/", false, nullptr},
        NavigationCase{"intent://x", false, nullptr},
        NavigationCase{"not a url", false, nullptr}));

// When the production origin has a port, only that exact port matches. Both refused addresses are
// handed over, in the order they were asked.
TEST(AllowNavigation, ProductionOriginWithPortMatchesOnlyThatPort) {
  Fixture f("https://localhost:8443");
  EXPECT_TRUE(f.policies.allow_navigation("https://localhost:8443/kasir"));
  EXPECT_FALSE(f.policies.allow_navigation("https://localhost/kasir"));
  EXPECT_FALSE(f.policies.allow_navigation("https://localhost:8444/kasir"));
  EXPECT_THAT(f.opener.opened, ElementsAre("https://localhost/kasir", "https://localhost:8444/kasir"));
}

TEST(OpenInBrowser, FailureBecomesOneLine) {
  Fixture f;
  f.opener.failure = "no handler";
  EXPECT_FALSE(f.policies.allow_navigation("https://Evil.example"));
  EXPECT_THAT(f.lines, ElementsAre("gagal membuka https://evil.example/: no handler"));
}

// Every case is refused, because evil.example is not allowed; the other columns decide only
// whether the address reaches the desktop. A gesture or the program's own load hands it over, even
// through a redirect. Otherwise only the production page's top-level document hands it over, which
// requires the production referrer and ask_if_embedded answering false.
TEST(AllowNavigation, ARefusedAddressGoesToTheDesktopOnlyWhenTheTopLevelDocumentAskedForIt) {
  enum class Frames { NotAsked, Embedded, NotEmbedded, NoWay };
  struct Case {
    const char* what;
    bool gesture;
    bool from_program;
    bool redirect;
    const char* referrer;
    Frames frames;
    bool handed_over;
  };
  const Case cases[] = {
      {"a click, in any frame", true, false, false, "https://widget.example/", Frames::NotAsked, true},
      {"a click that was redirected", true, false, true, "https://pos.example.com/", Frames::NotAsked, true},
      {"the program's own load", false, true, false, "", Frames::NotAsked, true},
      {"a redirect of the program's own load", false, true, true, "", Frames::NotAsked, true},
      {"the production page's script", false, false, false, "https://pos.example.com/", Frames::NotEmbedded, true},
      {"the address of one of its frames", false, false, false, "https://pos.example.com/k", Frames::Embedded, false},
      {"a redirect without a click", false, false, true, "https://pos.example.com/", Frames::NotAsked, false},
      {"another host's frame, by script", false, false, false, "https://widget.example/", Frames::NotAsked, false},
      {"a frame that sends no referrer", false, false, false, "", Frames::NotAsked, false},
      {"a window that cannot be asked", false, false, false, "https://pos.example.com/", Frames::NoWay, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The last member, ask_if_embedded, starts empty. Leaving it empty (NoWay) means the window
    // cannot be asked, and the address is then kept.
    platform::NavigationRequest request{"https://evil.example/x", c.gesture, c.from_program, c.redirect, c.referrer, {}};
    std::vector<std::string> asked;
    if (c.frames != Frames::NoWay) {
      // The callback records that it was asked and answers at once; only Embedded answers true.
      request.ask_if_embedded = [&](std::function<void(bool)> answer) {
        asked.push_back(request.url);
        answer(c.frames == Frames::Embedded);
      };
    }
    EXPECT_FALSE(f.policies.allow_navigation(request)) << c.what;
    // The window is asked only when the other columns leave the question open: no gesture, not the
    // program's load, no redirect, and the production referrer. The NotAsked cases show the
    // question is never reached otherwise.
    EXPECT_EQ(!asked.empty(), c.frames == Frames::Embedded || c.frames == Frames::NotEmbedded) << c.what;
    if (c.handed_over) EXPECT_THAT(f.opener.opened, ElementsAre("https://evil.example/x")) << c.what;
    else EXPECT_THAT(f.opener.opened, IsEmpty()) << c.what;
  }
}

// The answer to ask_if_embedded may come later. This test keeps the callback until Policies is
// destroyed and then answers false, an answer that would hand "tel:123" over with a production
// referrer. Opening nothing shows the late answer no longer reaches the opener.
TEST(AllowNavigation, AnAnswerAfterThePoliciesAreGoneOpensNothing) {
  testing::RecordingOpener opener;
  std::function<void(bool)> later;
  {
    Policies policies(*url::Url::parse("https://pos.example.com"), opener, [](std::string_view) {});
    platform::NavigationRequest request{"tel:123", false, false, false, "https://pos.example.com/", {}};
    request.ask_if_embedded = [&](std::function<void(bool)> answer) { later = std::move(answer); };
    EXPECT_FALSE(policies.allow_navigation(request));
  }
  // The request must have asked the window, or later would be empty.
  ASSERT_TRUE(later);
  later(false);
  EXPECT_THAT(opener.opened, IsEmpty());
}

// Only the production origin gets a new window. Other http(s) addresses are denied and handed to
// the desktop, the allowed outside hosts among them. Every other scheme is denied and dropped,
// unlike allow_navigation, which hands mailto and tel over.
TEST(NewWindowPolicy, ProductionAllowedOtherWebToBrowserRestDenied) {
  struct Case {
    const char* url;
    NewWindowDecision decision;
    const char* handed_over;
  };
  for (const auto& c : {
           Case{"https://pos.example.com/laporan", NewWindowDecision::Allow, nullptr},
           Case{"https://evil.example/", NewWindowDecision::Deny, "https://evil.example/"},
           Case{"http://pos.example.com/", NewWindowDecision::Deny, "http://pos.example.com/"},
           Case{"https://accounts.google.com/", NewWindowDecision::Deny, "https://accounts.google.com/"},
           Case{"mailto:a@b.c", NewWindowDecision::Deny, nullptr},
           Case{"tel:123", NewWindowDecision::Deny, nullptr},
           Case{"about:blank", NewWindowDecision::Deny, nullptr},
           Case{"javascript:1", NewWindowDecision::Deny, nullptr},
       }) {
    Fixture f;
    EXPECT_EQ(f.policies.new_window_policy(c.url), c.decision) << c.url;
    if (c.handed_over) EXPECT_THAT(f.opener.opened, ElementsAre(c.handed_over)) << c.url;
    else EXPECT_THAT(f.opener.opened, IsEmpty()) << c.url;
  }
}

// Without a gesture the referrer decides. The production page's script gets its own origin allowed
// and other addresses handed over. Any other referrer, or none, gets a silent deny, even for the
// production origin. A click inside an embedded player hands the address over.
TEST(NewWindowPolicy, WithoutAClickOnlyTheProductionPageOpensWindows) {
  struct Case {
    const char* what;
    const char* url;
    bool gesture;
    const char* referrer;
    NewWindowDecision decision;
    const char* handed_over;
  };
  const Case cases[] = {
      {"the production page, by script", "https://evil.example/a", false, "https://pos.example.com/kasir",
       NewWindowDecision::Deny, "https://evil.example/a"},
      {"the production page, its own origin", "https://pos.example.com/laporan", false, "https://pos.example.com/",
       NewWindowDecision::Allow, nullptr},
      {"an embedded player, by script", "https://evil.example/a", false, "https://www.youtube.com/",
       NewWindowDecision::Deny, nullptr},
      {"an embedded player, by script, for the production origin", "https://pos.example.com/", false,
       "https://www.youtube.com/", NewWindowDecision::Deny, nullptr},
      {"a frame that sends no referrer", "https://evil.example/a", false, "", NewWindowDecision::Deny, nullptr},
      {"an embedded player, clicked", "https://www.youtube.com/watch", true, "https://www.youtube.com/",
       NewWindowDecision::Deny, "https://www.youtube.com/watch"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const platform::NavigationRequest request{c.url, c.gesture, false, false, c.referrer, {}};
    EXPECT_EQ(f.policies.new_window_policy(request), c.decision) << c.what;
    if (c.handed_over) EXPECT_THAT(f.opener.opened, ElementsAre(c.handed_over)) << c.what;
    else EXPECT_THAT(f.opener.opened, IsEmpty()) << c.what;
  }
}

// A start is allowed and its destination is left untouched. A successful finish logs nothing, and
// a failed one logs its source URL once. Downloads never reach the opener.
TEST(DownloadPolicy, StartAllowedUnchangedFailureWritesOneLine) {
  Fixture f;
  DownloadStarted start{"https://pos.example.com/a.pdf", "/tmp/a.pdf"};
  EXPECT_TRUE(f.policies.download_policy(start));
  EXPECT_EQ(start.destination, "/tmp/a.pdf");
  (void)f.policies.download_policy(DownloadFinished{"https://pos.example.com/a.pdf", "/tmp/a.pdf", true});
  EXPECT_THAT(f.lines, IsEmpty());
  (void)f.policies.download_policy(DownloadFinished{"https://pos.example.com/b.pdf", std::nullopt, false});
  EXPECT_THAT(f.lines, ElementsAre("unduhan gagal: https://pos.example.com/b.pdf"));
  EXPECT_THAT(f.opener.opened, IsEmpty());
}

// The failed address that the offline page would go back to, or "" when no offline page is shown.
std::string offline_return(const Policies& policies, const char* url, platform::LoadFailureCause cause) {
  const auto page = policies.offline_page({url, cause, "engine's words"});
  if (!page) return "";
  const std::string prefix = std::string(START_PAGE_URL) + "?";
  EXPECT_TRUE(page->starts_with(prefix)) << *page;
  const auto query = url::form_urlencoded_parse(std::string_view(*page).substr(prefix.size()));
  EXPECT_EQ(query.size(), 1u) << *page;
  if (query.size() != 1 || query[0].first != RETURN_PARAMETER) return "?";
  return query[0].second;
}

// Only connection-level failures on the exact production origin produce the offline page: no
// connection, name not resolved, TLS and timeout. Cancelled and Other keep the window as it was.
// The return address is the parsed URL, with the space encoded as "%20" and the "+" kept.
TEST(OfflinePage, OnlyForAProductionPageWhoseServerCannotBeReached) {
  using Cause = platform::LoadFailureCause;
  struct Case {
    const char* url;
    Cause cause;
    const char* returns_to;  // "" for no offline page
  };
  const Case cases[] = {
      {"https://pos.example.com/kasir", Cause::NoConnection, "https://pos.example.com/kasir"},
      {"https://pos.example.com/kasir", Cause::NameNotResolved, "https://pos.example.com/kasir"},
      {"https://pos.example.com/kasir", Cause::Tls, "https://pos.example.com/kasir"},
      {"https://pos.example.com/kasir", Cause::TimedOut, "https://pos.example.com/kasir"},
      // The address that failed, not the origin's root; as the URL parser writes it.
      {"https://POS.example.com:443/kasir/alat?a=1&b=c d+e#bawah", Cause::NoConnection,
       "https://pos.example.com/kasir/alat?a=1&b=c%20d+e#bawah"},
      // Another load took its place, or the engine could not load it for another reason.
      {"https://pos.example.com/kasir", Cause::Cancelled, ""},
      {"https://pos.example.com/kasir", Cause::Other, ""},
      // Anything but the production origin keeps what the window showed.
      {"http://pos.example.com/kasir", Cause::NoConnection, ""},
      {"https://pos.example.com:8443/kasir", Cause::NoConnection, ""},
      {"https://accounts.google.com/signin", Cause::NoConnection, ""},
      {"https://pos.example.com@evil.example/kasir", Cause::NoConnection, ""},
      {"https://pos.example.com.evil.example/", Cause::TimedOut, ""},
      {"kelvara://app/index.html", Cause::NoConnection, ""},
      {"javascript:location='https://evil.example/'", Cause::NoConnection, ""},
      {"", Cause::NoConnection, ""},
  };
  // offline_page never touches the opener or the log, whatever the case.
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(offline_return(f.policies, c.url, c.cause), c.returns_to) << c.url;
    EXPECT_THAT(f.opener.opened, IsEmpty()) << c.url;
    EXPECT_THAT(f.lines, IsEmpty()) << c.url;
  }
}

// The whole return address is percent-encoded as one value. "%2F" inside it becomes "%252F", and
// "&" and "=" become "%26" and "%3D", so a "return" inside the address cannot add a second
// parameter.
TEST(OfflinePage, TheReturnAddressSurvivesTheQueryWhole) {
  Fixture f;
  const auto page = f.policies.offline_page(
      {"https://pos.example.com/kasir?next=%2Fpos%26x%3D1&return=https://evil.example/#a&b",
       platform::LoadFailureCause::NoConnection, ""});
  ASSERT_TRUE(page);
  // One parameter, however many "&", "=" or "return" the address holds.
  EXPECT_EQ(*page, "kelvara://app/index.html?return=https%3A%2F%2Fpos.example.com%2Fkasir%3Fnext%3D%252Fpos%2526x%253D1"
                   "%26return%3Dhttps%3A%2F%2Fevil.example%2F%23a%26b");
}

// Below three recent ends, a production page reloads as the URL parser writes it, and any other
// address, or none, loads the start page. From three on, unless the cause is Terminated, the start
// page is loaded with stopped=1, plus the return address for a production page. Each call logs one
// line naming the cause and the address exactly as it was given.
TEST(WebProcessEnded, ThePageItWasOnOrTheStartPageThenAPauseAndOneLineEach) {
  using Cause = platform::WebProcessEndCause;
  struct Case {
    const char* url;
    Cause cause;
    int recent;
    const char* page;
    const char* line;
  };
  const Case cases[] = {
      // The production page again, as the URL parser writes it.
      {"https://POS.example.com:443/kasir?a=1", Cause::Crashed, 1, "https://pos.example.com/kasir?a=1",
       "proses halaman berakhir (mogok) di https://POS.example.com:443/kasir?a=1: memuat "
       "https://pos.example.com/kasir?a=1"},
      {"https://pos.example.com/kasir", Cause::ExceededMemoryLimit, 2, "https://pos.example.com/kasir",
       "proses halaman berakhir (melebihi batas memori) di https://pos.example.com/kasir: memuat "
       "https://pos.example.com/kasir"},
      // Any other page, or none: the start page.
      {"https://www.youtube.com/watch", Cause::Unresponsive, 1, "kelvara://app/index.html",
       "proses halaman berakhir (tidak menjawab, dihentikan) di https://www.youtube.com/watch: memuat "
       "kelvara://app/index.html"},
      {"kelvara://app/index.html?return=https%3A%2F%2Fpos.example.com%2F", Cause::Crashed, 1,
       "kelvara://app/index.html",
       "proses halaman berakhir (mogok) di kelvara://app/index.html?return=https%3A%2F%2Fpos.example.com%2F: memuat "
       "kelvara://app/index.html"},
      {"", Cause::Crashed, 1, "kelvara://app/index.html",
       "proses halaman berakhir (mogok) di (tanpa alamat): memuat kelvara://app/index.html"},
      // The third end in a short time: the start page's panel, which pauses before going back.
      {"https://pos.example.com/kasir", Cause::Crashed, 3,
       "kelvara://app/index.html?return=https%3A%2F%2Fpos.example.com%2Fkasir&stopped=1",
       "proses halaman berakhir (mogok) di https://pos.example.com/kasir: 3 kali dalam 60 detik, jeda sebelum mencoba "
       "lagi"},
      {"https://pos.example.com/kasir", Cause::Unresponsive, 4,
       "kelvara://app/index.html?return=https%3A%2F%2Fpos.example.com%2Fkasir&stopped=1",
       "proses halaman berakhir (tidak menjawab, dihentikan) di https://pos.example.com/kasir: 4 kali dalam 60 detik, "
       "jeda sebelum mencoba lagi"},
      {"https://evil.example/", Cause::Crashed, 3, "kelvara://app/index.html?stopped=1",
       "proses halaman berakhir (mogok) di https://evil.example/: 3 kali dalam 60 detik, jeda sebelum mencoba lagi"},
      // Ended through the engine by the program: never a pause.
      {"https://pos.example.com/kasir", Cause::Terminated, 5, "https://pos.example.com/kasir",
       "proses halaman berakhir (dihentikan) di https://pos.example.com/kasir: memuat https://pos.example.com/kasir"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The third field is the count of recent ends passed in by the caller. The expected lines
    // report it as so many times within 60 seconds.
    EXPECT_EQ(f.policies.page_after_web_process_ended({c.url, c.cause, c.recent}), c.page) << c.url;
    EXPECT_THAT(f.lines, ElementsAre(c.line)) << c.url;
  }
}

}  // namespace
}  // namespace kelvara::shell
