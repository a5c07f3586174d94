#pragma once

// Installing a release package: unpacked beside the installed program folder, then swapped in
// with one atomic exchange of the two folders.

#include "updater/unpack.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace kelvara::updater {

// The program inside the folder, and the file that marks a folder the program may replace itself
// in. A system package (installed into /usr by the package manager) has no such file.
inline constexpr std::string_view PROGRAM_PATH = "bin/kelvara-pos";
inline constexpr std::string_view SELF_UPDATE_MARKER = "share/kelvara-pos/self-update";
// How an installation failure caused by the package itself (not by this computer) begins.
inline constexpr std::string_view INVALID_PACKAGE_PREFIX = "invalid update package: ";

// "<parent>/.<name><suffix>" for the program folder "<parent>/<name>": where the installation keeps
// what belongs beside it.
[[nodiscard]] std::filesystem::path sibling_folder(const std::filesystem::path& prefix, std::string_view suffix);

// Puts `incoming` at `prefix`'s name and the folder that was there at `aside`. Atomic where the
// file system can exchange two names (renameat2 RENAME_EXCHANGE); elsewhere two renames, the old
// folder put back on failure. `aside` may be `incoming` itself: the two folders trade places.
[[nodiscard]] std::expected<void, std::string> exchange_folders(const std::filesystem::path& incoming,
                                                                const std::filesystem::path& prefix,
                                                                const std::filesystem::path& aside);

// The folder of the installed program, from the running program's path (<prefix>/bin/kelvara-pos).
[[nodiscard]] std::expected<std::filesystem::path, std::string> installed_prefix(
    const std::filesystem::path& program = "/proc/self/exe");

// Replaces the program folder `prefix`: the package is unpacked into a new folder beside it, which
// then trades places with `prefix` in one rename (renameat2 RENAME_EXCHANGE); the old folder stays
// beside it as ".<name>.previous" until remove_leftovers(), which the next start calls. A failure at
// any step before the exchange leaves `prefix` untouched.
class FolderInstaller {
 public:
  // `prefix` may carry the error of finding the installed folder; installing then fails with it.
  explicit FolderInstaller(std::expected<std::filesystem::path, std::string> prefix, UnpackLimits limits = {});

  // Whether a package can be installed at all; asked before anything is downloaded.
  [[nodiscard]] std::expected<void, std::string> check();
  // Installs a verified package; yields the program to start.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> install(std::span<const std::uint8_t> package);

  // Deletes unfinished unpack folders, and the previous folder kept by the last update unless
  // `keep_previous` (the new version is still on probation).
  void remove_leftovers(bool keep_previous = false);

  [[nodiscard]] std::filesystem::path previous_folder() const;
  [[nodiscard]] std::string unpack_folder_prefix() const;  // ".<name>.update-"

 private:
  std::expected<std::filesystem::path, std::string> prefix_;
  UnpackLimits limits_;
  std::mutex mutex_;  // one installation or clean-up at a time
};

}  // namespace kelvara::updater
