/*
 * Runs one update check per call and a background loop that repeats it. check_for_update claims
 * the CHECK_RUNNING flag, and run_check then resolves the manifest URL and builds an Updater.
 * run_check does the check and any download on the runtime's blocking pool, and it asks the
 * cashier through native dialogs before downloading. A successful install calls host.restart and
 * then suspends for good. Every run releases the flag, and any failed run is written through
 * host.write_error.
 */
#include "updater/update_flow.hpp"

#include "updater/updater.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kelvara::updater {

namespace {

using platform::DialogAnswer;

// After the restart has been asked for, nothing of the run goes on: it waits for the process to end.
asio::awaitable<void> wait_for_exit() {
  // The deadline is the largest time point and errors are swallowed, so the loop re-waits and this
  // coroutine never completes.
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  for (;;) {
    asio::error_code ignored;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// The run itself, from the manifest URL on; CHECK_RUNNING is held by the caller.
asio::awaitable<UpdateStatus> run_check(UpdaterHost& host, bool interactive) {
  // An environment URL, when present, takes precedence over the build's default manifest URL.
  const std::string url_text = host.update_url_from_environment().value_or(host.default_update_url);
  const auto endpoint = url::Url::parse(url_text);
  if (!endpoint) co_return UpdateStatus::error(endpoint.error());

  auto built = Updater::build({host.http, host.installer, host.current_version, host.max_package_bytes}, host.pubkey,
                              *endpoint, host.timeout);
  if (!built) co_return UpdateStatus::error(built.error());
  const Updater updater = std::move(*built);

  // Network and disk work runs on the pool for blocking work; this task's thread stays free.
  auto check = [&updater] { return updater.check(); };
  auto checked = co_await host.runtime.run_blocking(std::move(check));
  // Flattens a failure returned by check() into the outer error, so the next line handles both
  // kinds of failure the same way.
  if (checked && !*checked) checked = std::unexpected(std::move(checked->error()));
  if (!checked) co_return UpdateStatus::error("tidak bisa memeriksa pembaruan: " + checked.error());
  // The first dereference unwraps run_blocking's result and the second unwraps check()'s result,
  // leaving the optional offer.
  const std::optional<Offer>& offer = **checked;

  if (!offer) {
    if (interactive) {
      std::string text = "Kelvara POS sudah versi terbaru (" + host.current_version + ").";
      (void)co_await ask_dialog(host, "Kelvara POS", text, "OK");
    }
    co_return UpdateStatus::latest();
  }

  std::string question = "Kelvara POS versi " + offer->version + " sudah tersedia (terpasang: " +
                         offer->current_version + ")." + release_notes_section(offer->notes) +
                         "\n\nPerbarui sekarang? Aplikasi ditutup lalu dibuka lagi, keranjang tetap tersimpan.";
  const auto answer =
      co_await ask_dialog(host, "Pembaruan Kelvara POS", question, "Nanti", "Perbarui sekarang");
  // Any answer other than the second button ("Perbarui sekarang") postpones the update and reports
  // the offered version.
  if (answer != DialogAnswer::Second) co_return UpdateStatus::postponed(offer->version);

  auto install = [&updater, &offer] { return updater.download_and_install(*offer); };
  auto installed = co_await host.runtime.run_blocking(std::move(install));
  // Both layers succeeded, and the value is the program to start.
  if (installed && *installed) {
    host.restart(**installed);
    // This never resumes, so the failure path below runs only when the install did not succeed.
    co_await wait_for_exit();
  }
  // The message comes from download_and_install's error, or from run_blocking's own error when the
  // work did not complete.
  const std::string failure = installed ? installed->error() : installed.error();
  std::string report =
      "Pembaruan tidak bisa dipasang: " + failure + "\n\nUnduh installer terbaru di " + host.download_page_url;
  (void)co_await ask_dialog(host, "Pembaruan gagal", report, "OK");
  co_return UpdateStatus::error(failure);
}

asio::awaitable<void> update_loop(UpdaterHost& host) {
  co_await host.sleep(FIRST_CHECK_DELAY);
  for (;;) {
    (void)co_await check_for_update(host, false);
    co_await host.sleep(CHECK_INTERVAL);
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
  // Reached only when status holds a value outside the four enumerators.
  return {{"status", "error"}, {"message", message}};
}

std::optional<std::string> UpdaterHost::environment_update_url() {
  // The name is copied into a std::string because getenv needs a NUL-terminated string. A value
  // that is not valid UTF-8 counts as unset.
  const char* value = std::getenv(std::string(UPDATE_URL_VARIABLE).c_str());
  if (!value || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void UpdaterHost::write_to_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

asio::awaitable<void> UpdaterHost::sleep_on_timer(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string release_notes_section(const std::optional<std::string>& notes) {
  // Absent notes and whitespace-only notes both add nothing to the offer dialog.
  if (!notes) return "";
  const std::string_view trimmed = trim_white_space(*notes);
  if (trimmed.empty()) return "";
  return "\n\nYang baru:\n" + std::string(trimmed);
}

asio::awaitable<platform::DialogAnswer> ask_dialog(UpdaterHost& host, std::string_view title, std::string_view message,
                                                   std::string_view first_label,
                                                   std::optional<std::string_view> second_label) {
  // Copied before the first suspension: the caller's texts need not outlive the dialog.
  platform::MessageDialog dialog{std::string(title), std::string(message), std::string(first_label), std::nullopt};
  // The second button exists only when a label is given.
  if (second_label) dialog.second_label = std::string(*second_label);
  const auto answer = co_await platform::async_show(host.dialogs, std::move(dialog), asio::use_awaitable);
  co_return answer;
}

asio::awaitable<UpdateStatus> check_for_update(UpdaterHost& host, bool interactive) {
  // exchange returns the previous value, so a concurrent run reports busy and leaves the flag
  // untouched.
  if (CHECK_RUNNING.exchange(true)) co_return UpdateStatus::busy();
  UpdateStatus result;
  try {
    result = co_await run_check(host, interactive);
  } catch (const std::exception& e) {
    // A fault of the run itself (memory, a dialog that could not be shown) must not leave the
    // flag taken for the rest of the process.
    result = UpdateStatus::error(e.what());
  }
  // A run that ended in a restart never gets here, so the flag stays taken until the process
  // exits.
  CHECK_RUNNING.store(false);
  // For example, the message "x" is written as "pembaruan: x\n".
  if (result.status == UpdateStatus::Kind::Error) host.write_error("pembaruan: " + result.message + "\n");
  co_return result;
}

void spawn_update_loop(UpdaterHost& host) {
  // The lambda captures host by reference, so host must outlive the endless loop.
  host.runtime.spawn([&host] { return update_loop(host); });
}

}  // namespace kelvara::updater
