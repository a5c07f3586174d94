#pragma once

// Unpacking a release package (a gzip-compressed tar of the installed program folder) into an
// empty folder. The package is hostile until proven otherwise: every entry is placed by
// descriptor, never through a link, and nothing can land outside the folder.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace kelvara::updater {

// Largest package downloaded (it is held in memory until it is verified).
inline constexpr std::size_t MAX_PACKAGE_BYTES = std::size_t{128} * 1024 * 1024;
// Largest total of the unpacked files, and most entries, of one package.
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = std::uint64_t{512} * 1024 * 1024;
inline constexpr std::size_t MAX_PACKAGE_ENTRIES = 20'000;
// Longest entry name and link target.
inline constexpr std::size_t MAX_ENTRY_PATH = 1024;

struct UnpackLimits {
  std::uint64_t unpacked_bytes = MAX_UNPACKED_BYTES;
  std::size_t entries = MAX_PACKAGE_ENTRIES;
};

// Unpacks `package` into `folder`, an empty folder. Refuses absolute names, "..", links whose
// target lies outside `folder` (or is missing), hard links to names outside it, devices, pipes and
// sockets, and never follows a link while writing. On error `folder` may hold part of the package.
[[nodiscard]] std::expected<void, std::string> unpack_package(std::span<const std::uint8_t> package,
                                                              const std::filesystem::path& folder,
                                                              const UnpackLimits& limits = {});

}  // namespace kelvara::updater
