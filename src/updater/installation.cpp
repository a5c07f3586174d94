/*
 * Reads and changes an installation of side-by-side version folders under one root, along with its
 * current, probation and lock files. installed_prefix finds the root from the running program's
 * path, and FolderInstaller::check refuses roots it cannot or may not write.
 * FolderInstaller::install unpacks a package into a hidden folder in versions, renames it to its
 * version's name, then writes probation and current, each with write_file_atomic.
 * Installation::lock's flock is held around each read-then-change of those files, and
 * FolderInstaller's mutex_ keeps install and remove_leftovers from overlapping within this
 * process.
 */
#include "updater/installation.hpp"

#include "util/paths.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

namespace kelvara::updater {

namespace fs = std::filesystem;

namespace {

// Builds the message that the refusals of check() and install() share; for example, root
// /opt/kelvara with "it names no current version" gives "cannot update /opt/kelvara: it names no
// current version; install the new version with the system's package manager".
std::string not_updatable(const fs::path& root, std::string_view why) {
  return "cannot update " + root.string() + ": " + std::string(why) +
         "; install the new version with the system's package manager";
}

// Makes a rename inside `folder` durable by fsyncing the directory itself; a folder that cannot be
// opened, or a failing fsync, is passed over silently.
void sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

// The length limit and the ban on a leading '.' keep ".", "..", hidden names such as the
// ".update-" unpack folders, and overlong names away from version_folder(); the character set has
// no '/' or space, so a valid name is one path component and one field of the probation line.
bool valid_version_name(std::string_view version) {
  if (version.empty() || version.size() >= 64 || version.front() == '.') return false;
  return version.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-") ==
         std::string_view::npos;
}

// Writes the line that parse() reads back; for example, {"0.4.0", 2, "0.3.2"} becomes "0.4.0 2
// 0.3.2\n".
std::string ProbationState::text() const { return version + " " + std::to_string(starts) + " " + previous + "\n"; }

std::optional<ProbationState> ProbationState::parse(std::string_view line) {
  // Splits at the first two spaces: for "0.4.0 2 0.3.2", first is 5 and second is 7, giving
  // version "0.4.0", starts "2" and previous "0.3.2"; a line with fewer than two spaces is
  // refused.
  const auto first = line.find(' ');
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  ProbationState state{std::string(line.substr(0, first)), 0, std::string(line.substr(second + 1))};
  const std::string_view starts = line.substr(first + 1, second - first - 1);
  const auto [end, error] = std::from_chars(starts.data(), starts.data() + starts.size(), state.starts);
  // from_chars accepts a leading '-', so a negative count is refused here; so are characters after
  // the digits, and a previous field holding further spaces, which valid_version_name rejects.
  if (error != std::errc() || end != starts.data() + starts.size() || state.starts < 0 ||
      !valid_version_name(state.version) || !valid_version_name(state.previous)) {
    return std::nullopt;
  }
  return state;
}

std::optional<std::string> Installation::read_line(std::string_view name) const {
  const auto text = read_settings_file(file(name), 256);
  // An error from read_settings_file and an empty result both read as no line.
  if (!text || !*text) return std::nullopt;
  std::string line = **text;
  // Keeps the text up to the first '\n'; with none, find returns npos and the whole text is kept.
  line.resize(std::min(line.find('\n'), line.size()));
  return line;
}

std::optional<std::string> Installation::current() const {
  auto version = read_line("current");
  // A pointer whose text is not a valid version name counts as naming no version.
  if (!version || !valid_version_name(*version)) return std::nullopt;
  return version;
}

std::optional<ProbationState> Installation::probation() const {
  const auto line = read_line("probation");
  return line ? ProbationState::parse(*line) : std::nullopt;
}

std::expected<UniqueFd, std::string> Installation::lock() const {
  const fs::path path = file(".lock");
  // The lock file is created when it is missing; the lock lasts as long as the returned descriptor
  // stays open, since flock locks belong to the open file.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected("cannot open " + path.string() + ": " + errno_text(errno));
  // LOCK_EX waits until the launcher or another process lets go; a signal that interrupts the wait
  // (EINTR) retries instead of failing.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected("cannot lock " + path.string() + ": " + errno_text(errno));
  }
  return fd;
}

std::expected<fs::path, std::string> installed_prefix(const fs::path& program) {
  std::error_code ec;
  // canonical resolves every link, so the checks below see the path where the program really lies.
  const fs::path resolved = fs::canonical(program, ec);
  if (ec) return std::unexpected("cannot find the running program: " + ec.message());
  // For /opt/kelvara/versions/0.3.2/bin/kelvara-pos, version is /opt/kelvara/versions/0.3.2 and
  // root is /opt/kelvara.
  const fs::path version = resolved.parent_path().parent_path();
  const fs::path root = version.parent_path().parent_path();
  const auto refuse = [&] {
    return std::unexpected("the running program " + resolved.string() +
                           " is not in <folder>/versions/<version>/bin beside a launcher <folder>/bin/kelvara-pos");
  };
  // Each component is checked by name; a program directly under /versions would give root "/",
  // which is refused.
  if (resolved.filename() != fs::path(PROGRAM_PATH).filename() || resolved.parent_path().filename() != "bin" ||
      version.parent_path().filename() != "versions" || root == root.root_path()) {
    return refuse();
  }
  struct stat launcher {};
  // stat follows links, so the launcher may be a link to a regular file, but it must exist.
  if (::stat((root / PROGRAM_PATH).c_str(), &launcher) != 0 || !S_ISREG(launcher.st_mode)) return refuse();
  return root;
}

FolderInstaller::FolderInstaller(std::expected<fs::path, std::string> root, UnpackLimits limits)
    : root_(std::move(root)), limits_(limits) {}

std::expected<void, std::string> FolderInstaller::check() {
  if (!root_) return std::unexpected(root_.error());
  const Installation installation(*root_);
  // Both the root (for the current and probation files) and versions (for new folders) must be
  // writable by the effective user, which AT_EACCESS tests instead of the real one.
  for (const fs::path& folder : {installation.root(), installation.versions()}) {
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0) {
      return std::unexpected(not_updatable(*root_, "the folder is not writable (a system-wide installation)"));
    }
  }
  const auto current = installation.current();
  if (!current) return std::unexpected(not_updatable(*root_, "it names no current version"));
  struct stat marker {};
  // The marker is looked for in the current version's folder, so a version installed without it
  // stops any later self-update.
  if (::stat((installation.version_folder(*current) / SELF_UPDATE_MARKER).c_str(), &marker) != 0 ||
      !S_ISREG(marker.st_mode)) {
    return std::unexpected(not_updatable(*root_, "it was installed by a system package"));
  }
  return {};
}

std::expected<fs::path, std::string> FolderInstaller::install(std::span<const std::uint8_t> package,
                                                              std::string_view version) {
  // The mutex is held through the whole installation, and check() runs again under it, so its
  // refusals are tested at install time too.
  std::lock_guard lock(mutex_);
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  const Installation installation(*root_);
  // The version name is checked before it reaches version_folder() or rename().
  if (!valid_version_name(version)) return std::unexpected("cannot install version `" + std::string(version) + "`");

  // mkdtemp replaces the six X characters, giving for example <root>/versions/.update-a1B2c3;
  // because it sits in versions, the folder is on the same file system as its final name, so the
  // rename below moves it without copying.
  std::string pattern = (installation.versions() / (std::string(unpack_folder_prefix()) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    return std::unexpected("cannot create a folder in " + installation.versions().string() + ": " + errno_text(errno));
  }
  const fs::path unpacked = pattern;
  ::chmod(unpacked.c_str(), 0755);
  // Until it has its version's name, the new folder is removed on every way out.
  struct RemoveUnlessKept {
    // A reference to `unpacked`, which is declared earlier and so outlives the guard.
    const fs::path& path;
    bool keep = false;
    ~RemoveUnlessKept() {
      std::error_code ignored;
      // keep turns true only after the rename, when `path` no longer names anything; every return
      // before that removes the partial folder and whatever unpack_package left in it.
      if (!keep) fs::remove_all(path, ignored);
    }
  } guard{unpacked};

  if (auto ok = unpack_package(package, unpacked, limits_); !ok) {
    return std::unexpected(std::string(INVALID_PACKAGE_PREFIX) + ok.error());
  }
  struct stat program {};
  // lstat refuses a link in the program's place; the file must be regular and executable by its
  // owner.
  if (::lstat((unpacked / PROGRAM_PATH).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
      (program.st_mode & S_IXUSR) == 0) {
    return std::unexpected(std::string(INVALID_PACKAGE_PREFIX) + "no program `" + std::string(PROGRAM_PATH) + "`");
  }
  // The new files reach the disk before the pointer names them.
  {
    UniqueFd fd(::open(unpacked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // syncfs writes out the whole file system the folder is on, covering every unpacked file in
    // one call instead of one fsync per file.
    if (!fd || ::syncfs(fd.get()) != 0) return std::unexpected("cannot write the update: " + errno_text(errno));
  }

  // The file lock is taken only after the unpack and sync, so the launcher waits only for the
  // renames and writes below; current is read again under the lock.
  auto held = installation.lock();
  if (!held) return std::unexpected(held.error());
  const auto current = installation.current();
  if (!current) return std::unexpected(not_updatable(*root_, "it names no current version"));
  // Reinstalling the running version is refused, since removing its folder below would delete the
  // current version.
  if (*current == version) return std::unexpected("version " + std::string(version) + " is the installed one");
  // A folder of this version is what a killed installation or a refused start left: replaced.
  const fs::path folder = installation.version_folder(version);
  std::error_code ec;
  // remove_all reports no error when the folder does not exist, so only a folder that cannot be
  // removed stops the installation.
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected("cannot remove " + folder.string() + ": " + ec.message());
  if (::rename(unpacked.c_str(), folder.c_str()) != 0) {
    return std::unexpected("cannot put the new version in place: " + errno_text(errno));
  }
  guard.keep = true;
  // Makes the rename durable before the probation and pointer files name the new version.
  sync_folder(installation.versions());
  // The probation first, then the pointer: killed between the two, the launcher finds a probation
  // of a version that is not current, and drops it.
  const ProbationState probation{std::string(version), 0, *current};
  if (auto ok = write_file_atomic(installation.file("probation"), probation.text()); !ok) {
    return std::unexpected("cannot write " + installation.file("probation").string() + ": " + ok.error());
  }
  if (auto ok = write_file_atomic(installation.file("current"), std::string(version) + "\n"); !ok) {
    (void)remove_file(installation.file("probation"));
    return std::unexpected("cannot write " + installation.file("current").string() + ": " + ok.error());
  }
  // Yields <root>/bin/kelvara-pos, not the new version's own program.
  return installation.launcher();
}

void FolderInstaller::remove_leftovers() {
  std::lock_guard lock(mutex_);
  // Nothing is done when the root was not found or the lock cannot be taken; clean-up never
  // reports an error.
  if (!root_) return;
  const Installation installation(*root_);
  const auto held = installation.lock();
  if (!held) return;
  const auto current = installation.current();
  std::error_code ec;
  // Without a current version that is there, nothing is known to be unused.
  if (!current || !fs::is_directory(installation.version_folder(*current), ec)) return;
  // With probation "0.4.0 1 0.3.2" and current 0.4.0, both 0.4.0 and 0.3.2 stay; without that
  // probation, only 0.4.0 is kept.
  std::set<std::string> keep = {*current};
  if (const auto probation = installation.probation(); probation && probation->version == *current) {
    keep.insert(probation->previous);
  }
  // Every other entry of versions is removed, leftover .update- folders included; an iteration
  // error ends the loop and leaves the rest for the next start, and failed removals are ignored.
  for (auto it = fs::directory_iterator(installation.versions(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (keep.contains(it->path().filename().string())) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace kelvara::updater
