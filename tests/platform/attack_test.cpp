// Hostile pages served as the production origin in the real window: sandboxed documents, pop-ups,
// embedded outside frames and oversized messages get no command and cause no effect.
#include "harness.hpp"

#include "util/json.hpp"

#include <gmock/gmock.h>

namespace kelvara::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Contains;

// Percent-encodes text for a query value.
std::string query_value(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A production page with `html` as its markup (and a Content-Security-Policy when given).
std::string attack_url(const DemoOrigin& demo, std::string_view html, std::string_view csp = {}) {
  std::string url = demo.prod() + "/attack?html=" + query_value(html);
  if (!csp.empty()) url += "&csp=" + query_value(csp);
  return url;
}

// Script that asks the system browser to open `marker` and records the outcome in `target`
// (a page-world expression to assign to, or a function to call with it).
std::string try_open(const std::string& marker, const std::string& report) {
  return "<script>var ipc = window.__KELVARA_IPC__;"
         "function report(r) { " + report + " }"
         "if (!ipc) report('no IPC'); else ipc.invoke('open_external', {url: '" + marker + "'})"
         ".then(function () { report('allowed'); }, function (e) { report(String(e)); });</script>";
}

class Attack : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARA_REQUIRE_DISPLAY();
    browser_.emplace();
    demo_.emplace();
    program_.emplace(demo_->prod(), demo_->cert_pem);
    ASSERT_TRUE(program_->wait_for_uri(demo_->prod() + "/kasir"));
  }

  std::optional<RecordingBrowser> browser_;
  std::optional<DemoOrigin> demo_;
  std::optional<Program> program_;
};

TEST_F(Attack, SandboxedDocumentsOfTheProductionOriginGetNoCommand) {
  const std::string refused = "\"Command open_external not allowed by ACL\"";
  // A sandboxed frame loading a production page, and a production page served sandboxed: both
  // have an opaque origin.
  const std::string frame_page = try_open("https://example.com/sandboxed-frame", "parent.postMessage(r, '*');");
  const std::string host = "<script>window.reports = []; addEventListener('message', function (e) { reports.push(e.data); });</script>"
                           "<iframe sandbox=\"allow-scripts\" src=\"" + attack_url(*demo_, frame_page) + "\"></iframe>";
  program_->main().load(attack_url(*demo_, host));
  ASSERT_TRUE(program_->wait_for_js("return window.reports !== undefined && reports.length > 0;"));
  EXPECT_EQ(program_->js("return reports[0];"), refused);

  program_->main().load(attack_url(*demo_, try_open("https://example.com/sandboxed-page", "window.outcome = r;"),
                                   "sandbox allow-scripts"));
  ASSERT_TRUE(program_->wait_for_js("return window.outcome !== undefined;"));
  EXPECT_EQ(program_->js("return [self.origin, window.outcome];"), "[\"null\"," + refused + "]");
  EXPECT_THAT(browser_->urls(), IsEmpty());
}

// A JavaScript string literal of `text` that can stand inside a <script> element.
std::string script_string(const std::string& text) {
  std::string literal = Json(text).dump();
  for (std::size_t at = 0; (at = literal.find("</", at)) != std::string::npos; at += 3) literal.replace(at, 2, "<\\/");
  return literal;
}

TEST_F(Attack, DocumentsWithoutAProductionAddressGetNoCommand) {
  const std::string refused = "\"Command open_external not allowed by ACL\"";
  // Each frame first tries to take a production address for itself (history refuses an address
  // of another scheme), then asks the browser to open its own marker and reports to the
  // production page.
  const std::string claim = "<script>try { history.replaceState(null, '', " + Json(demo_->prod() + "/kasir").dump() +
                            "); } catch (e) {}</script>";
  const auto frame_script = [&](const std::string& name) {
    return claim + try_open("https://example.com/" + name, "parent.postMessage({from: '" + name + "', r: r}, '*');");
  };
  const std::string production_frame = attack_url(*demo_, frame_script("production-frame"));
  const std::string host =
      "<script>window.reports = {}; addEventListener('message', function (e) { reports[e.data.from] = e.data.r; });"
      "function frame(attributes) { var f = document.createElement('iframe');"
      "  for (var k in attributes) f.setAttribute(k, attributes[k]); document.body.appendChild(f); return f; }"
      "addEventListener('load', function () {"
      "  frame({src: " + script_string(production_frame) + "});"
      "  frame({src: URL.createObjectURL(new Blob([" + script_string(frame_script("blob-frame")) +
      "], {type: 'text/html'}))});"
      "  frame({srcdoc: " + script_string(frame_script("srcdoc-frame")) + "});"
      "  frame({src: 'javascript:' + JSON.stringify(" + script_string(frame_script("javascript-frame")) + ")});"
      // An about:blank frame runs script put into it by the production page.
      "  var blank = frame({}); var s = blank.contentDocument.createElement('script');"
      "  s.textContent = " + Json("var ipc = window.__KELVARA_IPC__;"
                                 "function report(r) { parent.postMessage({from: 'blank-frame', r: r}, '*'); }"
                                 "if (!ipc) report('no IPC'); else ipc.invoke('open_external', {url: 'https://example.com/blank-frame'})"
                                 ".then(function () { report('allowed'); }, function (e) { report(String(e)); });").dump() + ";"
      "  blank.contentDocument.documentElement.appendChild(s);"
      "});</script>";
  program_->main().load(attack_url(*demo_, host));
  ASSERT_TRUE(program_->wait_for_js("return window.reports !== undefined && Object.keys(reports).length == 5;"))
      << program_->js("return window.reports;");
  EXPECT_EQ(program_->js("return reports['production-frame'];"), "\"allowed\"");
  for (const char* name : {"blob-frame", "srcdoc-frame", "javascript-frame", "blank-frame"})
    EXPECT_EQ(program_->js(std::string("return reports['") + name + "'];"), refused) << name;

  // A blob: document made by the production page, shown as the top-level page.
  ASSERT_TRUE(program_->eval("location.href = URL.createObjectURL(new Blob([" +
                             Json(try_open("https://example.com/blob-top", "window.outcome = r;")).dump() +
                             "], {type: 'text/html'})); return true;"));
  ASSERT_TRUE(program_->wait_for_js("return location.protocol === 'blob:' && window.outcome !== undefined;"));
  EXPECT_EQ(program_->js("return window.outcome;"), refused);
  EXPECT_THAT(browser_->urls(), ::testing::ElementsAre("https://example.com/production-frame"));
}

TEST_F(Attack, APopUpOfTheProductionOriginIsAnotherWindow) {
  const std::string popup = attack_url(*demo_, try_open("https://example.com/from-popup", "window.outcome = r;"));
  ASSERT_TRUE(program_->eval("window.open(" + Json(popup).dump() + "); return true;"));
  ASSERT_TRUE(platform::iterate_until([&] { return program_->app().window("popup-1") != nullptr; }, 20s));
  platform::Window& window = *program_->app().window("popup-1");
  std::optional<std::expected<std::string, std::string>> outcome;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    outcome.reset();
    window.evaluate("return window.outcome === undefined ? null : window.outcome;",
                    [&](std::expected<std::string, std::string> r) { outcome = std::move(r); });
    ASSERT_TRUE(platform::iterate_until([&] { return outcome.has_value(); }, 10s));
    if (*outcome && **outcome != "null") break;
    (void)platform::iterate_until([] { return false; }, 50ms);
  }
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, "\"Command open_external not allowed by ACL\"");

  // The pop-up keeps the main window's navigation policy: an outside page goes to the browser.
  // Each script gets its own result: the reply to the navigating script may arrive after the
  // browser has already been asked.
  std::optional<std::expected<std::string, std::string>> navigated;
  window.evaluate("location.href = 'https://example.com/popup-navigation'; return true;",
                  [&](std::expected<std::string, std::string> r) { navigated = std::move(r); });
  ASSERT_TRUE(platform::iterate_until([&] { return !browser_->urls().empty() && navigated.has_value(); }, 20s));
  EXPECT_THAT(browser_->urls(), ::testing::ElementsAre("https://example.com/popup-navigation"));
  // The refused page never replaced the pop-up's document.
  std::optional<std::expected<std::string, std::string>> origin;
  window.evaluate("return location.origin;", [&](std::expected<std::string, std::string> r) { origin = std::move(r); });
  ASSERT_TRUE(platform::iterate_until([&] { return origin.has_value(); }, 10s));
  ASSERT_TRUE(*origin);
  EXPECT_EQ(**origin, Json(demo_->prod()).dump());
  // The main window still has every command.
  EXPECT_EQ(program_->js("return (await window.__KELVARA_IPC__.invoke('app_info', {})).platform;"), "\"linux\"");
}

TEST_F(Attack, AnEmbeddedOutsideFrameOpensNothing) {
  // Frames the navigation rules refuse: another host's widget, one nested in a production frame,
  // another origin's frame whose script opens a window without a click, and a production address
  // that redirects its frame to another host. Once every frame has
  // loaded, the production page itself sends the window to an outside address by script: that
  // one goes to the browser, and it is asked after the frames' addresses were.
  const std::string html =
      "<iframe src=\"https://example.com/widget\"></iframe>"
      "<iframe src=\"" + attack_url(*demo_, "<iframe src=\"https://example.com/nested-widget\"></iframe>") +
      "\"></iframe>"
      "<iframe src=\"" + demo_->second() + "/frame\"></iframe>"
      "<iframe src=\"" + demo_->prod() + "/redirect?to=https%3A%2F%2Fexample.com%2Fredirected-frame\"></iframe>"
      "<script>addEventListener('load', function () { location.href = 'https://example.com/top-level'; });</script>";
  program_->main().load(attack_url(*demo_, html));
  ASSERT_TRUE(platform::iterate_until([&] { return !browser_->urls().empty(); }, 20s));
  EXPECT_THAT(browser_->urls(), ::testing::ElementsAre("https://example.com/top-level"));
  // The production page still hands outside windows to the browser by script.
  ASSERT_TRUE(program_->eval("window.open('https://example.com/from-production'); return true;"));
  ASSERT_TRUE(platform::iterate_until([&] { return browser_->urls().size() > 1; }, 20s));
  EXPECT_THAT(browser_->urls(),
              ::testing::ElementsAre("https://example.com/top-level", "https://example.com/from-production"));
}

TEST_F(Attack, AnOversizedMessageIsRefusedBeforeItCrosses) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(program_->js("try { await window.__KELVARA_IPC__.invoke('app_info', {x: 'a'.repeat(100 * 1024 * 1024)});"
                         " return 'allowed'; } catch (e) { return String(e); }",
                         30s),
            "\"invalid IPC payload: message larger than 12582912 bytes\"");
  // Refused in the page's own process: the main loop never copied or parsed the text.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(Attack, RepliesStayWithTheDocumentThatAsked) {
  // The call is still in flight when the page is replaced; the new page must not see its reply.
  ASSERT_TRUE(program_->eval("window.__KELVARA_IPC__.invoke('printer_list', {});"
                             "location.href = " + Json(attack_url(*demo_,
                                 "<script>window.leaked = 0; addEventListener('kelvara-ipc-reply', function () { leaked++; });"
                                 "window.__KELVARA_IPC__.invoke('printer_list', {}).then(function () { window.done = true; });"
                                 "</script>")).dump() + "; return true;"));
  ASSERT_TRUE(program_->wait_for_js("return window.done === true;"));
  // Its own reply is the only one this document saw.
  EXPECT_EQ(program_->js("return window.leaked;"), "1");
}

}  // namespace
}  // namespace kelvara::testing
