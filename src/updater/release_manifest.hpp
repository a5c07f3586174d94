#pragma once

// The update manifest the update server publishes, and the manifest URL's placeholders.

#include "util/semver.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::updater {

// Largest manifest read; release notes are short texts.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 512 * 1024;

// This build's values for the manifest URL's placeholders and the manifest's platform key.
inline constexpr std::string_view TARGET = "linux";
inline constexpr std::string_view ARCH = "x86_64";
inline constexpr std::string_view PLATFORM_KEY = "linux-x86_64";
// The kind of the release archive: a gzip-compressed tar of the installed program folder.
inline constexpr std::string_view BUNDLE_TYPE = "tar.gz";

// A release offered to a share of the installations first (fleet.hpp decides which):
// "rollout": {"share": <number from 0 to 1>, "published": <text, optional>} at the manifest's top
// level. Without it the release is offered everywhere. `published` says since when this share
// holds; it is shown in the log, never compared with a clock.
struct Rollout {
  double share = 1;
  std::optional<std::string> published;
};

struct ReleaseManifest {
  SemVer version;
  std::string version_text;  // as the manifest writes it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the signed package
  std::string signature;  // base64 of the package's minisign signature file
  std::optional<Rollout> rollout;  // none: offered to every installation
};

// Reads the manifest for `platform_key`: its entry under "platforms" when there is one, else the
// top-level "url" and "signature". A "rollout" that is not as Rollout says makes the whole manifest
// invalid: a publisher who meant to hold a release back never has it offered everywhere by a typo.
[[nodiscard]] std::expected<ReleaseManifest, std::string> parse_release_manifest(
    std::string_view text, std::string_view platform_key = PLATFORM_KEY);

struct PlaceholderValues {
  std::string current_version;
  std::string target{TARGET};
  std::string arch{ARCH};
  std::string bundle_type{BUNDLE_TYPE};
};

// Replaces "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}" in a serialised
// URL, also in the percent-encoded form a URL parser gives braces in a path ("%7B%7Btarget%7D%7D").
[[nodiscard]] std::string substitute_placeholders(std::string_view url, const PlaceholderValues& values);

}  // namespace kelvara::updater
