// Swapping the program folder for an unpacked package, on the real file system.
#include "updater/folder_swap.hpp"

#include "updater_test_support.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace kelvara::updater {
namespace {

using namespace testing;
using Kind = Entry::Kind;

TEST(InstalledPrefix, FromTheRunningProgramsPath) {
  TempDir root;
  write_text(root.path() / "opt/kelvara-pos/bin/kelvara-pos", "x", fs::perms(0755));
  write_text(root.path() / "build/src/app/kelvara-pos", "x", fs::perms(0755));
  fs::create_directory_symlink(root.path() / "opt/kelvara-pos", root.path() / "current");
  // Expected paths use the canonical root because installed_prefix resolves symlinks, including
  // any in the temporary folder's own path.
  const auto canonical_root = fs::canonical(root.path());
  EXPECT_EQ(installed_prefix(root.path() / "opt/kelvara-pos/bin/kelvara-pos").value(), canonical_root / "opt/kelvara-pos");
  // Going through the "current" symlink still yields the real folder behind it.
  EXPECT_EQ(installed_prefix(root.path() / "current/bin/kelvara-pos").value(), canonical_root / "opt/kelvara-pos");
  // A program outside a bin folder of an install is refused, and the message names its canonical
  // path.
  EXPECT_EQ(installed_prefix(root.path() / "build/src/app/kelvara-pos").error(),
            "the running program " + (canonical_root / "build/src/app/kelvara-pos").string() +
                " is not in an installed program folder");
  EXPECT_TRUE(installed_prefix(root.path() / "missing").error().starts_with("cannot find the running program: "));
  // This test program is not an installed one.
  EXPECT_FALSE(installed_prefix());
}

// Starts each test with an installed 0.3.1 folder plus share/old-only, a file no package contains,
// so a test can tell whether the new folder holds the package's files alone.
class Install : public ::testing::Test {
 protected:
  Install() {
    for (const auto& e : program_folder("0.3.1")) {
      if (e.kind == Kind::File) write_text(prefix_ / e.name, e.content, fs::perms(e.mode));
    }
    write_text(prefix_ / "share/old-only", "old");
  }
  // Drops the first 15 characters of the program file, leaving its version and newline such as
  // "0.3.2\n".
  [[nodiscard]] std::string installed_version() const {
    return read_file(prefix_ / "bin/kelvara-pos").value_or("<none>").substr(15);
  }
  // Sorted, so the comparisons do not depend on the order the directory is listed in.
  [[nodiscard]] std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir root_;
  const fs::path prefix_ = root_.path() / "kelvara-pos";
};

TEST_F(Install, SwapsTheFolderAndKeepsThePreviousUntilTheNextStart) {
  FolderInstaller installer(prefix_);
  ASSERT_TRUE(installer.check());
  const auto program = installer.install(make_package(program_folder("0.3.2")));
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(*program, prefix_ / "bin/kelvara-pos");
  EXPECT_EQ(installed_version(), "0.3.2\n");
  EXPECT_FALSE(fs::exists(prefix_ / "share/old-only"));  // the new folder is the package, nothing else
  // The old folder is kept beside the new one under a hidden name rather than deleted.
  EXPECT_EQ(beside(), (std::vector<std::string>{".kelvara-pos.previous", "kelvara-pos"}));
  EXPECT_EQ(read_file(root_.path() / ".kelvara-pos.previous/share/old-only").value_or(""), "old");

  // The next start: an unpack folder left by an interrupted update goes as well.
  fs::create_directories(root_.path() / ".kelvara-pos.update-abc123/bin");
  // Clears both the kept previous folder and any unpack folder, leaving only the program folder.
  installer.remove_leftovers();
  EXPECT_EQ(beside(), (std::vector<std::string>{"kelvara-pos"}));

  // A second update replaces the previous folder kept from the first.
  ASSERT_TRUE(installer.install(make_package(program_folder("0.3.3"))));
  // After two installs the previous folder holds 0.3.3, so only the latest old version is kept.
  ASSERT_TRUE(installer.install(make_package(program_folder("0.3.4"))));
  EXPECT_EQ(installed_version(), "0.3.4\n");
  EXPECT_EQ(read_file(root_.path() / ".kelvara-pos.previous/bin/kelvara-pos").value_or("").substr(15), "0.3.3\n");
}

TEST_F(Install, AFailedInstallationLeavesTheOldFolderAsItWas) {
  const auto before = snapshot(prefix_);
  FolderInstaller installer(prefix_);
  // Cases: an entry leaving the folder, no program, a program without execute bits, a folder at
  // the program's path, and bytes that are no archive.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {make_package({file("bin/kelvara-pos", "x", 0755), file("../evil", "x")}),
       "invalid update package: entry `../evil` leaves the program folder"},
      {make_package({file("share/readme", "no program")}), "invalid update package: no program `bin/kelvara-pos`"},
      {make_package({file("bin/kelvara-pos", "not executable", 0644)}), "invalid update package: no program `bin/kelvara-pos`"},
      {make_package({folder("bin/kelvara-pos")}), "invalid update package: no program `bin/kelvara-pos`"},
      {bytes_of("garbage"), "invalid update package: Unrecognized archive format"},
  };
  for (const auto& [package, expected] : cases) {
    const auto installed = installer.install(package);
    EXPECT_EQ(installed ? "ok" : installed.error(), expected);
    // Each refusal leaves the folder's contents untouched and no unpack or previous folder beside
    // it.
    EXPECT_EQ(snapshot(prefix_), before);
    EXPECT_EQ(beside(), (std::vector<std::string>{"kelvara-pos"}));
  }
}

TEST_F(Install, RefusesSystemPackagesAndFoldersItCannotWrite) {
  // Without the self-update mark: a folder of the package manager.
  fs::remove(prefix_ / SELF_UPDATE_MARKER);
  FolderInstaller system_package(prefix_);
  const std::string refused = "cannot update " + prefix_.string() +
                              ": it was installed by a system package; install the new version with the system's "
                              "package manager";
  EXPECT_EQ(system_package.check().error(), refused);
  EXPECT_EQ(system_package.install(make_package(program_folder("0.3.2"))).error(), refused);
  EXPECT_EQ(installed_version(), "0.3.1\n");

  // A prefix error handed to the constructor comes back unchanged from check.
  FolderInstaller not_found(std::unexpected(std::string("the running program /x is not in an installed program folder")));
  EXPECT_EQ(not_found.check().error(), "the running program /x is not in an installed program folder");

  // A folder the user may not write: checked as an unprivileged user (root may write anywhere).
  write_text(prefix_ / SELF_UPDATE_MARKER, "mark");
  // Mode 0755 lets another user enter both folders but not write in them.
  fs::permissions(root_.path(), fs::perms(0755));
  fs::permissions(prefix_, fs::perms(0755));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The fork keeps the change of user to the child; it reports check's result through the pipe and
  // exits with 2 if it cannot drop root.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    FolderInstaller installer(prefix_);
    const auto checked = installer.check();
    const std::string text = checked ? "ok" : checked.error();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  // Reads until end of file, which comes when the exiting child closes the last write end, since
  // the parent closed its own copy first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A nonzero exit means the child never ran the check as another user, so the text compared below
  // would mean nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "cannot update " + prefix_.string() +
                      ": the folder is not writable (a system-wide installation); install the new version with the "
                      "system's package manager");
}

}  // namespace
}  // namespace kelvara::updater
