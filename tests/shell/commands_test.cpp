/*
 * Tests the shell commands app_info, toggle_fullscreen and open_external as a page reaches them.
 * ShellBridge gives a Bridge the production origin's capability and registers the shell commands
 * on its Dispatcher. Its call method sends one BridgeMessage and drains the queued main thread, so
 * the reply is in before it returns. FakeWindow and RecordingOpener keep what the commands did to
 * the window and the opener, and the tests read that state afterwards.
 */
#include "shell/commands.hpp"

#include "core/bridge.hpp"
#include "core/release.hpp"
#include "core/manifest.hpp"
#include "recording_opener.hpp"
#include "shell/bridge_script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// query_error and set_error, when set, let a test fail either step of a toggle. A failed set
// leaves fullscreen as it was.
class FakeWindow final : public ShellWindow {
 public:
  std::expected<bool, std::string> is_fullscreen() override {
    if (query_error) return std::unexpected(*query_error);
    return fullscreen;
  }
  std::expected<void, std::string> set_fullscreen(bool value) override {
    if (set_error) return std::unexpected(*set_error);
    fullscreen = value;
    return {};
  }
  bool fullscreen = false;
  std::optional<std::string> query_error, set_error;
};

// The commands as a page reaches them: through the access check and the dispatcher.
struct ShellBridge {
  ShellBridge() {
    prod = *url::Url::parse("https://pos.example.com");
    (void)bridge.add_capability(pos_remote_capability(prod));
    // The window lookup resolves only the "main" label to the fake window; every other label gets
    // nullptr.
    register_shell_commands(dispatcher, {opener, [this](const Caller& c) -> ShellWindow* {
                                           return c.window_label == "main" ? &window : nullptr;
                                         }});
  }
  CommandResult call(std::string name, const Json& args, std::string label = "main",
                     std::string origin = "https://pos.example.com") {
    std::optional<CommandResult> result;
    std::string page = origin + "/kasir";
    // The page address is the origin plus "/kasir", the arguments travel as their JSON text, and
    // the reply callback only stores the result.
    bridge.receive(BridgeMessage{std::move(label), std::move(origin), std::move(page), std::move(name), args.dump()},
                   Reply([&](CommandResult r) { result = std::move(r); }));
    // This runs the work queued for the main thread so the reply arrives before returning. A
    // missing reply fails the expectation below and yields "no reply".
    main.drain();
    EXPECT_TRUE(result.has_value());
    return result.value_or(std::unexpected("no reply"));
  }
  url::Url prod;
  Runtime runtime{1, 1};
  QueuedMainThread main;
  Dispatcher dispatcher{runtime, main};
  kelvara::Bridge bridge{dispatcher, "kelvara://app"};
  testing::RecordingOpener opener;
  FakeWindow window;
};

TEST(AppInfo, VersionPlatformArchInOrder) {
  ShellBridge b;
  const auto result = b.call("app_info", Json::object());
  ASSERT_TRUE(result) << result.error();
  // The keys come out as version, platform, arch, which is not the byte order desktop_info_json
  // uses.
  EXPECT_EQ(to_compact(*result), R"({"version":")" + std::string(release::version()) + R"(","platform":"linux","arch":"x86_64"})");
}

TEST(AppInfo, SameVersionAsDesktopInfo) {
  ShellBridge b;
  // This ties the release::version() that app_info reports to manifest::version() through the
  // version field of both objects.
  const auto info = Json::parse(desktop_info_json(b.prod, manifest::version().to_string()));
  EXPECT_EQ(info["version"], (*b.call("app_info", Json::object()))["version"]);
}

TEST(AppInfo, RefusedForOtherOriginsAndWindows) {
  ShellBridge b;
  // Each caller differs from the allowed one in a single respect: the host, the scheme, the port,
  // the opaque "null" origin, or the window label. All of them get the same ACL error.
  const std::pair<const char*, const char*> callers[] = {{"main", "https://evil.example"},
                                                         {"main", "http://pos.example.com"},
                                                         {"main", "https://pos.example.com:8443"},
                                                         {"main", "null"},
                                                         {"other", "https://pos.example.com"}};
  for (const auto& [window, origin] : callers) {
    const auto result = b.call("app_info", Json::object(), window, origin);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Command app_info not allowed by ACL");
  }
  EXPECT_TRUE(b.call("app_info", Json::object(), "main", "kelvara://app"));
}

TEST(ToggleFullscreen, TwoCallsReturnToStart) {
  ShellBridge b;
  EXPECT_EQ(*b.call("toggle_fullscreen", Json::object()), Json(nullptr));
  EXPECT_TRUE(b.window.fullscreen);
  EXPECT_EQ(*b.call("toggle_fullscreen", Json::object()), Json(nullptr));
  EXPECT_FALSE(b.window.fullscreen);
}

TEST(ToggleFullscreen, WindowErrorsPassThrough) {
  ShellBridge b;
  // A failing query stops the toggle before the set. A failing set then returns its own error, and
  // fullscreen stays false because FakeWindow only assigns it on success.
  b.window.query_error = "no state";
  EXPECT_EQ(b.call("toggle_fullscreen", Json::object()).error(), "no state");
  b.window.query_error.reset();
  b.window.set_error = "refused";
  EXPECT_EQ(b.call("toggle_fullscreen", Json::object()).error(), "refused");
  EXPECT_FALSE(b.window.fullscreen);
  EXPECT_EQ(toggle_fullscreen(nullptr).error(), WINDOW_NOT_FOUND);
}

TEST(OpenExternal, Table) {
  struct Case {
    Json args;
    std::optional<std::string> error;  // none: success
    const char* opened;
  };
  // This prefix starts every argument error for open_external; the parser's own message follows
  // it.
  const std::string bad_key = "invalid args `url` for command `open_external`: ";
  // The accepted cases show how the opened URL is normalized: scheme and host are lowercased, the
  // default port is dropped, spaces are percent-encoded, surrounding blanks are trimmed, an empty
  // path is written as "/", and extra keys are ignored.
  for (const auto& c : std::vector<Case>{
           {{{"url", "HTTPS://Example.COM:443/a b"}}, std::nullopt, "https://example.com/a%20b"},
           {{{"url", "  https://example.com/x  "}}, std::nullopt, "https://example.com/x"},
           {{{"url", "http://example.com"}, {"x", 1}}, std::nullopt, "http://example.com/"},
           {{{"url", "https://pos.example.com/kasir"}}, std::nullopt, "https://pos.example.com/kasir"},
           {{{"url", "mailto:a@b.c"}}, "hanya tautan http/https", nullptr},
           {{{"url", "tel:123"}}, "hanya tautan http/https", nullptr},
           {{{"url", "file:///etc/passwd"}}, "hanya tautan http/https", nullptr},
           {{{"url", "/kasir"}}, "relative URL without a base", nullptr},
           {Json::object(), bad_key + "command open_external missing required key url", nullptr},
       }) {
    ShellBridge b;
    const auto result = b.call("open_external", c.args);
    if (c.error) {
      ASSERT_FALSE(result) << c.args.dump();
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_THAT(b.opener.opened, IsEmpty());
    } else {
      ASSERT_TRUE(result) << c.args.dump() << ": " << result.error();
      EXPECT_EQ(*result, Json(nullptr));
      EXPECT_THAT(b.opener.opened, ElementsAre(c.opened));
    }
  }
}

TEST(OpenExternal, TypeMismatchesAndOpenerFailure) {
  ShellBridge b;
  // A number or null for url fails the type check before any URL parsing.
  for (const Json& value : {Json(5), Json(nullptr)}) {
    const auto result = b.call("open_external", {{"url", value}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("invalid args `url` for command `open_external`: invalid type"))
        << result.error();
  }
  // The opener records the URL and then fails, and the command returns the opener's message
  // unchanged.
  b.opener.failure = "no browser";
  EXPECT_EQ(b.call("open_external", {{"url", "https://example.com"}}).error(), "no browser");
}

}  // namespace
}  // namespace kelvara::shell
