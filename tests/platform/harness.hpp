#pragma once

// The real program's window under a virtual display, the demo origin and a recording default
// browser, for end-to-end tests.

#include "app/startup.hpp"
#include "platform/app.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvara::testing {

using namespace std::chrono_literals;

// Skips the test when no display is there (tests/services.sh provides one).
#define KELVARA_REQUIRE_DISPLAY()                                                          \
  do {                                                                                     \
    if (!std::getenv("DISPLAY"))                                                           \
      GTEST_SKIP() << "no DISPLAY: run under tests/services.sh (scripts/test) for window tests"; \
  } while (0)


// The demo origin (demo/server.py) with its own certificate, on free ports unless given.
class DemoOrigin {
 public:
  explicit DemoOrigin(int port = 0);
  [[nodiscard]] std::string prod() const { return "https://localhost:" + std::to_string(port); }
  [[nodiscard]] std::string second() const { return "https://localhost:" + std::to_string(second_port); }
  [[nodiscard]] std::string plain() const { return "http://localhost:" + std::to_string(http_port); }
  int port = 0, second_port = 0, http_port = 0;
  std::string cert_pem;
  void stop() { server_.stop(); }
  // Starts the server again on the same three ports (after stop()).
  void restart() { start(port, second_port, http_port); }

 private:
  void start(int fixed_port, int fixed_second, int fixed_http);
  ChildProcess server_;
};

// The desktop's default handler for http, https, mailto, tel and whatsapp, registered through the
// XDG configuration of a temporary home: it writes each URL it is given to a file.
// Construct before anything touches GIO.
class RecordingBrowser {
 public:
  RecordingBrowser();
  [[nodiscard]] std::vector<std::string> urls() const;

 private:
  TempDir home_;
  std::filesystem::path log_;
};

// The program, composed in this process by the same start-up as the real one (without the single
// instance), with the demo certificate accepted and no website data on disk.
class Program {
 public:
  // `cert_pem` is accepted for localhost.
  Program(const std::string& prod_url, const std::string& cert_pem,
          std::function<bool(std::string_view)> navigation_override = {}, bool hardware_acceleration = false);
  ~Program();
  [[nodiscard]] platform::Window& main() { return *app_->window("main"); }
  [[nodiscard]] platform::App& app() { return *app_; }
  // What the single-instance facility hands the deep links of a later start to.
  [[nodiscard]] platform::DeepLinks& deep_links() { return deep_links_; }

  // Runs an async function body in the page and returns its JSON result (or the error text).
  [[nodiscard]] std::expected<std::string, std::string> eval(const std::string& body,
                                                             std::chrono::milliseconds limit = 10s);
  // eval()'s result, or "error: " and the error's text.
  [[nodiscard]] std::string js(const std::string& body, std::chrono::milliseconds limit = 10s) {
    auto r = eval(body, limit);
    return r ? *r : "error: " + r.error();
  }
  // Waits until the main window shows `uri`.
  [[nodiscard]] bool wait_for_uri(const std::string& uri, std::chrono::milliseconds limit = 20s);
  // Waits until `body` (an async function body) returns true in the page.
  [[nodiscard]] bool wait_for_js(const std::string& body, std::chrono::milliseconds limit = 20s);

 private:
  platform::DeepLinks deep_links_{"kelvarapos"};
  std::unique_ptr<app::Program> program_;
  platform::App* app_ = nullptr;
};

// Runs a command and waits for it (xdotool, xprop, import); returns its standard output.
[[nodiscard]] std::string run_command(const std::vector<std::string>& argv);

// Saves a screenshot of the display into the services folder (kept only while the run lasts) or
// $KELVARA_SCREENSHOTS when set.
void screenshot(const std::string& name);

}  // namespace kelvara::testing
