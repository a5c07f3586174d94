#pragma once

// Installing a release package: a gzip-compressed tar of the installed program folder, unpacked
// beside that folder and swapped in with renames.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace kelvara::updater {

// Largest package downloaded (it is held in memory until it is verified).
inline constexpr std::size_t MAX_PACKAGE_BYTES = std::size_t{128} * 1024 * 1024;
// Largest total of the unpacked files, and most entries, of one package.
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = std::uint64_t{512} * 1024 * 1024;
inline constexpr std::size_t MAX_PACKAGE_ENTRIES = 20'000;
// Longest entry name and link target.
inline constexpr std::size_t MAX_ENTRY_PATH = 1024;

// The program inside the folder, and the file that marks a folder the program may replace itself
// in. A system package (installed into /usr by the package manager) has no such file.
inline constexpr std::string_view PROGRAM_PATH = "bin/kelvara-pos";
inline constexpr std::string_view SELF_UPDATE_MARKER = "share/kelvara-pos/self-update";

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

// The folder of the installed program, from the running program's path (<prefix>/bin/kelvara-pos).
[[nodiscard]] std::expected<std::filesystem::path, std::string> installed_prefix(
    const std::filesystem::path& program = "/proc/self/exe");

// Where updates are installed; the file-system side of the updater.
class Installer {
 public:
  virtual ~Installer() = default;
  // Whether a package can be installed at all; asked before anything is downloaded.
  [[nodiscard]] virtual std::expected<void, std::string> check() = 0;
  // Installs a verified package; yields the program to start.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> install(
      std::span<const std::uint8_t> package) = 0;
};

// Replaces the program folder `prefix`: the package is unpacked into a new folder beside it, which
// then trades places with `prefix` in one rename (renameat2 RENAME_EXCHANGE); the old folder stays
// beside it as ".<name>.previous" until remove_leftovers(), which the next start calls. A failure at
// any step before the exchange leaves `prefix` untouched.
class FolderInstaller final : public Installer {
 public:
  // `prefix` may carry the error of finding the installed folder; installing then fails with it.
  explicit FolderInstaller(std::expected<std::filesystem::path, std::string> prefix, UnpackLimits limits = {});

  [[nodiscard]] std::expected<void, std::string> check() override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> install(std::span<const std::uint8_t> package) override;

  // Deletes the previous folder kept by the last update and unfinished unpack folders.
  void remove_leftovers();

  [[nodiscard]] std::filesystem::path previous_folder() const;
  [[nodiscard]] std::string unpack_folder_prefix() const;  // ".<name>.update-"

 private:
  std::expected<std::filesystem::path, std::string> prefix_;
  UnpackLimits limits_;
  std::mutex mutex_;  // one installation or clean-up at a time
};

}  // namespace kelvara::updater
