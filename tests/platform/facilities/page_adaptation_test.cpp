// The dialog and opener page adaptations on a production page of the real window, through the real
// command bridge and its access check.

#include "../harness.hpp"
#include "platform/facilities/page_adaptations.hpp"
#include "util/json.hpp"

#include <gmock/gmock.h>

namespace kelvara::testing {
namespace {

using ::testing::IsEmpty;

std::string quoted(const std::string& text) { return Json(text).dump(); }

// Installs the adaptations unless the window already has them (document-start injection).
void ensure_adaptations(Program& program) {
  if (program.js("return String(window.alert).includes('[native code]');") != "true") return;
  for (const auto script : platform::page_adaptation_scripts())
    ASSERT_EQ(program.js(std::string(script) + "\nreturn true;"), "true");
}

int window_count() {
  const auto list = run_command({"wmctrl", "-l"});
  return static_cast<int>(std::count(list.begin(), list.end(), '\n'));
}

class PageAdaptations : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARA_REQUIRE_DISPLAY();
    browser_ = std::make_unique<RecordingBrowser>();
    demo_ = std::make_unique<DemoOrigin>();
    program_ = std::make_unique<Program>(demo_->prod(), demo_->cert_pem);
    ASSERT_TRUE(program_->wait_for_uri(demo_->prod() + "/kasir")) << program_->main().uri();
    ensure_adaptations(*program_);
  }
  std::unique_ptr<RecordingBrowser> browser_;
  std::unique_ptr<DemoOrigin> demo_;
  std::unique_ptr<Program> program_;
};

TEST_F(PageAdaptations, AlertShowsNothingAndConfirmIsRefusedByTheAccessCheck) {
  const int windows = window_count();
  EXPECT_EQ(program_->js("return window.alert('x') === undefined;"), "true");
  EXPECT_EQ(program_->js("try { return 'resolved: ' + await window.confirm('x'); }"
                         " catch (e) { return 'rejected: ' + String(e); }"),
            quoted("rejected: Command plugin:dialog|confirm not allowed by ACL"));
  // Had a native dialog come up, the page would still wait in alert; nothing new is on the screen.
  EXPECT_EQ(program_->js("return 1 + 1;"), "2");
  EXPECT_EQ(window_count(), windows);
}

TEST_F(PageAdaptations, NewWindowLinkClicksAreCancelledAndNothingOpens) {
  struct Case {
    const char* name;
    const char* href;     // relative to the production page
    const char* target;   // on the link
    const char* base_target;
    const char* keys;     // MouseEvent init members
  } cases[] = {
      {"target _blank, production origin", "/kasir?tab=2", "_blank", "", ""},
      {"Ctrl-click, production origin", "/kasir?tab=3", "", "", "ctrlKey: true"},
      {"Shift-click, production origin", "/kasir?tab=4", "", "", "shiftKey: true"},
      {"base element target _blank", "/kasir?tab=5", "", "_blank", ""},
      {"mailto with target _blank", "mailto:kasir@example.com", "_blank", "", ""},
      {"tel with Ctrl", "tel:+62211234567", "", "", "ctrlKey: true"},
  };
  const std::string page = program_->main().uri();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = std::string("document.querySelectorAll('base').forEach(b => b.remove());") +
                               (*c.base_target ? "const b = document.createElement('base'); b.target = '" +
                                                     std::string(c.base_target) + "'; document.head.append(b);"
                                               : "") +
                               "const a = document.createElement('a'); a.href = '" + c.href + "'; a.target = '" +
                               c.target + "'; a.textContent = 'tautan'; document.body.append(a);"
                               "const ok = a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, "
                               "button: 0" + (*c.keys ? std::string(", ") + c.keys : "") + "}));"
                               "a.remove(); document.querySelectorAll('base').forEach(b => b.remove());"
                               "return ok ? 'followed' : 'cancelled';";
    EXPECT_EQ(program_->js(script), quoted("cancelled"));
  }
  // Let anything that was started arrive: no new window, no browser, the page stays.
  EXPECT_EQ(program_->js("await new Promise(r => setTimeout(r, 300)); return location.href;"), quoted(page));
  EXPECT_EQ(program_->app().window("popup-1"), nullptr);
  EXPECT_THAT(browser_->urls(), IsEmpty());

  // A plain click on an in-page link is none of the adaptation's business.
  EXPECT_EQ(program_->js("const a = document.createElement('a'); a.href = '#bagian'; document.body.append(a);"
                         "const ok = a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));"
                         "a.remove(); return ok;"),
            "true");
}

}  // namespace
}  // namespace kelvara::testing
