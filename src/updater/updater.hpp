#pragma once

// The updater facility: checks the update manifest, downloads and verifies a newer release, and
// installs it. Blocking calls: run them on the runtime's pool for blocking work.

#include "updater/http.hpp"
#include "updater/folder_swap.hpp"
#include "updater/minisign.hpp"
#include "updater/release_manifest.hpp"
#include "util/url.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::updater {

// Slowest package download accepted in total; the request time-out applies to each pause.
inline constexpr std::chrono::minutes MAX_DOWNLOAD_TIME{30};

// A newer release than the running one.
struct Offer {
  std::string version;          // offered
  std::string current_version;  // installed
  std::optional<std::string> notes;
  ReleaseManifest release;  // address and signature, handed back for installation
};

// What the updater reaches the outside world through.
struct UpdaterDeps {
  HttpClient& http;
  Installer& installer;
  std::string current_version;  // the running program's
  std::size_t max_package_bytes = MAX_PACKAGE_BYTES;
};

class Updater {
 public:
  // From the application's updater settings (`pubkey`: base64 of a minisign public-key file), with
  // `endpoint` as the only manifest URL and `timeout` for every request.
  [[nodiscard]] static std::expected<Updater, std::string> build(UpdaterDeps deps, std::string_view pubkey,
                                                                 const url::Url& endpoint,
                                                                 std::chrono::milliseconds timeout);

  // Fetches the manifest (placeholders substituted) and compares its version with the running one.
  [[nodiscard]] std::expected<std::optional<Offer>, std::string> check() const;

  // Downloads the offer's package, verifies its signature against the configured key and only
  // then installs it. Yields the program to start.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> download_and_install(const Offer& offer) const;

  // The manifest URL as requested (placeholders substituted).
  [[nodiscard]] const std::string& manifest_url() const { return manifest_url_; }

 private:
  Updater(UpdaterDeps deps, PublicKey key, std::string manifest_url, SemVer current,
          std::chrono::milliseconds timeout)
      : deps_(std::move(deps)), key_(key), manifest_url_(std::move(manifest_url)), current_(std::move(current)),
        timeout_(timeout) {}

  UpdaterDeps deps_;
  PublicKey key_;
  std::string manifest_url_;
  SemVer current_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kelvara::updater
