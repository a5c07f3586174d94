#pragma once

// What a release's signature vouches for beyond the package's bytes: `scripts/release` writes the
// package's file name, its version, the product, the platform and the release channel into the
// signature's trusted comment, which the global signature covers. The update manifest is not
// signed, so only these say which release a package is: a genuine older package offered under a
// newer version is refused, and so is a genuine package of another product, platform or channel
// signed with the same key (whatever its file is called).

#include "updater/release_manifest.hpp"
#include "util/semver.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::updater {

// The fields of a trusted comment that name the release ("file:...", "version:...", "product:...",
// "platform:...", "channel:..."); the comment is tab-separated "name:value" fields, and fields
// without a colon ("hashed") are flags. Other names are ignored.
struct SignedFields {
  std::optional<std::string> file;
  std::optional<std::string> version;
  std::optional<std::string> product;
  std::optional<std::string> platform;
  std::optional<std::string> channel;
};
// A comment that names any of these fields twice is refused: it would say two things.
[[nodiscard]] std::expected<SignedFields, std::string> read_signed_fields(std::string_view trusted_comment);

// What a package must be signed for, besides its version and file.
struct ReleaseTarget {
  std::string product;   // the package name, "kelvara-pos-desktop"
  std::string platform;  // the manifest's platform key, "linux-x86_64"
  std::string channel;   // the build's release channel, "stable" unless built otherwise

  // The running program's.
  [[nodiscard]] static ReleaseTarget this_build();
};

// The last segment of the package address's path, percent-decoded; empty when there is none.
[[nodiscard]] std::string package_file_name(std::string_view package_url);

// Checks, for a trusted comment whose signatures verified, that it names the offered version,
// that this version is newer than the running one, that it names the package's file, and that it
// names `target`'s product, platform and channel.
[[nodiscard]] std::expected<void, std::string> check_signed_release(std::string_view trusted_comment,
                                                                    const ReleaseManifest& offered,
                                                                    const SemVer& running,
                                                                    const ReleaseTarget& target);
// The same for this build's target.
[[nodiscard]] std::expected<void, std::string> check_signed_release(std::string_view trusted_comment,
                                                                    const ReleaseManifest& offered,
                                                                    const SemVer& running);

}  // namespace kelvara::updater
