// Start-up failures and the second-start callback.

#include "harness.hpp"

#include <gmock/gmock.h>

#include <sys/wait.h>

namespace kelvara::testing {
namespace {

TEST(Startup, WithoutADisplayTheProgramSaysItCannotRun) {
  // The real program, with no display to open.
  const std::string program = std::string(KELVARA_BINARY_DIR) + "/src/lib/kelvara-pos";
  const std::string output = run_command({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "sh", "-c",
                                          "\"$0\" 2>&1; echo \"status $?\"", program});
  EXPECT_THAT(output, ::testing::StartsWith("gagal menjalankan Kelvara POS: "));
  EXPECT_THAT(output, ::testing::HasSubstr("status 1"));
}

TEST(Startup, AFailingSetupHookEndsWithItsMessageAndNoWindow) {
  KELVARA_REQUIRE_DISPLAY();
  platform::AppBuilder builder;
  builder.setup([](platform::App& app) -> std::expected<void, std::string> {
    platform::WindowConfig config;
    config.label = "main";
    config.url = "about:blank";
    if (auto made = app.create_window(config); !made) return std::unexpected(made.error());
    // A second window "main" cannot be made.
    if (auto again = app.create_window(config); !again) return std::unexpected(again.error());
    return {};
  });
  auto app = builder.build();
  ASSERT_TRUE(app) << app.error();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ((*app)->run(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to setup app: error encountered during setup hook: a window with label `main` already exists\n");
  EXPECT_EQ((*app)->window("main"), nullptr);
}

TEST(Startup, AnUnparsableProductionUrlStopsAtOnce) {
  KELVARA_REQUIRE_DISPLAY();
  EXPECT_EXIT(
      {
        RecordingBrowser browser;
        Program program("not a url", "");
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "^PROD_URL valid\n$");
}

TEST(Startup, FocusMainWindowBringsItBackAndIgnoresArguments) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  const auto ids = run_command({"xdotool", "search", "--name", "^Kelvara POS$"});
  const auto id = ids.substr(0, ids.find('\n'));
  (void)run_command({"xdotool", "windowminimize", "--sync", id});
  ASSERT_TRUE(platform::iterate_until(
      [&] { return run_command({"xprop", "-id", id, "_NET_WM_STATE"}).find("HIDDEN") != std::string::npos; }, 10s));
  startup::focus_main_window(program.app(), {"--ignored"}, "/");
  EXPECT_TRUE(platform::iterate_until(
      [&] { return run_command({"xprop", "-id", id, "_NET_WM_STATE"}).find("HIDDEN") == std::string::npos; }, 10s));
  EXPECT_TRUE(platform::iterate_until(
      [&] { return run_command({"xdotool", "getactivewindow"}).starts_with(id); }, 10s));
}

}  // namespace
}  // namespace kelvara::testing
