#include "updater/updater.hpp"

#include <utility>

namespace kelvara::updater {

namespace {

bool is_success(long status) { return status >= 200 && status < 300; }

}  // namespace

std::expected<Updater, std::string> Updater::build(UpdaterDeps deps, std::string_view pubkey,
                                                   const url::Url& endpoint, std::chrono::milliseconds timeout) {
  if (endpoint.scheme() != "https" && endpoint.scheme() != "http") {
    return std::unexpected("unsupported URL scheme `" + endpoint.scheme() + "` of the update endpoint");
  }
  auto key = parse_public_key_setting(pubkey);
  if (!key) return std::unexpected("invalid update public key: " + key.error());
  auto current = SemVer::parse(deps.current_version);
  if (!current) return std::unexpected("invalid running version `" + deps.current_version + "`: " + current.error());

  PlaceholderValues values;
  values.current_version = deps.current_version;
  const std::string substituted = substitute_placeholders(endpoint.href(), values);
  auto manifest_url = url::Url::parse(substituted);
  if (!manifest_url) return std::unexpected("invalid update endpoint `" + substituted + "`: " + manifest_url.error());
  return Updater(std::move(deps), *key, manifest_url->href(), std::move(*current), timeout);
}

std::expected<std::optional<Offer>, std::string> Updater::check() const {
  HttpRequest request;
  request.url = manifest_url_;
  request.accept = "application/json";
  request.max_bytes = MAX_MANIFEST_BYTES;
  request.timeout = timeout_;
  auto response = deps_.http.get(request);
  if (!response) return std::unexpected(response.error());
  if (!is_success(response->status)) {
    return std::unexpected("manifest request failed with status: " + std::to_string(response->status));
  }
  const std::string_view text(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  auto release = parse_release_manifest(text);
  if (!release) return std::unexpected(release.error());
  if (!(release->version > current_)) return std::optional<Offer>{};

  Offer offer;
  offer.version = release->version_text;
  offer.current_version = deps_.current_version;
  offer.notes = release->notes;
  offer.release = std::move(*release);
  return std::optional<Offer>(std::move(offer));
}

std::expected<std::filesystem::path, std::string> Updater::download_and_install(const Offer& offer) const {
  // A folder that cannot take the update is found before anything is downloaded.
  if (auto ok = deps_.installer.check(); !ok) return std::unexpected(ok.error());

  HttpRequest request;
  request.url = offer.release.url;
  request.accept = "application/octet-stream";
  request.max_bytes = deps_.max_package_bytes;
  request.timeout = MAX_DOWNLOAD_TIME;
  request.stall_timeout = timeout_;
  auto response = deps_.http.get(request);
  if (!response) return std::unexpected(response.error());
  if (!is_success(response->status)) {
    return std::unexpected("Download request failed with status: " + std::to_string(response->status));
  }
  // Nothing of the package is looked at before its signature verified.
  if (auto verified = verify_base64_signature(key_, offer.release.signature, response->body); !verified) {
    return std::unexpected("invalid update signature: " + verified.error());
  }
  return deps_.installer.install(response->body);
}

}  // namespace kelvara::updater
