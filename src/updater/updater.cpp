#include "updater/updater.hpp"

#include "core/build_config.hpp"
#include "core/manifest.hpp"
#include "core/release.hpp"
#include "updater/signed_release.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kelvara::updater {

namespace {

using platform::DialogAnswer;

bool is_success(long status) { return status >= 200 && status < 300; }

// What the cashier reads for each way a check or an installation can fail. The details (addresses,
// curl's words, the signature's fault) go to the log.
constexpr std::string_view NO_CONNECTION = "tidak ada koneksi ke server pembaruan";
constexpr std::string_view DAMAGED_MANIFEST = "data pembaruan dari server rusak";
constexpr std::string_view UNSIGNED_PACKAGE = "paket pembaruan rusak atau tanda tangannya tidak sah";
constexpr std::string_view DAMAGED_PACKAGE = "paket pembaruan rusak";
constexpr std::string_view NOT_STORED = "pembaruan tidak bisa disimpan di folder aplikasi";
constexpr std::string_view CANNOT_UPDATE_ITSELF = "aplikasi ini tidak bisa memperbarui dirinya sendiri";

std::unexpected<UpdateFailure> failure(std::string_view message, std::string detail) {
  return std::unexpected(UpdateFailure{std::string(message), std::move(detail)});
}

std::unexpected<UpdateFailure> http_failure(const HttpError& error, std::string_view too_large) {
  switch (error.kind) {
    case HttpError::Kind::Connection: return failure(NO_CONNECTION, error.text);
    case HttpError::Kind::TimedOut: return failure("server pembaruan tidak menjawab", error.text);
    case HttpError::Kind::TooLarge: return failure(too_large, error.text);
    case HttpError::Kind::Closing: return failure("aplikasi sedang ditutup", error.text);
    case HttpError::Kind::Other: break;
  }
  return failure("server pembaruan memberi jawaban yang tidak bisa dipakai", error.text);
}

std::unexpected<UpdateFailure> status_failure(long status, const std::string& url) {
  return failure("server pembaruan menjawab dengan kesalahan (HTTP " + std::to_string(status) + ")",
                 url + " answered with status " + std::to_string(status));
}

// After the restart has been asked for, nothing of the run goes on: it waits for the process to end.
asio::awaitable<void> wait_for_exit() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  for (;;) {
    asio::error_code ignored;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

Json UpdateStatus::to_json() const {
  switch (status) {
    case Kind::Latest:
      return {{"status", "latest"}};
    case Kind::Postponed:
      return {{"status", "postponed"}, {"version", version}};
    case Kind::Busy:
      return {{"status", "busy"}};
    case Kind::Error:
      return {{"status", "error"}, {"message", message}};
  }
  return {{"status", "error"}, {"message", message}};
}

std::string download_page_url(std::string_view prod_url) {
  const auto origin = url::Url::parse(prod_url);
  return (origin ? origin->origin().serialize() : std::string(prod_url)) + "/pos/unduh";
}

Settings Settings::from_build() {
  Settings settings;
  settings.current_version = manifest::version().to_string();
  settings.pubkey = std::string(release::update_pubkey());
  settings.default_update_url = manifest::default_update_url();
  settings.download_page_url = updater::download_page_url(build::PROD_URL);
  settings.user_agent = std::string(manifest::PACKAGE_NAME) + "/" + settings.current_version;
  settings.prefix = installed_prefix();
  if (const auto state = app_state_dir(manifest::IDENTIFIER)) settings.fleet_file = *state / FLEET_FILE;
  if (!build::DEMO_TLS_CERT.empty()) {
    if (const auto prod = url::Url::parse(build::PROD_URL)) {
      settings.pinned_certificate = PinnedCertificate{prod->hostname(), std::string(build::DEMO_TLS_CERT)};
    }
  }
  return settings;
}

std::optional<std::filesystem::path> begin_start(const Settings& settings) {
  // The launcher names itself to the program it starts. One that could not be started would only
  // keep this version from running.
  if (!settings.prefix || std::getenv(std::string(LAUNCHER_VARIABLE).c_str())) return std::nullopt;
  auto launcher = Installation(*settings.prefix).launcher();
  if (::access(launcher.c_str(), X_OK) != 0) return std::nullopt;
  return launcher;
}

std::optional<std::string> environment_update_url() {
  const char* value = std::getenv(std::string(UPDATE_URL_VARIABLE).c_str());
  if (!value || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void write_to_stderr(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  log_line(line);
}

asio::awaitable<void> sleep_on_timer(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string release_notes_section(const std::optional<std::string>& notes) {
  if (!notes) return "";
  const std::string_view trimmed = trim_white_space(*notes);
  if (trimmed.empty()) return "";
  return "\n\nYang baru:\n" + std::string(trimmed);
}

asio::awaitable<DialogAnswer> ask_dialog(platform::Dialogs& dialogs, std::string_view title, std::string_view message,
                                         std::string_view first_label, std::optional<std::string_view> second_label) {
  // Copied before the first suspension: the caller's texts need not outlive the dialog.
  platform::MessageDialog dialog{std::string(title), std::string(message), std::string(first_label), std::nullopt};
  if (second_label) dialog.second_label = std::string(*second_label);
  const auto answer = co_await platform::async_show(dialogs, std::move(dialog), asio::use_awaitable);
  co_return answer;
}

Updater::Updater(Runtime& runtime, platform::Dialogs& dialogs, Settings settings, Restart restart, Hooks hooks,
                 Clock clock)
    : runtime_(runtime),
      dialogs_(dialogs),
      settings_(std::move(settings)),
      restart_(std::move(restart)),
      hooks_(std::move(hooks)),
      key_(parse_public_key_setting(settings_.pubkey)),
      current_(SemVer::parse(settings_.current_version)),
      http_(std::move(clock), settings_.user_agent, settings_.pinned_certificate, settings_.http_library),
      installer_(settings_.prefix) {
  if (settings_.prefix) probation_.emplace(*settings_.prefix);
}

void Updater::start() {
  asio::post(runtime_.blocking(), [this] { installer_.remove_leftovers(); });
}

void Updater::mark_healthy() {
  asio::post(runtime_.blocking(), [this] {
    if (probation_) probation_->healthy(settings_.current_version);
  });
}

asio::awaitable<UpdateStatus> Updater::check_for_update(bool interactive) {
  if (check_running_.exchange(true)) co_return UpdateStatus::busy();
  UpdateStatus result;
  try {
    result = co_await run_check(interactive);
  } catch (const std::exception& e) {
    // A fault of the run itself (memory, a dialog that could not be shown) must not leave the
    // flag taken for the rest of the process.
    result = UpdateStatus::error("pemeriksaan pembaruan gagal", e.what());
  }
  check_running_.store(false);
  if (result.status == UpdateStatus::Kind::Latest) log_note("pembaruan: diperiksa; sudah versi terbaru");
  if (result.status == UpdateStatus::Kind::Postponed) log_note("pembaruan: versi " + result.version + " ditunda");
  if (result.status == UpdateStatus::Kind::Error) {
    hooks_.write_error("pembaruan: " + result.message + "\n");
    if (!result.detail.empty()) hooks_.write_error("pembaruan: rincian: " + result.detail + "\n");
  }
  co_return result;
}

void Updater::spawn_update_loop() {
  runtime_.spawn([this] { return update_loop(); });
}

asio::awaitable<void> Updater::update_loop() {
  co_await hooks_.sleep(FIRST_CHECK_DELAY);
  for (bool first = true;; first = false) {
    co_await wait_for_quiet_till();
    (void)co_await check_for_update(false);
    if (!first) {
      co_await hooks_.sleep(CHECK_INTERVAL);
      continue;
    }
    // The tills of a chain started together; from here on each keeps its own time of the interval.
    auto read_place = [this] { return fleet_place(); };
    const auto place = co_await runtime_.run_blocking(std::move(read_place));
    co_await hooks_.sleep(place ? place->check_offset : CHECK_INTERVAL);
  }
}

const FleetPlace& Updater::fleet_place() {
  std::call_once(fleet_once_, [this] {
    if (!settings_.fleet_file) {
      fleet_ = draw_fleet_place();
      return;
    }
    auto kept = keep_fleet_place(*settings_.fleet_file);
    if (!kept.note.empty()) log_note("pembaruan: " + kept.note);
    fleet_ = kept.place;
  });
  return fleet_;
}

// g++ 12 reports asio's coroutine frames as freed by a mismatched operator delete
// (-Wmismatched-new-delete) when it inlines the frame allocator into some coroutines; the frame
// is allocated and freed by the same awaitable_frame_base. A false positive of g++ 12's
// coroutine lowering: drop this once the compiler no longer reports it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> Updater::wait_for_quiet_till() {
  while (hooks_.till && !hooks_.till->quiet_for(QUIET_BEFORE_OFFER)) co_await hooks_.sleep(QUIET_POLL);
}

// The manifest URL, the manifest and the comparison of versions: the offer, if any.
asio::awaitable<std::expected<std::optional<Offer>, UpdateFailure>> Updater::look_for_offer() {
  const std::string url_text = hooks_.update_url_from_environment().value_or(settings_.default_update_url);
  // A setting of the build or of this computer, not the cashier's: its text is the parser's.
  const auto endpoint = url::Url::parse(url_text);
  if (!endpoint) co_return std::unexpected(UpdateFailure{endpoint.error(), {}});
  const auto manifest = manifest_url(*endpoint);
  if (!manifest) co_return std::unexpected(UpdateFailure{manifest.error(), {}});

  // Network and disk work runs on the pool for blocking work; this task's thread stays free.
  auto fetch = [this, &manifest] { return fetch_offer(*manifest); };
  auto checked = co_await runtime_.run_blocking(std::move(fetch));
  if (!checked) co_return failure("tidak bisa memeriksa pembaruan: pemeriksaan terhenti", checked.error());
  if (!*checked) {
    co_return failure("tidak bisa memeriksa pembaruan: " + checked->error().message, std::move(checked->error().detail));
  }
  co_return std::move(**checked);
}

// The run itself: the offer, the cashier's answer, the installation. The flag is held by the caller.
asio::awaitable<UpdateStatus> Updater::run_check(bool interactive) {
  auto found = co_await look_for_offer();
  if (!found) co_return UpdateStatus::error(std::move(found.error().message), std::move(found.error().detail));
  const std::optional<Offer>& offer = *found;

  if (!offer) {
    if (interactive) {
      std::string text = "Kelvara POS sudah versi terbaru (" + settings_.current_version + ").";
      (void)co_await ask_dialog(dialogs_, "Kelvara POS", text, "OK");
    }
    co_return UpdateStatus::latest();
  }

  // A sale may have begun while the manifest was fetched: the background offer waits for its end.
  if (!interactive) co_await wait_for_quiet_till();
  // A folder that cannot take the update (a system package's) is known before the cashier is asked.
  if (auto ok = installer_.check(); !ok) {
    // Named, not a temporary in the co_await: g++ 12 destroys such a temporary twice.
    UpdateFailure reason{std::string(CANNOT_UPDATE_ITSELF), std::move(ok.error())};
    co_return co_await point_to_download(*offer, std::move(reason), interactive);
  }
  std::string question = "Kelvara POS versi " + offer->version + " sudah tersedia (terpasang: " +
                         offer->current_version + ")." + release_notes_section(offer->notes) +
                         "\n\nPerbarui sekarang? Aplikasi ditutup lalu dibuka lagi, keranjang tetap tersimpan.";
  const auto answer = co_await ask_dialog(dialogs_, "Pembaruan Kelvara POS", question, "Nanti", "Perbarui sekarang");
  if (answer != DialogAnswer::Second) co_return UpdateStatus::postponed(offer->version);

  co_return co_await install(*offer);
}

// The installed program cannot replace itself: says where the new version is, once per version
// in the background and at every check the cashier asks for.
asio::awaitable<UpdateStatus> Updater::point_to_download(const Offer& offer, UpdateFailure reason, bool interactive) {
  if (interactive || told_download_for_ != offer.version) {
    told_download_for_ = offer.version;
    std::string text = "Kelvara POS versi " + offer.version + " sudah tersedia (terpasang: " + offer.current_version +
                       ").\n\nAplikasi ini dipasang lewat paket sistem, jadi tidak bisa memperbarui dirinya sendiri. "
                       "Unduh installer terbaru di " + settings_.download_page_url;
    (void)co_await ask_dialog(dialogs_, "Pembaruan Kelvara POS", text, "OK");
  }
  co_return UpdateStatus::error(std::move(reason.message), std::move(reason.detail));
}

// From the cashier's yes on: the download, the installation and the restart, or the failure's dialog.
asio::awaitable<UpdateStatus> Updater::install(const Offer& offer) {
  auto work = [this, &offer] { return download_and_install(offer); };
  auto installed = co_await runtime_.run_blocking(std::move(work));
  if (installed && *installed) {
    // A receipt on its way to the printer is finished first.
    while (hooks_.till && hooks_.till->in_flight()) co_await hooks_.sleep(RESTART_POLL);
    restart_(**installed);
    co_await wait_for_exit();
  }
  UpdateFailure failed = installed ? std::move(installed->error())
                                   : UpdateFailure{"pemasangan terhenti", std::move(installed.error())};
  std::string report =
      "Pembaruan tidak bisa dipasang: " + failed.message + "\n\nUnduh installer terbaru di " + settings_.download_page_url;
  (void)co_await ask_dialog(dialogs_, "Pembaruan gagal", report, "OK");
  co_return UpdateStatus::error(std::move(failed.message), std::move(failed.detail));
}

#pragma GCC diagnostic pop

std::expected<std::string, std::string> Updater::manifest_url(const url::Url& endpoint) const {
  if (endpoint.scheme() != "https" && endpoint.scheme() != "http") {
    return std::unexpected("unsupported URL scheme `" + endpoint.scheme() + "` of the update endpoint");
  }
  if (!key_) return std::unexpected("invalid update public key: " + key_.error());
  if (!current_) {
    return std::unexpected("invalid running version `" + settings_.current_version + "`: " + current_.error());
  }
  PlaceholderValues values;
  values.current_version = settings_.current_version;
  const std::string substituted = substitute_placeholders(endpoint.href(), values);
  auto parsed = url::Url::parse(substituted);
  if (!parsed) return std::unexpected("invalid update endpoint `" + substituted + "`: " + parsed.error());
  return parsed->href();
}

std::expected<std::optional<Offer>, UpdateFailure> Updater::fetch_offer(const std::string& manifest_url) {
  HttpRequest request;
  request.url = manifest_url;
  request.accept = "application/json";
  request.max_bytes = MAX_MANIFEST_BYTES;
  request.timeout = UPDATE_TIMEOUT;
  auto response = http_.get(request);
  if (!response) return http_failure(response.error(), DAMAGED_MANIFEST);
  if (!is_success(response->status)) return status_failure(response->status, manifest_url);
  const std::string_view text(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  auto release = parse_release_manifest(text);
  if (!release) return failure(DAMAGED_MANIFEST, release.error());
  if (!(release->version > *current_)) return std::optional<Offer>{};
  // A version that did not start here is not offered again; a newer one is.
  if (const auto refused = probation_ ? probation_->refused_version() : std::nullopt;
      refused && !(release->version > *refused)) {
    return std::optional<Offer>{};
  }
  if (!offered_here(release->rollout, fleet_place().rollout_number)) {
    char share[32];
    std::snprintf(share, sizeof share, "%g%%", release->rollout->share * 100);
    log_note("pembaruan: versi " + release->version_text + " belum ditawarkan di sini (peluncuran bertahap " + share +
             (release->rollout->published ? ", sejak " + *release->rollout->published : std::string()) + ")");
    return std::optional<Offer>{};
  }

  Offer offer;
  offer.version = release->version_text;
  offer.current_version = settings_.current_version;
  offer.notes = release->notes;
  offer.release = std::move(*release);
  return std::optional<Offer>(std::move(offer));
}

std::expected<std::filesystem::path, UpdateFailure> Updater::download_and_install(const Offer& offer) {
  // A folder that cannot take the update is found before anything is downloaded.
  if (auto ok = installer_.check(); !ok) return failure(CANNOT_UPDATE_ITSELF, ok.error());

  HttpRequest request;
  request.url = offer.release.url;
  request.accept = "application/octet-stream";
  request.max_bytes = settings_.max_package_bytes;
  request.timeout = MAX_DOWNLOAD_TIME;
  request.stall_timeout = UPDATE_TIMEOUT;
  auto response = http_.get(request);
  if (!response) return http_failure(response.error(), "paket pembaruan terlalu besar");
  if (!is_success(response->status)) return status_failure(response->status, offer.release.url);
  // Nothing of the package is looked at before its signature verified and the signed comment
  // named this release.
  const auto comment = verify_base64_signature(*key_, offer.release.signature, response->body);
  if (!comment) return failure(UNSIGNED_PACKAGE, "invalid update signature: " + comment.error());
  if (auto release = check_signed_release(*comment, offer.release, *current_); !release) {
    return failure(UNSIGNED_PACKAGE, "invalid update signature: " + release.error());
  }
  // Installed beside this version, whose folder stays until the new one has run well.
  auto installed = installer_.install(response->body, offer.version);
  if (installed) return std::move(*installed);
  const bool damaged = installed.error().starts_with(INVALID_PACKAGE_PREFIX);
  return failure(damaged ? DAMAGED_PACKAGE : NOT_STORED, std::move(installed.error()));
}

}  // namespace kelvara::updater
