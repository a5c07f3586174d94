#include "updater/update_flow.hpp"

#include "updater/updater.hpp"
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

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0, min = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `i` of valid UTF-8 text, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  const std::size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {cp, length};
}

// Removes Unicode White_Space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const auto [cp, length] = decode_at(text, 0);
    if (!is_white_space(cp)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [cp, length] = decode_at(text, start);
    if (!is_white_space(cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// After the restart has been asked for, nothing of the run goes on: it waits for the process to end.
asio::awaitable<void> wait_for_exit() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  for (;;) {
    asio::error_code ignored;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// The run itself, from the manifest URL on; CHECK_RUNNING is held by the caller.
asio::awaitable<UpdateStatus> run_check(UpdaterHost& host, bool interactive) {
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
  if (checked && !*checked) checked = std::unexpected(std::move(checked->error()));
  if (!checked) co_return UpdateStatus::error("tidak bisa memeriksa pembaruan: " + checked.error());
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
  if (answer != DialogAnswer::Second) co_return UpdateStatus::postponed(offer->version);

  auto install = [&updater, &offer] { return updater.download_and_install(*offer); };
  auto installed = co_await host.runtime.run_blocking(std::move(install));
  if (installed && *installed) {
    host.restart(**installed);
    co_await wait_for_exit();
  }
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
  return {{"status", "error"}, {"message", message}};
}

std::optional<std::string> UpdaterHost::environment_update_url() {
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
  if (!notes) return "";
  // Manifest texts are valid UTF-8 (the JSON reader checks); anything else is trimmed of ASCII blanks only.
  std::string_view trimmed = *notes;
  if (valid_utf8(trimmed)) {
    trimmed = trim(trimmed);
  } else {
    const auto first = trimmed.find_first_not_of(" \t\n\v\f\r");
    trimmed = first == std::string_view::npos ? "" : trimmed.substr(first, trimmed.find_last_not_of(" \t\n\v\f\r") - first + 1);
  }
  if (trimmed.empty()) return "";
  return "\n\nYang baru:\n" + std::string(trimmed);
}

asio::awaitable<platform::DialogAnswer> ask_dialog(UpdaterHost& host, std::string_view title, std::string_view message,
                                                   std::string_view first_label,
                                                   std::optional<std::string_view> second_label) {
  // Copied before the first suspension: the caller's texts need not outlive the dialog.
  platform::MessageDialog dialog{std::string(title), std::string(message), std::string(first_label), std::nullopt};
  if (second_label) dialog.second_label = std::string(*second_label);
  const auto answer = co_await platform::async_show(host.dialogs, std::move(dialog), asio::use_awaitable);
  co_return answer;
}

asio::awaitable<UpdateStatus> check_for_update(UpdaterHost& host, bool interactive) {
  if (CHECK_RUNNING.exchange(true)) co_return UpdateStatus::busy();
  UpdateStatus result;
  try {
    result = co_await run_check(host, interactive);
  } catch (const std::exception& e) {
    // A fault of the run itself (memory, a dialog that could not be shown) must not leave the
    // flag taken for the rest of the process.
    result = UpdateStatus::error(e.what());
  }
  CHECK_RUNNING.store(false);
  if (result.status == UpdateStatus::Kind::Error) host.write_error("pembaruan: " + result.message + "\n");
  co_return result;
}

void spawn_update_loop(UpdaterHost& host) {
  host.runtime.spawn([&host] { return update_loop(host); });
}

}  // namespace kelvara::updater
