/*
 * Checks the trusted comment of a verified minisign signature against the offered manifest and the
 * running build. The comment is split into tab-separated "name:value" fields, and the five known
 * names are collected once each. The checks then run in a fixed order: the version equals the
 * offered one and is newer than the running one, the file equals the last segment of the package
 * address, and product, platform and channel match the target. The first failure is returned as
 * text.
 */
#include "updater/signed_release.hpp"

#include "core/manifest.hpp"
#include "core/release.hpp"
#include "util/url.hpp"

namespace kelvara::updater {

std::expected<SignedFields, std::string> read_signed_fields(std::string_view trusted_comment) {
  SignedFields fields;
  const std::pair<std::string_view, std::optional<std::string>*> slots[] = {
      {"file", &fields.file},         {"version", &fields.version}, {"product", &fields.product},
      {"platform", &fields.platform}, {"channel", &fields.channel},
  };
  // The last field has no tab after it; substr with npos takes it to the end of the comment.
  for (std::size_t start = 0;;) {
    const auto tab = trusted_comment.find('\t', start);
    const std::string_view field = trusted_comment.substr(start, tab == std::string_view::npos ? tab : tab - start);
    // Only the first colon splits, so a value may itself contain colons; a field without one is
    // skipped.
    const auto colon = field.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = field.substr(0, colon);
      for (const auto& [slot_name, slot] : slots) {
        if (name != slot_name) continue;
        // Only the five known names are guarded against repeats; other names may appear any number
        // of times.
        if (*slot) return std::unexpected("the signed comment names `" + std::string(name) + "` twice");
        *slot = std::string(field.substr(colon + 1));
      }
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

ReleaseTarget ReleaseTarget::this_build() {
  return {std::string(manifest::PACKAGE_NAME), std::string(PLATFORM_KEY), std::string(release::channel())};
}

std::string package_file_name(std::string_view package_url) {
  const auto parsed = url::Url::parse(package_url);
  // An address that does not parse gives an empty name, which check_signed_release refuses.
  if (!parsed) return {};
  const std::string path = parsed->pathname();
  const auto slash = path.rfind('/');
  // A path ending in '/' gives an empty name; otherwise the segment is decoded, so "a%20b.tar.gz"
  // becomes "a b.tar.gz" and is compared with the decoded signed file.
  return url::percent_decode(slash == std::string::npos ? path : path.substr(slash + 1));
}

namespace {

// A field that must name exactly `expected`.
std::expected<void, std::string> check_named(std::string_view field, const std::optional<std::string>& signed_value,
                                             std::string_view expected) {
  if (!signed_value) return std::unexpected("the signed comment names no " + std::string(field));
  if (*signed_value != expected) {
    return std::unexpected("the signed " + std::string(field) + " `" + *signed_value + "` is not `" +
                           std::string(expected) + "`");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_signed_release(std::string_view trusted_comment, const ReleaseManifest& offered,
                                                      const SemVer& running, const ReleaseTarget& target) {
  const auto fields = read_signed_fields(trusted_comment);
  if (!fields) return std::unexpected(fields.error());
  if (!fields->version) return std::unexpected("the signed comment names no version");
  const auto version = SemVer::parse(*fields->version);
  if (!version) return std::unexpected("the signed version `" + *fields->version + "` is not a version");
  // Compares parsed versions, not their texts; the message quotes the texts as they were written.
  if (*version != offered.version) {
    return std::unexpected("the signed version " + *fields->version + " is not the offered version " +
                           offered.version_text);
  }
  // Written as "not greater", so an equal version is refused too; reinstalling the running release
  // is never accepted.
  if (!(*version > running)) {
    return std::unexpected("the signed version " + *fields->version + " is not newer than the running version " +
                           running.to_string());
  }
  if (!fields->file) return std::unexpected("the signed comment names no file");
  // The signed file is compared with the decoded last path segment of the manifest's address, not
  // with the address as a whole.
  const std::string package = package_file_name(offered.url);
  if (package.empty()) return std::unexpected("the package address `" + offered.url + "` names no file");
  if (*fields->file != package) {
    return std::unexpected("the signed file `" + *fields->file + "` is not the package `" + package + "`");
  }
  // A file name is the server's choice: these say what the package is built for.
  if (auto ok = check_named("product", fields->product, target.product); !ok) return ok;
  if (auto ok = check_named("platform", fields->platform, target.platform); !ok) return ok;
  return check_named("channel", fields->channel, target.channel);
}

std::expected<void, std::string> check_signed_release(std::string_view trusted_comment, const ReleaseManifest& offered,
                                                      const SemVer& running) {
  // Uses the running build's package name, platform key and channel.
  return check_signed_release(trusted_comment, offered, running, ReleaseTarget::this_build());
}

}  // namespace kelvara::updater
