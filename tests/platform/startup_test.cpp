// Start-up failures and the second-start callback.

#include "harness.hpp"

#include <gmock/gmock.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace kelvara::testing {
namespace {

TEST(Startup, WithoutADisplayTheProgramSaysItCannotRun) {
  // The real program, with no display to open.
  const std::string program = std::string(KELVARA_BINARY_DIR) + "/src/app/kelvara-pos";
  // With both display variables removed the binary runs under sh, where $0 is the program path,
  // its stderr joins stdout, and the echo appends the exit status.
  const std::string output = run_command({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "sh", "-c",
                                          "\"$0\" 2>&1; echo \"status $?\"", program});
  EXPECT_THAT(output, ::testing::StartsWith("gagal menjalankan Kelvara POS: "));
  // Exit status 1 must follow the message prefix checked above.
  EXPECT_THAT(output, ::testing::HasSubstr("status 1"));
}

TEST(Startup, AFailingSetupHookEndsWithItsMessageAndNoWindow) {
  KELVARA_REQUIRE_DISPLAY();
  platform::AppBuilder builder;
  // The first window takes the label main; the second attempt with the same config fails, and its
  // error leaves the hook as the unexpected value.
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
  // run() turns the hook's error into exit code 1 and prints it on stderr behind two prefixes.
  EXPECT_EQ((*app)->run(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to setup app: error encountered during setup hook: a window with label `main` already exists\n");
  // Although the first create_window succeeded, no window labelled main is left after the failed
  // run.
  EXPECT_EQ((*app)->window("main"), nullptr);
}

TEST(Startup, AnUnparsableProductionUrlStopsAtOnce) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  ::testing::internal::CaptureStderr();
  // An unparsable production URL makes the Program constructor throw, after writing a message
  // ending in PROD_URL valid to stderr.
  EXPECT_THROW(Program("not a url", ""), std::runtime_error);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("PROD_URL valid\n"));
}

TEST(Startup, SigtermLeavesThroughTheNormalExitAndSavesTheWindowState) {
  KELVARA_REQUIRE_DISPLAY();
  TempDir config;
  const std::string program = std::string(KELVARA_BINARY_DIR) + "/src/app/kelvara-pos";
  // In the script $0 is the binary and $1 the temp dir, so config, data and cache land there; the
  // loop tries 600 times at 0.1 s, about 60 s, and bit 0x4000 of SigCgt is signal 15, SIGTERM.
  const std::string output = run_command(
      {"sh", "-c",
       "XDG_CONFIG_HOME=\"$1\" XDG_DATA_HOME=\"$1/data\" XDG_CACHE_HOME=\"$1/cache\" NO_AT_BRIDGE=1 \"$0\" "
       "2>/dev/null & pid=$!; "
       // Until the window is there and SIGTERM is caught (GLib installs its handler from a worker thread).
       "for i in $(seq 600); do xdotool search --pid $pid --name '^Kelvara POS$' 2>/dev/null | grep -q '^[0-9]' && "
       "[ $(( 0x$(sed -n 's/^SigCgt:[[:space:]]*//p' /proc/$pid/status) & 0x4000 )) -ne 0 ] && break; sleep 0.1; done; "
       "kill -TERM $pid; wait $pid; echo \"status $?\"",
       program, config.path().string()});
  // Status 0 from wait means the program left through its normal exit rather than being ended by
  // the signal.
  EXPECT_THAT(output, ::testing::HasSubstr("status 0"));
  // The window state is written under the temp XDG_CONFIG_HOME set in the script.
  const auto state = config.path() / "com.kelvarahouse.pos.desktop" / "window-state.json";
  ASSERT_TRUE(std::filesystem::exists(state)) << output;
  std::ifstream in(state);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, ::testing::HasSubstr("\"main\""));
}

TEST(Startup, FocusMainWindowBringsItBack) {
  KELVARA_REQUIRE_DISPLAY();
  RecordingBrowser browser;
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  ASSERT_TRUE(program.wait_for_uri(demo.prod() + "/kasir"));
  const auto ids = run_command({"xdotool", "search", "--name", "^Kelvara POS$"});
  // xdotool prints one window id per line; the first is taken.
  const auto id = ids.substr(0, ids.find('\n'));
  (void)run_command({"xdotool", "windowminimize", "--sync", id});
  // A minimized window carries _NET_WM_STATE_HIDDEN, so HIDDEN in xprop's output confirms the
  // minimize took effect.
  ASSERT_TRUE(platform::iterate_until(
      [&] { return run_command({"xprop", "-id", id, "_NET_WM_STATE"}).find("HIDDEN") != std::string::npos; }, 10s));
  app::focus_main_window(program.app());
  EXPECT_TRUE(platform::iterate_until(
      [&] { return run_command({"xprop", "-id", id, "_NET_WM_STATE"}).find("HIDDEN") == std::string::npos; }, 10s));
  // getactivewindow ends its output with a newline, hence starts_with rather than equality.
  EXPECT_TRUE(platform::iterate_until(
      [&] { return run_command({"xdotool", "getactivewindow"}).starts_with(id); }, 10s));
}

}  // namespace
}  // namespace kelvara::testing
