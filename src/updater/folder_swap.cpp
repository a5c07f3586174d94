/*
 * Finds the installed program folder from the running executable, checks that the program may
 * replace it, and installs a package by unpacking it into a hidden folder beside it and exchanging
 * the two. install holds the mutex, runs check, unpacks, requires the program file, syncs, clears
 * the old previous folder and calls exchange_folders. remove_leftovers, run at a later start,
 * deletes the previous folder and any unpack folder an interrupted install left behind. Every
 * folder made or removed here is a dot-named sibling of the prefix, named by sibling_folder or
 * unpack_folder_prefix.
 */
#include "updater/folder_swap.hpp"

#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace kelvara::updater {

namespace fs = std::filesystem;

namespace {

std::string not_updatable(const fs::path& prefix, std::string_view why) {
  return "cannot update " + prefix.string() + ": " + std::string(why) +
         "; install the new version with the system's package manager";
}

}  // namespace

fs::path sibling_folder(const fs::path& prefix, std::string_view suffix) {
  // Example: the prefix /opt/kelvara with suffix ".previous" gives /opt/.kelvara.previous.
  return prefix.parent_path() / ("." + prefix.filename().string() + std::string(suffix));
}

std::expected<void, std::string> exchange_folders(const fs::path& unpacked, const fs::path& prefix,
                                                  const fs::path& previous) {
  // On success the prefix name holds the new folder and the unpacked name holds the old one, with
  // no moment when the prefix is missing.
  if (::renameat2(AT_FDCWD, unpacked.c_str(), AT_FDCWD, prefix.c_str(), RENAME_EXCHANGE) == 0) {
    // The old folder is now at the unpack folder's name; kept as the previous installation until
    // the new program has started. Should the rename fail, the next start removes it all the same.
    if (unpacked != previous) (void)::rename(unpacked.c_str(), previous.c_str());
    return {};
  }
  // Only errors meaning the kernel or file system lacks RENAME_EXCHANGE fall back to two renames;
  // any other failure returns with both folders where they were.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return std::unexpected("cannot put the new version in place: " + errno_text(errno));
  }
  // Between these two renames the prefix does not exist; if the second fails, the old folder is
  // renamed back, and the result of that rename is not checked.
  if (::rename(prefix.c_str(), previous.c_str()) != 0) {
    return std::unexpected("cannot move " + prefix.string() + " aside: " + errno_text(errno));
  }
  if (::rename(unpacked.c_str(), prefix.c_str()) != 0) {
    const int error = errno;
    (void)::rename(previous.c_str(), prefix.c_str());
    return std::unexpected("cannot put the new version in place: " + errno_text(error));
  }
  return {};
}

std::expected<fs::path, std::string> installed_prefix(const fs::path& program) {
  std::error_code ec;
  // canonical resolves symbolic links, so a program started through a link leads to the real
  // installed folder.
  const fs::path resolved = fs::canonical(program, ec);
  if (ec) return std::unexpected("cannot find the running program: " + ec.message());
  const fs::path bin = resolved.parent_path();
  // The folder is replaced as a whole: never the file system's root.
  if (resolved.filename() != fs::path(PROGRAM_PATH).filename() || bin.filename() != "bin" ||
      bin.parent_path() == bin.root_path()) {
    return std::unexpected("the running program " + resolved.string() + " is not in an installed program folder");
  }
  return bin.parent_path();
}

FolderInstaller::FolderInstaller(std::expected<fs::path, std::string> prefix, UnpackLimits limits)
    : prefix_(std::move(prefix)), limits_(limits) {}

fs::path FolderInstaller::previous_folder() const {
  if (!prefix_) return {};
  return sibling_folder(*prefix_, ".previous");
}

std::string FolderInstaller::unpack_folder_prefix() const {
  if (!prefix_) return {};
  return "." + prefix_->filename().string() + ".update-";
}

std::expected<void, std::string> FolderInstaller::check() {
  if (!prefix_) return std::unexpected(prefix_.error());
  const fs::path& prefix = *prefix_;
  // Both the folder and its parent must be writable: the folder's contents are replaced and the
  // exchange renames entries in the parent.
  for (const fs::path& folder : {prefix, prefix.parent_path()}) {
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0) {
      return std::unexpected(not_updatable(prefix, "the folder is not writable (a system-wide installation)"));
    }
  }
  struct stat marker {};
  // The marker must exist as a regular file; a folder or a missing marker refuses the update.
  if (::stat((prefix / SELF_UPDATE_MARKER).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) {
    return std::unexpected(not_updatable(prefix, "it was installed by a system package"));
  }
  return {};
}

std::expected<fs::path, std::string> FolderInstaller::install(std::span<const std::uint8_t> package) {
  // The lock covers the whole installation, check included, so it cannot run beside
  // remove_leftovers deleting the same sibling folders.
  std::lock_guard lock(mutex_);
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  const fs::path& prefix = *prefix_;
  const fs::path parent = prefix.parent_path();

  // mkdtemp replaces the six X's; the name starts with unpack_folder_prefix so that
  // remove_leftovers finds the folder if the process dies midway.
  std::string pattern = (parent / (unpack_folder_prefix() + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return std::unexpected("cannot create a folder beside " + prefix.string() + ": " + errno_text(errno));
  const fs::path unpacked = pattern;
  ::chmod(unpacked.c_str(), 0755);
  // Until the exchange, the new folder is removed on every way out.
  struct RemoveUnlessKept {
    // A reference to `unpacked`, which is declared before the guard and so outlives it.
    const fs::path& path;
    bool keep = false;
    ~RemoveUnlessKept() {
      std::error_code ignored;
      if (!keep) fs::remove_all(path, ignored);
    }
  } guard{unpacked};

  if (auto ok = unpack_package(package, unpacked, limits_); !ok) return std::unexpected(std::string(INVALID_PACKAGE_PREFIX) + ok.error());
  struct stat program {};
  // lstat refuses a symbolic link at the program's path; the file must be regular and executable
  // by its owner.
  if (::lstat((unpacked / PROGRAM_PATH).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
      (program.st_mode & S_IXUSR) == 0) {
    return std::unexpected(std::string(INVALID_PACKAGE_PREFIX) + "no program `" + std::string(PROGRAM_PATH) + "`");
  }

  // The new files reach the disk before they take the old ones' place.
  {
    UniqueFd fd(::open(unpacked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // syncfs flushes the whole file system that holds the unpacked folder, so the new files are on
    // disk before the rename makes them live.
    if (!fd || ::syncfs(fd.get()) != 0) return std::unexpected("cannot write the update: " + errno_text(errno));
  }
  const fs::path previous = previous_folder();
  std::error_code ec;
  // The previous folder is emptied first because renaming onto a non-empty folder fails; a missing
  // folder is not an error for remove_all.
  fs::remove_all(previous, ec);
  if (ec) return std::unexpected("cannot remove " + previous.string() + ": " + ec.message());

  if (auto swapped = exchange_folders(unpacked, prefix, previous); !swapped) return std::unexpected(swapped.error());
  // After the exchange the unpacked name holds the old folder, or nothing if it moved to the
  // previous name, so the guard must not delete it.
  guard.keep = true;
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the parent makes the renames durable; its failure is ignored because the new folder is
  // already in place.
  if (parent_fd) (void)::fsync(parent_fd.get());
  return prefix / PROGRAM_PATH;
}

void FolderInstaller::remove_leftovers(bool keep_previous) {
  std::lock_guard lock(mutex_);
  if (!prefix_) return;
  std::error_code ec;
  // While on probation the previous folder stays, so the old version can still be restored from
  // it.
  if (!keep_previous) fs::remove_all(previous_folder(), ec);
  const std::string unfinished = unpack_folder_prefix();
  // An error in listing the parent ends the scan quietly; clean-up never fails.
  for (auto it = fs::directory_iterator(prefix_->parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(unfinished)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace kelvara::updater
