// The window when the web process that runs its page ends (crashed, killed, ended by the engine)
// or stops answering: the till comes back by itself with its open sale, and a page whose process
// keeps ending pauses on the start page's panel.

#include "harness.hpp"

#include "bench_memory.hpp"
#include "platform/gtk_shell.hpp"
#include "util/json.hpp"

#include <gmock/gmock.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace kelvara::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* CART = "return [document.getElementById('qty-kopi-susu').textContent, __kasir.total()];";
constexpr const char* TWO_COFFEES = R"(["2",36000])";

// [loading hidden, offline hidden, text, note, button, waits running]
constexpr const char* PANEL =
    "return [document.getElementById('loading').hidden, document.getElementById('offline').hidden,"
    " document.getElementById('offline-text').textContent, document.getElementById('retry-note').textContent,"
    " document.getElementById('retry').textContent, document.body.dataset.countdowns];";
constexpr const char* STOPPED_PANEL =
    R"([true,false,"Halaman kasir berhenti berulang kali. Mencoba lagi sebentar lagi.","","Coba lagi","1"])";

using bench::web_process;
using bench::web_processes;

WebKitWebView* view_of(Program& program) {
  return dynamic_cast<platform::gtk::WindowImpl&>(program.main()).view();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The till on its cashier page with an open sale of two coffees.
void open_sale(Program& program, const std::string& kasir) {
  ASSERT_TRUE(program.wait_for_uri(kasir)) << program.main().uri();
  ASSERT_TRUE(program.wait_for_js("return !!window.__kasir;"));
  ASSERT_EQ(program.js("__kasir.add('kopi-susu', 2); return true;"), "true");
  ASSERT_EQ(program.js(CART), TWO_COFFEES);
}

// Back on `kasir` in a web process other than `gone`, with the sale it had.
void expect_back_with_the_sale(Program& program, const std::string& kasir, pid_t gone) {
  ASSERT_TRUE(platform::iterate_until([&] { return web_process() != 0 && web_process() != gone; }, 10s));
  ASSERT_TRUE(program.wait_for_uri(kasir)) << program.main().uri();
  ASSERT_TRUE(program.wait_for_js("return !!window.__kasir;"));
  EXPECT_EQ(program.js(CART), TWO_COFFEES);
}

TEST(Renderer, TheTillComesBackWithItsSaleEachOfTenTimesItsWebProcessIsEnded) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  const std::string kasir = demo.prod() + "/kasir";
  open_sale(program, kasir);
  const std::string history = program.js("return history.length;");

  // Ended through the engine, as the program ends a process that stopped answering: ends that the
  // page cannot have caused never pause the till.
  std::vector<bench::GroupMemory> memory;
  for (int end = 1; end <= 10; ++end) {
    SCOPED_TRACE("end " + std::to_string(end));
    const pid_t before = web_process();
    ASSERT_NE(before, 0);
    const auto ended = Clock::now();
    webkit_web_view_terminate_web_process(view_of(program));
    expect_back_with_the_sale(program, kasir, before);
    std::printf("end %d: till back with its sale %.2f s later\n", end, seconds_since(ended));
    EXPECT_EQ(program.js("return history.length;"), history);
    memory.push_back(bench::window_memory());
  }
  std::printf("window memory after ends 1-10 (MiB):");
  for (const auto& m : memory) std::printf(" %.1f", m.total_kib / 1024);
  std::printf("\n");
  // The first ends warm the caches; after that, what is left must not grow by more than noise.
  const double settled = memory[2].total_kib / 1024;
  const double last = memory.back().total_kib / 1024;
  EXPECT_LT(last - settled, 0.1 * settled + 8) << "grew from " << settled << " to " << last << " MiB";
  EXPECT_EQ(web_processes().size(), 1u);
  EXPECT_TRUE(browser.urls().empty());
}

TEST(Renderer, AfterThreeCrashesWithinAMinuteThePanelWaitsAndCobaLagiBringsTheTillBack) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  const std::string kasir = demo.prod() + "/kasir";
  open_sale(program, kasir);

  // The first two crashes load the till again at once.
  for (int crash = 1; crash <= 2; ++crash) {
    SCOPED_TRACE("crash " + std::to_string(crash));
    const pid_t before = web_process();
    ASSERT_NE(before, 0);
    ASSERT_EQ(kill(before, SIGKILL), 0);
    expect_back_with_the_sale(program, kasir, before);
  }

  // The third: the start page's panel, in place of the till, waiting before it tries again.
  const pid_t third = web_process();
  ASSERT_NE(third, 0);
  ASSERT_EQ(kill(third, SIGKILL), 0);
  ASSERT_TRUE(program.wait_for_js("return location.href.startsWith('kelvara://app/index.html?')"
                                  " && document.readyState === 'complete' && !document.getElementById('offline').hidden;"))
      << program.main().uri();
  EXPECT_EQ(program.js(PANEL), STOPPED_PANEL);
  screenshot("renderer-stopped-panel");
  EXPECT_EQ(program.main().uri(), kasir);
  EXPECT_EQ(program.js("return self.origin;"), R"("kelvara://app")");
  // The network coming back says nothing about the page: the pause stands.
  EXPECT_EQ(program.js("dispatchEvent(new Event('online')); return document.body.dataset.probes;"), R"("0")");
  EXPECT_EQ(program.js(PANEL), STOPPED_PANEL);

  EXPECT_EQ(program.js("document.getElementById('retry').click(); return document.getElementById('loading').hidden;"),
            "false");
  ASSERT_TRUE(program.wait_for_uri(kasir)) << program.main().uri();
  ASSERT_TRUE(program.wait_for_js("return !!window.__kasir;"));
  EXPECT_EQ(program.js(CART), TWO_COFFEES);
  EXPECT_TRUE(browser.urls().empty());
}

TEST(Renderer, APageThatAFormsPostGaveIsAskedForAgainNotPostedAgain) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  const std::string blank = demo.prod() + "/blank";
  program.main().load(blank);
  ASSERT_TRUE(program.wait_for_uri(blank));
  // The demo origin answers every POST with its own error page.
  ASSERT_EQ(program.js("const form = document.createElement('form'); form.method = 'post'; form.action = '/blank';"
                       " document.body.appendChild(form); form.submit(); return true;"),
            "true");
  ASSERT_TRUE(program.wait_for_js("return document.readyState === 'complete' && /POST/.test(document.body.textContent);"));

  const pid_t before = web_process();
  ASSERT_NE(before, 0);
  ASSERT_EQ(kill(before, SIGKILL), 0);
  ASSERT_TRUE(platform::iterate_until([&] { return web_process() != 0 && web_process() != before; }, 10s));
  ASSERT_TRUE(program.wait_for_js("return document.readyState === 'complete' && !!document.querySelector('p');"));
  EXPECT_EQ(program.js("return [location.href, document.body.textContent.trim()];"),
            "[" + Json(blank).dump() + R"(,"blank"])");
  EXPECT_TRUE(browser.urls().empty());
}

// Stops a process and lets it go again (or sees it gone) whatever the test does meanwhile.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { ok = kill(pid_, SIGSTOP) == 0; }
  ~Stopped() {
    // Still there unless the window ended it: let it run again so that it can be ended.
    if (!bench::process_name(pid_).empty()) kill(pid_, SIGCONT);
  }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  bool ok = false;

 private:
  pid_t pid_;
};

TEST(Renderer, AWebProcessThatStopsAnsweringIsEndedAndTheTillLoadedAgain) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  const std::string kasir = demo.prod() + "/kasir";
  open_sale(program, kasir);
  program.main().set_focus();
  ASSERT_TRUE(program.wait_for_js("return document.hasFocus();"));

  const pid_t hung = web_process();
  ASSERT_NE(hung, 0);
  {
    Stopped stopped(hung);
    ASSERT_TRUE(stopped.ok);
    const auto since = Clock::now();
    // The engine notices a process that does not answer when it has something to tell it: the
    // cashier's keys.
    (void)run_command({"xdotool", "key", "Escape"});
    ASSERT_TRUE(platform::iterate_until([&] { return !webkit_web_view_get_is_web_process_responsive(view_of(program)); },
                                        20s));
    std::printf("unresponsive noticed %.2f s after the key\n", seconds_since(since));
    ASSERT_TRUE(platform::iterate_until([&] { return bench::wait_until_gone({hung}, 0ms); }, 20s));
    std::printf("hung process ended %.2f s after the key\n", seconds_since(since));
  }
  expect_back_with_the_sale(program, kasir, hung);
  EXPECT_TRUE(webkit_web_view_get_is_web_process_responsive(view_of(program)));
  EXPECT_EQ(web_processes().size(), 1u);
  EXPECT_TRUE(browser.urls().empty());
}

}  // namespace
}  // namespace kelvara::testing
