#pragma once

// The updater: the periodic background check and the page's `update_check` share one flow,
// `check_for_update`. It reads the update manifest, asks the cashier in native dialogs before
// anything is downloaded, then downloads the package, verifies its signature, installs it beside
// the running version and asks for a restart through the launcher. Network and disk work runs on the runtime's pool for blocking work.

#include "core/runtime.hpp"
#include "core/till_activity.hpp"
#include "platform/dialogs.hpp"
#include "updater/fleet.hpp"
#include "updater/installation.hpp"
#include "updater/http.hpp"
#include "updater/minisign.hpp"
#include "updater/probation.hpp"
#include "updater/release_manifest.hpp"
#include "util/json.hpp"
#include "util/semver.hpp"
#include "util/url.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::updater {

inline constexpr std::string_view UPDATE_URL_VARIABLE = "KELVARA_POS_UPDATE_URL";
inline constexpr std::chrono::seconds UPDATE_TIMEOUT{30};
inline constexpr std::chrono::seconds FIRST_CHECK_DELAY{10};
inline constexpr std::chrono::seconds CHECK_INTERVAL{21600};
// Slowest package download accepted in total; the request time-out applies to each pause.
inline constexpr std::chrono::minutes MAX_DOWNLOAD_TIME{30};
// The background check offers an update only after this long without a print or drawer command,
// and looks again this often while the till is busy.
inline constexpr std::chrono::seconds QUIET_BEFORE_OFFER{60};
inline constexpr std::chrono::seconds QUIET_POLL{5};
// How often an installed update looks whether the print or drawer command in flight has ended.
inline constexpr std::chrono::seconds RESTART_POLL{1};

// The outcome of one run, sent to the page as {"status": ..., one further member at most}.
struct UpdateStatus {
  enum class Kind { Latest, Postponed, Busy, Error };
  Kind status = Kind::Latest;
  std::string version;  // Postponed: the offered version
  std::string message;  // Error: a short Indonesian text the cashier can read
  std::string detail;   // Error: what went wrong in the system's words, for the log only

  [[nodiscard]] static UpdateStatus latest() { return {Kind::Latest, {}, {}, {}}; }
  [[nodiscard]] static UpdateStatus postponed(std::string version) {
    return {Kind::Postponed, std::move(version), {}, {}};
  }
  [[nodiscard]] static UpdateStatus busy() { return {Kind::Busy, {}, {}, {}}; }
  [[nodiscard]] static UpdateStatus error(std::string message, std::string detail = {}) {
    return {Kind::Error, {}, std::move(message), std::move(detail)};
  }

  [[nodiscard]] Json to_json() const;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// A check or an installation that failed: the cashier's short text and the details for the log.
struct UpdateFailure {
  std::string message;
  std::string detail;
};

// A newer release than the running one.
struct Offer {
  std::string version;          // offered
  std::string current_version;  // installed
  std::optional<std::string> notes;
  ReleaseManifest release;  // address and signature, handed back for installation
};

// `DOWNLOAD_PAGE_URL` for a production origin: the origin followed by "/pos/unduh".
[[nodiscard]] std::string download_page_url(std::string_view prod_url);

// What one program's updater is set up with.
struct Settings {
  std::string current_version;     // the running program's
  std::string pubkey;              // the update key: base64 of a minisign public-key file
  std::string default_update_url;  // manifest URL without the environment variable
  std::string download_page_url;   // where the newest installer is offered
  std::string user_agent;          // of every request
  // The installation (installation.hpp) an update adds a version to, or why there is none.
  std::expected<std::filesystem::path, std::string> prefix;
  std::size_t max_package_bytes = MAX_PACKAGE_BYTES;
  // A development build's demo certificate, trusted for the production host only; none in a
  // build for shops.
  std::optional<PinnedCertificate> pinned_certificate;
  // Where this installation keeps its place in the fleet (fleet.hpp); none: a place drawn for
  // this run alone.
  std::optional<std::filesystem::path> fleet_file;
  // The libcurl loaded at the first request.
  std::string http_library{CURL_LIBRARY};

  // This build's: the release's version and update key, the build's update URL and production
  // origin, and the folder the running program was installed in.
  [[nodiscard]] static Settings from_build();
};

// The environment variable's value when it is set and valid text.
[[nodiscard]] std::optional<std::string> environment_update_url();
void write_to_stderr(std::string_view line);
// Waits without blocking a thread.
[[nodiscard]] asio::awaitable<void> sleep_on_timer(std::chrono::seconds duration);

// Where the flow touches the process itself rather than the network or the program folder.
struct Hooks {
  std::function<std::optional<std::string>()> update_url_from_environment = environment_update_url;
  // Receives each standard-error line, line break included.
  std::function<void(std::string_view line)> write_error = write_to_stderr;
  // The background check's pauses.
  std::function<asio::awaitable<void>(std::chrono::seconds)> sleep = sleep_on_timer;
  // The till's print and drawer commands; none: the till is always quiet.
  const TillActivity* till = nullptr;
};

class Updater {
 public:
  // Leaves the program through its normal exit path, then starts `program`. Called from a worker
  // of the runtime; the flow waits for the end of the process afterwards.
  using Restart = std::function<void(std::filesystem::path program)>;

  // `clock` measures the requests' time-outs.
  Updater(Runtime& runtime, platform::Dialogs& dialogs, Settings settings, Restart restart, Hooks hooks = {},
          Clock clock = steady_clock());
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // At start-up: removes, on the pool for blocking work, unpack folders an interrupted update left
  // behind, and the version folders no longer needed: all but this one and, while this one is on
  // probation, the one before it.
  void start();

  // The program runs well (its window shows a page, HEALTHY_AFTER after the start): a probation
  // ends and the previous version's folder goes. On the pool for blocking work.
  void mark_healthy();

  // When the event loop has ended, before the runtime stops: a download in progress ends at once
  // instead of holding up the end of the process.
  void stop() { http_.cancel(); }

  // One run of the flow. When it ends in a restart it never completes.
  [[nodiscard]] asio::awaitable<UpdateStatus> check_for_update(bool interactive);

  // Starts the background check on the runtime and returns at once: FIRST_CHECK_DELAY after the
  // start, then after this installation's check offset (fleet.hpp), then every CHECK_INTERVAL, one
  // run after the other. It never interrupts a sale: each check, and its offer, waits for a quiet
  // till.
  void spawn_update_loop();

  // True while a run is in progress, from its first step until its result; a run that restarts
  // the program keeps it. A run that finds it taken answers "busy".
  [[nodiscard]] std::atomic<bool>& check_running() { return check_running_; }

 private:
  asio::awaitable<UpdateStatus> run_check(bool interactive);
  asio::awaitable<std::expected<std::optional<Offer>, UpdateFailure>> look_for_offer();
  asio::awaitable<UpdateStatus> install(const Offer& offer);
  asio::awaitable<UpdateStatus> point_to_download(const Offer& offer, UpdateFailure reason, bool interactive);
  asio::awaitable<void> update_loop();
  // Returns once the till has been quiet for QUIET_BEFORE_OFFER.
  asio::awaitable<void> wait_for_quiet_till();
  // The manifest URL as requested (placeholders substituted), once the settings hold.
  [[nodiscard]] std::expected<std::string, std::string> manifest_url(const url::Url& endpoint) const;
  // This installation's place in the fleet, read (or drawn) at its first use. Blocking.
  const FleetPlace& fleet_place();
  // Fetches the manifest and compares its version with the running one; a release rolled out to
  // a share of the installations is offered only where the rollout number is below it.
  [[nodiscard]] std::expected<std::optional<Offer>, UpdateFailure> fetch_offer(const std::string& manifest_url);
  // Downloads the offer's package, verifies its signature and only then installs it. Yields the
  // program to start.
  [[nodiscard]] std::expected<std::filesystem::path, UpdateFailure> download_and_install(const Offer& offer);

  Runtime& runtime_;
  platform::Dialogs& dialogs_;
  Settings settings_;
  Restart restart_;
  Hooks hooks_;
  std::expected<PublicKey, std::string> key_;
  std::expected<SemVer, std::string> current_;
  CurlHttpClient http_;
  FolderInstaller installer_;
  std::optional<Probation> probation_;  // when the installation is known
  std::atomic<bool> check_running_{false};
  std::once_flag fleet_once_;
  FleetPlace fleet_;
  std::string told_download_for_;  // the version a background check last pointed to the download page for
};

// First thing in a start that runs the program. The launcher counts the starts of a version on
// probation and goes back from one that never runs well (probation.hpp), so a version of an
// installation that was started without it (a shortcut naming the version's own program) is started
// again through it: yields the launcher then.
[[nodiscard]] std::optional<std::filesystem::path> begin_start(const Settings& settings);

// Shows one informational message dialog without a parent window and waits for it to close
// without blocking a thread. Without `second_label` it has one button.
[[nodiscard]] asio::awaitable<platform::DialogAnswer> ask_dialog(platform::Dialogs& dialogs, std::string_view title,
                                                                 std::string_view message, std::string_view first_label,
                                                                 std::optional<std::string_view> second_label = {});

// The release-notes section of the offer dialog: "" or "\n\nYang baru:\n" and the trimmed notes.
[[nodiscard]] std::string release_notes_section(const std::optional<std::string>& notes);

}  // namespace kelvara::updater
