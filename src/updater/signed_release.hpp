#pragma once

// What a release's signature vouches for beyond the package's bytes: `scripts/release` writes the
// package's file name and version into the signature's trusted comment, which the global signature
// covers. The update manifest is not signed, so only these say which release a package is: a
// genuine older package offered under a newer version is refused.

#include "updater/release_manifest.hpp"
#include "util/semver.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::updater {

// The fields of a trusted comment that name the release ("file:...", "version:..."); the comment
// is tab-separated "name:value" fields, and fields without a colon ("hashed") are flags.
struct SignedFields {
  std::optional<std::string> file;
  std::optional<std::string> version;
};
// A comment that names either field twice is refused: it would say two things.
[[nodiscard]] std::expected<SignedFields, std::string> read_signed_fields(std::string_view trusted_comment);

// The last segment of the package address's path, percent-decoded; empty when there is none.
[[nodiscard]] std::string package_file_name(std::string_view package_url);

// Checks, for a trusted comment whose signatures verified, that it names the offered version,
// that this version is newer than the running one, and that it names the package's file.
[[nodiscard]] std::expected<void, std::string> check_signed_release(std::string_view trusted_comment,
                                                                    const ReleaseManifest& offered,
                                                                    const SemVer& running);

}  // namespace kelvara::updater
