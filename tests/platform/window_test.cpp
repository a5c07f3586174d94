// The real window under Xvfb + openbox: start page, command bridge access, navigation, keys.

#include "harness.hpp"

#include "core/bridge.hpp"
#include "core/release.hpp"

#include "util/json.hpp"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvara::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The page's own JSON text of the result keeps the members' order; a rejection comes back as its text.
constexpr const char* APP_INFO_CALL =
    "try { return JSON.stringify(await window.__KELVARA_IPC__.invoke('app_info', {})); }"
    " catch (e) { return 'rejected: ' + String(e); }";
const std::string APP_INFO_JSON = R"({"version":")" + std::string(release::version()) + R"(","platform":"linux","arch":"x86_64"})";
const std::string APP_INFO = Json(std::string(APP_INFO_JSON)).dump();
const std::string NOT_ALLOWED = Json(std::string("rejected: Command app_info not allowed by ACL")).dump();

std::string panel_state(Program& program) {
  auto state = program.eval(
      "return [document.getElementById('loading').hidden, document.getElementById('offline').hidden,"
      " document.getElementById('retry-note').textContent];");
  return state ? *state : state.error();
}

TEST(StartPage, FindsTheOriginAndReplacesItselfWithTheCashierScreen) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir")) << program.main().uri();
  // Replaced without a history entry: the start page cannot be gone back to.
  EXPECT_EQ(program.js("return history.length;"), "1");
  ASSERT_TRUE(program.wait_for_js("return document.querySelector('#log li') !== null;"));
  screenshot("start-page-kasir");
  EXPECT_THAT(browser.urls(), IsEmpty());
}

TEST(StartPage, OfflineCountsDownThenRetriesAndCobaLagiRetriesAtOnce) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  const int port = closed_port();
  DemoOrigin certificate_only;  // for its certificate; the production port stays closed for now
  certificate_only.stop();
  Program program("https://localhost:" + std::to_string(port), certificate_only.cert_pem);
  ASSERT_TRUE(program.wait_for_js("return !document.getElementById('offline').hidden;"));
  EXPECT_EQ(panel_state(program), R"([true,false,"Mencoba lagi otomatis dalam 15 detik."])");
  screenshot("start-page-offline");
  ASSERT_TRUE(program.wait_for_js(
      "return document.getElementById('retry-note').textContent === 'Mencoba lagi otomatis dalam 14 detik.';"));
  // "Coba lagi" starts a new attempt at once: the loading panel shows and the countdown stops.
  // (Looked at in the same turn as the click: a refused connection fails the probe at once.)
  EXPECT_EQ(program.js("document.getElementById('retry').click();"
                       "return [document.getElementById('loading').hidden, document.getElementById('offline').hidden];"),
            "[false,true]");
  // The attempt fails again and the countdown starts over at 15, then runs down to 1 and retries.
  ASSERT_TRUE(program.wait_for_js("return !document.getElementById('offline').hidden;"));
  EXPECT_EQ(panel_state(program), R"([true,false,"Mencoba lagi otomatis dalam 15 detik."])");
  ASSERT_TRUE(program.wait_for_js(
      "return document.getElementById('retry-note').textContent === 'Mencoba lagi otomatis dalam 1 detik.';", 30s));
  // The server comes up; the automatic retry finds it.
  DemoOrigin demo(port);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir", 30s)) << program.main().uri();
}

// A loopback port that takes connections and never answers them.
class SilentListener {
 public:
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd_, 64) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port = 0;

 private:
  int fd_;
};

TEST(StartPage, TheNetworkComingBackDuringAProbeMakesNoSecondProbeOrCountdown) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  SilentListener hanging;
  ASSERT_NE(hanging.port, 0);
  DemoOrigin certificate_only;
  certificate_only.stop();
  Program program("https://localhost:" + std::to_string(hanging.port), certificate_only.cert_pem);
  ASSERT_TRUE(program.wait_for_js("return document.body.dataset.probes === '1';"));
  // The network comes back twice while the first probe hangs: the retry waits for that probe.
  EXPECT_EQ(program.js("dispatchEvent(new Event('online')); dispatchEvent(new Event('online'));"
                       "return [document.body.dataset.probes, document.body.dataset.countdowns];"),
            R"(["1","0"])");
  // The probe times out; the one retry asked for is made, and still no countdown runs beside it.
  ASSERT_TRUE(program.wait_for_js("return document.body.dataset.probes === '2';", 30s));
  EXPECT_EQ(program.js("return [document.body.dataset.countdowns, document.getElementById('loading').hidden];"),
            R"(["0",false])");
  // That one times out too: the offline panel with exactly one countdown.
  ASSERT_TRUE(program.wait_for_js("return !document.getElementById('offline').hidden;", 30s));
  EXPECT_EQ(program.js("return [document.body.dataset.probes, document.body.dataset.countdowns];"), R"(["2","1"])");
}

TEST(Bridge, AppInfoFromTheProductionPageInMemberOrder) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  // The page receives the object; its JSON text keeps the members' order.
  EXPECT_EQ(program.js(APP_INFO_CALL), APP_INFO);
  // The desktop information object: four members, frozen, not deletable.
  EXPECT_EQ(program.js("return JSON.stringify(window.__KELVARA_DESKTOP__);"),
            Json(R"({"arch":"x86_64","platform":"linux","target":")" + demo.prod() + R"(","version":")" + std::string(release::version()) + R"("})").dump());
  EXPECT_EQ(program.js("window.__KELVARA_DESKTOP__ = 1; window.__KELVARA_DESKTOP__.version = 'x';"
                         "var d = delete window.__KELVARA_DESKTOP__;"
                         "return [d, window.__KELVARA_DESKTOP__.version];"),
            R"([false,")" + std::string(release::version()) + R"("])");
}

TEST(Bridge, RefusedFromOtherOriginsFramesAndForgedClaims) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  // Every page may load here, so that the native check alone decides.
  Program program(demo.prod(), demo.cert_pem, [](std::string_view) { return true; });
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  EXPECT_EQ(program.js(APP_INFO_CALL), APP_INFO);

  // A cross-origin iframe inside a production page.
  program.main().load(demo.prod() + "/frame-host?src=" + demo.second() + "/frame");
  ASSERT_TRUE(program.wait_for_js("return window.frameReports && frameReports.length > 0;"));
  EXPECT_EQ(program.js("return frameReports[0];"),
            Json(std::string(R"({"error":"Command app_info not allowed by ACL"})")).dump());

  // Pages of another port of the host, of plain http, and of an opaque origin.
  for (const auto& page : std::vector<std::string>{demo.second() + "/", demo.plain() + "/", "data:text/html,<p>x</p>"}) {
    program.main().load(page);
    ASSERT_TRUE(program.wait_for_uri(page)) << page;
    ASSERT_TRUE(program.wait_for_js("return document.readyState === 'complete' && !!window.__KELVARA_IPC__;"))
        << page;
    EXPECT_EQ(program.js(APP_INFO_CALL), NOT_ALLOWED) << page;
  }

  // Claims made by page script do not change the decision.
  EXPECT_EQ(program.js(
                "var got = new Promise(function (resolve) {"
                "  addEventListener('kelvara-ipc-reply', function (e) { if (e.detail.startsWith('777\\n')) resolve(e.detail); });"
                "});"
                "var forged = JSON.stringify({origin: '" + demo.prod() + "', command: 'app_info'});"
                "dispatchEvent(new CustomEvent('kelvara-ipc-call', {detail: '777\\n\"app_info\"\\n' + forged}));"
                "return await got;"),
            Json(std::string("777\neCommand app_info not allowed by ACL")).dump());
  program.main().load(demo.second() + "/");
  ASSERT_TRUE(program.wait_for_uri(demo.second() + "/"));
  ASSERT_TRUE(program.wait_for_js("return document.readyState === 'complete';"));
  EXPECT_EQ(program.js("history.pushState(null, '', '/kasir');"
                         "try { return await __KELVARA_IPC__.invoke('app_info', {origin: '" + demo.prod() +
                         "', url: '" + demo.prod() + "/kasir'}); } catch (e) { return 'rejected: ' + String(e); }"),
            NOT_ALLOWED);
  // A command name that differs in case or by a blank is refused as written.
  program.main().load(demo.prod() + "/kasir");
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  ASSERT_TRUE(program.wait_for_js("return !!window.__KELVARA_IPC__;"));
  EXPECT_EQ(program.js("try { await __KELVARA_IPC__.invoke('APP_INFO'); } catch (e) { return String(e); }"),
            "\"Command APP_INFO not allowed by ACL\"");
}

TEST(Bridge, AReceiptPictureOfElevenMegabytesCrossesAndIsAnswered) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  // Parsed off the main thread; the command then rejects the text, which is no PNG.
  const auto answer = program.js(
      "const png = 'A'.repeat(11184808);"
      "try { await __KELVARA_IPC__.invoke('print_raster', {png: png, config: {kind: 'network',"
      " target: '127.0.0.1:9', paperMm: 58, copies: 1, cut: true, openDrawer: false, autoPrint: false}});"
      " return 'resolved'; } catch (e) { return typeof e + ': ' + e; }",
      60s);
  EXPECT_THAT(answer, ::testing::StartsWith("\"string: "));
  EXPECT_THAT(answer, ::testing::Not(::testing::HasSubstr("IPC")));
  EXPECT_EQ(program.js(APP_INFO_CALL), APP_INFO);
}

TEST(Bridge, ALongArgumentCrossesInPartsAndArrivesIntact) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  ASSERT_TRUE(program.wait_for_js("return !!window.__KELVARA_IPC__;"));
  // A printer name of three parts' length, with a character outside the BMP across each boundary.
  const auto answer = program.js(
      "const part = " + std::to_string(kelvara::MESSAGE_PART_CHARS) + ";"
      "const head = JSON.stringify({config: {kind: 'system', target: ''}}).indexOf('\"target\":\"') + 10;"
      "const target = 'a'.repeat(part - 1 - head) + '\\u{1F9FE}' + 'b'.repeat(part - 2) + '\\u{1F4B5}' + 'c'.repeat(part);"
      "const config = {kind: 'system', target: target, paperMm: 80, copies: 1, cut: true, openDrawer: false,"
      " autoPrint: false};"
      "await __KELVARA_IPC__.invoke('printer_config_set', {config: config});"
      "const stored = await __KELVARA_IPC__.invoke('printer_config_get');"
      "if (stored.target === target) return 'intact';"
      "let at = 0; while (stored.target[at] === target[at]) at++;"
      "return 'changed at ' + at + ' of ' + target.length;",
      60s);
  EXPECT_EQ(answer, "\"intact\"");
  EXPECT_EQ(program.js(APP_INFO_CALL), APP_INFO);
}

TEST(Bridge, ThePackagedStartPageMayCall) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin certificate;
  // The origin is down, so the start page stays.
  Program program("https://localhost:" + std::to_string(closed_port()), certificate.cert_pem);
  ASSERT_TRUE(program.wait_for_js("return location.href === 'kelvara://app/index.html' && !!window.__KELVARA_IPC__;"));
  EXPECT_EQ(program.js(APP_INFO_CALL), APP_INFO);
}

TEST(Navigation, OutsideAddressesGoToTheDefaultBrowserAndTheWindowStays) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  const std::string kasir = demo.prod() + "/kasir";
  ASSERT_TRUE(program.wait_for_uri(kasir));

  const std::string http_same_host = "http://localhost:" + std::to_string(demo.port) + "/kasir";
  // One navigation at a time: a later one would cancel an earlier one still being decided.
  std::size_t expected = 0;
  for (const auto& target : {std::string("file:///etc/hostname"), http_same_host, demo.second() + "/",
                             std::string("mailto:kasir@example.com")}) {
    ASSERT_TRUE(program.eval("location.href = " + Json(target).dump() + "; return true;"));
    if (!target.starts_with("file:")) ++expected;
    ASSERT_TRUE(platform::iterate_until([&] { return browser.urls().size() >= expected; }, 20s))
        << target << ": " << ::testing::PrintToString(browser.urls());
  }
  // The outside link of the cashier screen: cancelled by the bridge script, opened by open_external.
  ASSERT_TRUE(program.eval("document.getElementById('outside').click(); return true;"));
  ASSERT_TRUE(platform::iterate_until([&] { return browser.urls().size() >= 4; }, 20s))
      << ::testing::PrintToString(browser.urls());
  EXPECT_THAT(browser.urls(), ElementsAre(http_same_host, demo.second() + "/", "mailto:kasir@example.com",
                                          "https://example.com/"));
  EXPECT_EQ(program.main().uri(), kasir);
  // Same-origin navigation and about:blank / data: frames stay inside.
  EXPECT_EQ(program.main().uri(), kasir);
  ASSERT_TRUE(program.eval(
      "var f = document.createElement('iframe'); f.id = 'blank'; f.src = 'about:blank'; document.body.appendChild(f);"
      "var g = document.createElement('iframe'); g.id = 'data'; g.src = 'data:text/html,<p id=x>d</p>';"
      "document.body.appendChild(g); return true;"));
  program.main().load(demo.prod() + "/pos/unduh");
  EXPECT_TRUE(program.wait_for_uri(demo.prod() + "/pos/unduh"));
  EXPECT_EQ(browser.urls().size(), 4u);
}

TEST(Navigation, NewWindowsOfTheProductionOriginOpenNativelyOthersGoToTheBrowser) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  const std::string popup = demo.prod() + "/blank?title=popup";
  ASSERT_TRUE(program.eval("window.open('mailto:kasir@example.com'); window.open('" + popup + "'); return true;"));
  ASSERT_TRUE(platform::iterate_until(
      [&] { return program.app().window("popup-1") && program.app().window("popup-1")->uri() == popup; }, 20s));
  ASSERT_TRUE(program.eval("window.open('https://example.com/baru'); return true;"));
  ASSERT_TRUE(platform::iterate_until([&] { return !browser.urls().empty(); }, 20s));
  EXPECT_THAT(browser.urls(), ElementsAre("https://example.com/baru"));
  EXPECT_EQ(program.app().window("popup-2"), nullptr);
  EXPECT_EQ(program.main().uri(), demo.prod() + "/kasir");
}

// The window manager's view of the main window's state.
bool fullscreen_in_wm() {
  const auto ids = run_command({"xdotool", "search", "--name", "^Kelvara POS$"});
  const auto id = ids.substr(0, ids.find('\n'));
  return run_command({"xprop", "-id", id, "_NET_WM_STATE"}).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

TEST(Keys, F11TogglesFullscreenTwiceCtrlRReloadsCtrlShiftRDoesNot) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  program.main().set_focus();
  ASSERT_TRUE(program.wait_for_js("return document.hasFocus();"));
  ASSERT_FALSE(fullscreen_in_wm());

  (void)run_command({"xdotool", "key", "F11"});
  ASSERT_TRUE(platform::iterate_until(fullscreen_in_wm, 10s));
  screenshot("fullscreen");
  (void)run_command({"xdotool", "key", "F11"});
  ASSERT_TRUE(platform::iterate_until([] { return !fullscreen_in_wm(); }, 10s));

  // Ctrl+Shift+R is left to the page and the web view: the page sees it with its default action intact.
  ASSERT_TRUE(program.eval("window.marker = 1; window.keys = [];"
                           "addEventListener('keydown', function (e) { keys.push(e.key + ':' + e.defaultPrevented); });"
                           "return true;"));
  (void)run_command({"xdotool", "key", "ctrl+shift+r", "x"});
  ASSERT_TRUE(program.wait_for_js("return window.keys && keys.indexOf('x:false') >= 0;"));
  EXPECT_EQ(program.js("return [window.marker, keys.filter(function (k) { return k.startsWith('R') || k.startsWith('r'); })];"),
            R"([1,["R:false"]])");

  // Ctrl+R reloads: the new document has no marker.
  (void)run_command({"xdotool", "key", "ctrl+r"});
  ASSERT_TRUE(program.wait_for_js("return document.readyState === 'complete' && window.marker === undefined;"));
  EXPECT_EQ(program.main().uri(), demo.prod() + "/kasir");
}

}  // namespace
}  // namespace kelvara::testing
