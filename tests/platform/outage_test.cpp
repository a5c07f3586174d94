// The window when the server goes away in the middle of a session: the program's own offline page
// in place of the engine's error page, and the till back at the address that failed once the
// server answers again.

#include "harness.hpp"

#include "bench_memory.hpp"
#include "util/json.hpp"

#include <gmock/gmock.h>

#include <unistd.h>

#include <cstdio>

namespace kelvara::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The offline page as the program shows it after a failed load of a production page.
constexpr const char* OFFLINE_SHOWN =
    "return location.href.startsWith('kelvara://app/index.html?return=') && document.readyState === 'complete'"
    " && !document.getElementById('offline').hidden;";

// [loading hidden, offline hidden, note]
std::string offline_state(Program& program) {
  return program.js(
      "return [document.getElementById('loading').hidden, document.getElementById('offline').hidden,"
      " document.getElementById('retry-note').textContent];");
}
constexpr const char* TRYING = R"([true,false,"Mencoba menghubungkan lagi…"])";

// What the cashier reads, and that none of it is the engine's.
std::string offline_texts(Program& program) {
  return program.js(
      "return [document.documentElement.lang, document.querySelector('#offline p').textContent,"
      " document.getElementById('retry').textContent, /connect|error|refused/i.test(document.body.innerText)];");
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void focus(Program& program) {
  program.main().set_focus();
  ASSERT_TRUE(program.wait_for_js("return document.hasFocus();"));
}

using bench::web_processes;

TEST(Outage, AReloadWithTheServerDownShowsTheOfflinePageAndTheTillComesBackWithItsCart) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  const std::string kasir = demo.prod() + "/kasir";
  ASSERT_TRUE(program.wait_for_uri(kasir));
  ASSERT_TRUE(program.wait_for_js("return !!window.__kasir;"));
  // An open sale: two coffees.
  ASSERT_TRUE(program.eval("__kasir.add('kopi-susu', 2); return true;"));
  focus(program);

  demo.stop();
  const auto pressed = Clock::now();
  (void)run_command({"xdotool", "key", "F5"});
  ASSERT_TRUE(program.wait_for_js(OFFLINE_SHOWN)) << program.main().uri();
  std::printf("offline page %.3f s after F5\n", seconds_since(pressed));
  // At once, without a probe first; the next comes by itself, with no countdown to watch.
  EXPECT_EQ(offline_state(program), TRYING);
  EXPECT_EQ(program.js("return [document.body.dataset.probes, document.body.dataset.countdowns];"), R"(["0","1"])");
  EXPECT_EQ(offline_texts(program),
            R"(["id","Tidak bisa terhubung ke server. Periksa koneksi internet, lalu coba lagi.","Coba lagi",false])");
  screenshot("offline-after-outage");
  // The window still names the till's address, in the same history entry; the document is the
  // packaged page, with no more than its rights.
  EXPECT_EQ(program.main().uri(), kasir);
  EXPECT_EQ(program.js("return [history.length, self.origin];"), R"([1,"kelvara://app"])");

  // Ctrl+R on the offline page while the server is still down tries the till at once, and shows
  // the offline page again.
  focus(program);
  (void)run_command({"xdotool", "key", "ctrl+r"});
  ASSERT_TRUE(program.wait_for_js("return performance.getEntriesByType('navigation')[0].type === 'reload'"
                                  " && Number(document.body.dataset.probes) >= 1 && !document.getElementById('offline').hidden;"));
  EXPECT_EQ(offline_state(program), TRYING);
  EXPECT_EQ(program.js("return new URLSearchParams(location.search).get('return');"), Json(kasir).dump());
  // It keeps asking on its own while the server is away.
  ASSERT_TRUE(program.wait_for_js("return Number(document.body.dataset.probes) >= 3;"));
  EXPECT_EQ(offline_state(program), TRYING);

  // The server comes back: the page's own next question finds it, without a key press. (About
  // three seconds at most; the limit here only stops a test that would wait for ever.)
  demo.restart();
  const auto back = Clock::now();
  ASSERT_TRUE(program.wait_for_uri(kasir, 8s)) << program.main().uri();
  std::printf("till back %.2f s after the server\n", seconds_since(back));
  EXPECT_EQ(program.js("return history.length;"), "1");
  // The page kept its open sale across the reload.
  ASSERT_TRUE(program.wait_for_js("return !!window.__kasir;"));
  EXPECT_EQ(program.js("return [document.getElementById('qty-kopi-susu').textContent, __kasir.total()];"),
            R"(["2",36000])");
  EXPECT_TRUE(browser.urls().empty());
}

TEST(Outage, ANavigationWithTheServerDownGoesBackToItsOwnAddressOnceTheServerAnswers) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  const std::string kasir = demo.prod() + "/kasir";
  const std::string alat = demo.prod() + "/kasir/alat";
  ASSERT_TRUE(program.wait_for_uri(kasir));

  // The cashier follows the till's link to its other page while the server is down.
  demo.stop();
  ASSERT_TRUE(program.eval("document.getElementById('tools').click(); return true;"));
  ASSERT_TRUE(program.wait_for_js(OFFLINE_SHOWN)) << program.main().uri();
  EXPECT_EQ(offline_state(program), TRYING);
  EXPECT_EQ(program.main().uri(), alat);
  // The failed page's entry, after the till's own.
  EXPECT_EQ(program.js("return history.length;"), "2");

  // "Coba lagi" stops the wait and asks at once, with the loading panel; the server is still away,
  // so the page is back on its offline panel.
  EXPECT_EQ(program.js("document.getElementById('retry').click();"
                       "return [document.getElementById('loading').hidden, document.body.dataset.countdowns];"),
            R"([false,"0"])");
  ASSERT_TRUE(program.wait_for_js("return !document.getElementById('offline').hidden;"));
  EXPECT_EQ(offline_state(program), TRYING);
  // The server answers: the window goes to the page that failed, not to the cashier path or the
  // origin's root.
  demo.restart();
  ASSERT_TRUE(program.wait_for_uri(alat, 8s)) << program.main().uri();
  EXPECT_EQ(program.js("return history.length;"), "2");
  EXPECT_TRUE(browser.urls().empty());
}

TEST(Outage, TheOfflinePageGoesBackOnlyToAnAddressOfTheProductionOrigin) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  const std::string kasir = demo.prod() + "/kasir";
  ASSERT_TRUE(program.wait_for_uri(kasir));
  // A page that sends the window to the offline page with another return address gets the start
  // page at launch: it goes to the cashier path and nowhere else.
  for (const std::string& elsewhere : {demo.second() + "/", demo.plain() + "/kasir", std::string("javascript:alert(1)"),
                                       "https://localhost:" + std::to_string(demo.port) + "@example.com/"}) {
    program.main().load(demo.prod() + "/blank");
    ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/blank"));
    ASSERT_TRUE(program.eval("location.href = 'kelvara://app/index.html?return=' + encodeURIComponent(" +
                             Json(elsewhere).dump() + "); return true;"));
    ASSERT_TRUE(program.wait_for_uri(kasir)) << elsewhere << ": " << program.main().uri();
  }
  EXPECT_TRUE(browser.urls().empty());
}

TEST(Outage, AnErrorStatusIsShownAsItIsAndAFailedFrameIsThePagesBusiness) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));

  // The server's own answer, 500 and all.
  program.main().load(demo.prod() + "/status");
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/status"));
  EXPECT_EQ(program.js("return document.body.textContent;"), "\"server error\"");

  // A frame of the production origin whose server hangs up on it leaves the page where it is. (The
  // page has loaded once the frame's load has failed.)
  const std::string host = demo.prod() + "/frame-host?src=" + demo.prod() + "/hang-up";
  program.main().load(host);
  ASSERT_TRUE(program.wait_for_uri(host));
  EXPECT_EQ(program.js("return document.getElementById('f').contentWindow.location.href;"), "\"about:blank\"");
  EXPECT_EQ(program.main().uri(), host);
  // The same failure of the top-level page is the server's absence.
  program.main().load(demo.prod() + "/hang-up");
  ASSERT_TRUE(program.wait_for_js(OFFLINE_SHOWN)) << program.main().uri();
  EXPECT_EQ(program.main().uri(), demo.prod() + "/hang-up");
  EXPECT_TRUE(browser.urls().empty());
}

TEST(Outage, TenOutagesInARowLeaveOneWebProcessAndNoGrowingMemory) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  const std::string kasir = demo.prod() + "/kasir";
  ASSERT_TRUE(program.wait_for_uri(kasir));
  ASSERT_EQ(web_processes().size(), 1u);

  std::vector<bench::GroupMemory> memory;
  for (int outage = 1; outage <= 10; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    demo.stop();
    ASSERT_TRUE(program.eval("location.reload(); return true;"));
    ASSERT_TRUE(program.wait_for_js(OFFLINE_SHOWN)) << program.main().uri();
    demo.restart();
    // Back by F5, by "Coba lagi" and by the system saying the network is back, in turn (or by
    // the page's own question, should it come first).
    if (outage % 3 == 1) {
      focus(program);
      (void)run_command({"xdotool", "key", "F5"});
    } else if (outage % 3 == 2) {
      ASSERT_TRUE(program.eval("document.getElementById('retry')?.click(); return true;"));
    } else {
      ASSERT_TRUE(program.eval("dispatchEvent(new Event('online')); return true;"));
    }
    ASSERT_TRUE(program.wait_for_uri(kasir, 10s)) << program.main().uri();
    ASSERT_TRUE(program.wait_for_js("return !!window.__kasir;"));
    EXPECT_EQ(web_processes().size(), 1u);
    memory.push_back(bench::window_memory());
  }
  std::printf("window memory after outages 1-10 (MiB):");
  for (const auto& m : memory) std::printf(" %.1f", m.total_kib / 1024);
  std::printf("\nafter the tenth: %s\n", bench::describe_group(memory.back()).c_str());
  // The first outages warm the caches; after that, what is left must not grow by more than noise.
  const double settled = memory[2].total_kib / 1024;
  const double last = memory.back().total_kib / 1024;
  EXPECT_LT(last - settled, 0.1 * settled + 8) << "grew from " << settled << " to " << last << " MiB";
  EXPECT_EQ(program.js("return history.length;"), "1");
  EXPECT_TRUE(browser.urls().empty());
}

}  // namespace
}  // namespace kelvara::testing
