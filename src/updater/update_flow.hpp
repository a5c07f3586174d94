#pragma once

// The update check: the periodic background check and the page's `update_check` share one flow,
// `check_for_update`, which asks the cashier in native dialogs before anything is downloaded.

#include "core/runtime.hpp"
#include "platform/dialogs.hpp"
#include "updater/http.hpp"
#include "updater/folder_swap.hpp"
#include "util/json.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::updater {

inline constexpr std::string_view UPDATE_URL_VARIABLE = "KELVARA_POS_UPDATE_URL";
inline constexpr std::chrono::seconds UPDATE_TIMEOUT{30};
inline constexpr std::chrono::seconds FIRST_CHECK_DELAY{10};
inline constexpr std::chrono::seconds CHECK_INTERVAL{21600};

// True while a run of the flow is in progress (from its first step until its result).
inline std::atomic<bool> CHECK_RUNNING{false};

// The outcome of one run, sent to the page as {"status": ..., one further member at most}.
struct UpdateStatus {
  enum class Kind { Latest, Postponed, Busy, Error };
  Kind status = Kind::Latest;
  std::string version;  // Postponed: the offered version
  std::string message;  // Error

  [[nodiscard]] static UpdateStatus latest() { return {Kind::Latest, {}, {}}; }
  [[nodiscard]] static UpdateStatus postponed(std::string version) { return {Kind::Postponed, std::move(version), {}}; }
  [[nodiscard]] static UpdateStatus busy() { return {Kind::Busy, {}, {}}; }
  [[nodiscard]] static UpdateStatus error(std::string message) { return {Kind::Error, {}, std::move(message)}; }

  [[nodiscard]] Json to_json() const;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// Everything the flow reaches the program and the outside world through.
struct UpdaterHost {
  Runtime& runtime;
  platform::Dialogs& dialogs;
  HttpClient& http;
  Installer& installer;
  std::string current_version;     // the running program's
  std::string pubkey;              // the application's update key: base64 of a minisign public-key file
  std::string default_update_url;  // manifest URL without the environment variable
  std::string download_page_url;   // where the newest installer is offered
  // Leaves the program through its normal exit path, then starts `program`. Called from a worker
  // of the runtime; the flow waits for the end of the process afterwards.
  std::function<void(std::filesystem::path program)> restart;

  std::chrono::milliseconds timeout = UPDATE_TIMEOUT;
  std::size_t max_package_bytes = MAX_PACKAGE_BYTES;
  // The environment variable's value when it is set and valid text.
  std::function<std::optional<std::string>()> update_url_from_environment = environment_update_url;
  // Receives each standard-error line, line break included.
  std::function<void(std::string_view line)> write_error = write_to_stderr;
  // Waits without blocking a thread; the background check's pauses.
  std::function<asio::awaitable<void>(std::chrono::seconds)> sleep = sleep_on_timer;

  [[nodiscard]] static std::optional<std::string> environment_update_url();
  static void write_to_stderr(std::string_view line);
  [[nodiscard]] static asio::awaitable<void> sleep_on_timer(std::chrono::seconds duration);
};

// Shows one informational message dialog without a parent window and waits for it to close
// without blocking a thread. Without `second_label` it has one button.
[[nodiscard]] asio::awaitable<platform::DialogAnswer> ask_dialog(UpdaterHost& host, std::string_view title,
                                                                 std::string_view message, std::string_view first_label,
                                                                 std::optional<std::string_view> second_label = {});

// One run of the flow. When it ends in a restart it never completes.
[[nodiscard]] asio::awaitable<UpdateStatus> check_for_update(UpdaterHost& host, bool interactive);

// Starts the background check on the runtime and returns at once: FIRST_CHECK_DELAY after the
// start, then every CHECK_INTERVAL, one run after the other.
void spawn_update_loop(UpdaterHost& host);

// The release-notes section of the offer dialog: "" or "\n\nYang baru:\n" and the trimmed notes.
[[nodiscard]] std::string release_notes_section(const std::optional<std::string>& notes);

}  // namespace kelvara::updater
