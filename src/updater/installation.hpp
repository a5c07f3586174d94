#pragma once

// An installation that updates itself: versions side by side, and a launcher that updates never
// replace (tools/launcher/launcher.c, which reads and writes the same files):
//
//   <root>/bin/kelvara-pos          the launcher: the desktop entry, the links and the shop start it
//   <root>/versions/<version>/      one program folder per version (bin/kelvara-pos inside)
//   <root>/current                  the version the launcher starts ("0.3.2\n")
//   <root>/probation                "<version> <starts> <previous>\n" while a new version has not run well
//   <root>/refused                  the version the launcher went back from
//   <root>/.lock                    held (flock) while these files are read and changed
//
// An update is unpacked into a new version folder; then the probation is written and the pointer
// switched, each file by one rename. A kill at any step leaves the pointer on a complete version.

#include "updater/unpack.hpp"
#include "util/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvara::updater {

// The program inside a version folder (and the launcher inside the installation folder), and the
// file that marks a version the program may update. A system package (installed into /usr by the
// package manager) has neither the launcher nor the mark.
inline constexpr std::string_view PROGRAM_PATH = "bin/kelvara-pos";
inline constexpr std::string_view SELF_UPDATE_MARKER = "share/kelvara-pos/self-update";
// How an installation failure caused by the package itself (not by this computer) begins.
inline constexpr std::string_view INVALID_PACKAGE_PREFIX = "invalid update package: ";
// Set by the launcher for the program it starts: the launcher's own path.
inline constexpr std::string_view LAUNCHER_VARIABLE = "KELVARA_POS_LAUNCHER";

// A version as a folder name: letters, digits, '.', '+', '-', not beginning with '.'.
[[nodiscard]] bool valid_version_name(std::string_view version);

// A version on probation: the starts the launcher counted that never ran well, and the version
// before it, the one to go back to.
struct ProbationState {
  std::string version;
  int starts = 0;
  std::string previous;

  [[nodiscard]] std::string text() const;  // the file's line
  [[nodiscard]] static std::optional<ProbationState> parse(std::string_view line);
};

// The files of an installation folder.
class Installation {
 public:
  explicit Installation(std::filesystem::path root) : root_(std::move(root)) {}
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path launcher() const { return root_ / PROGRAM_PATH; }
  [[nodiscard]] std::filesystem::path versions() const { return root_ / "versions"; }
  [[nodiscard]] std::filesystem::path version_folder(std::string_view version) const { return versions() / version; }
  [[nodiscard]] std::filesystem::path file(std::string_view name) const { return root_ / name; }

  // The version the pointer names, when it names one.
  [[nodiscard]] std::optional<std::string> current() const;
  // The probation, when the file holds a well-formed one.
  [[nodiscard]] std::optional<ProbationState> probation() const;
  // The first line of <root>/<name>, when it is a small regular file.
  [[nodiscard]] std::optional<std::string> read_line(std::string_view name) const;

  // Held while the installation's files are read and changed, by this process or the launcher.
  [[nodiscard]] std::expected<UniqueFd, std::string> lock() const;

 private:
  std::filesystem::path root_;
};

// The installation folder of the running program, from its path (<root>/versions/<version>/bin/kelvara-pos,
// with the launcher at <root>/bin/kelvara-pos).
[[nodiscard]] std::expected<std::filesystem::path, std::string> installed_prefix(
    const std::filesystem::path& program = "/proc/self/exe");

// Installs a verified package as a new version folder of the installation at `root`, then makes it
// the version the launcher starts, on probation. A failure at any step before the pointer switches
// leaves the installed version the one that starts.
class FolderInstaller {
 public:
  // `root` may carry the error of finding the installation; installing then fails with it.
  explicit FolderInstaller(std::expected<std::filesystem::path, std::string> root, UnpackLimits limits = {});

  // Whether a package can be installed at all; asked before anything is downloaded.
  [[nodiscard]] std::expected<void, std::string> check();
  // Installs a verified package of `version`; yields the launcher, to start in place of this program.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> install(std::span<const std::uint8_t> package,
                                                                          std::string_view version);

  // At a start: deletes unfinished unpack folders and every version folder but the current one and,
  // while the current one is on probation, the one before it.
  void remove_leftovers();

  [[nodiscard]] static constexpr std::string_view unpack_folder_prefix() { return ".update-"; }

 private:
  std::expected<std::filesystem::path, std::string> root_;
  UnpackLimits limits_;
  std::mutex mutex_;  // one installation or clean-up at a time
};

}  // namespace kelvara::updater
