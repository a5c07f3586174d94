// Installing a version beside the installed one, on the real file system: the folder, the pointer
// the launcher reads, the probation, and what a start clears.
#include "updater/installation.hpp"

#include "updater_test_support.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace kelvara::updater {
namespace {

using namespace testing;
using Kind = Entry::Kind;

// The prefix is the folder that holds both versions/<v>/bin/kelvara-pos and the launcher
// bin/kelvara-pos. Results are canonical paths, so a symlinked route resolves to the real folder.
TEST(InstalledPrefix, FromTheRunningProgramsPath) {
  TempDir root;
  write_text(root.path() / "opt/kelvara-pos/bin/kelvara-pos", "launcher", fs::perms(0755));
  write_text(root.path() / "opt/kelvara-pos/versions/0.3.1/bin/kelvara-pos", "x", fs::perms(0755));
  write_text(root.path() / "loose/versions/0.3.1/bin/kelvara-pos", "x", fs::perms(0755));  // no launcher
  write_text(root.path() / "old/kelvara-pos/bin/kelvara-pos", "x", fs::perms(0755));  // a folder of its own
  // link points at opt/kelvara-pos, so a program reached through it must give the same canonical
  // prefix.
  fs::create_directory_symlink(root.path() / "opt/kelvara-pos", root.path() / "link");
  const auto canonical_root = fs::canonical(root.path());
  EXPECT_EQ(installed_prefix(root.path() / "opt/kelvara-pos/versions/0.3.1/bin/kelvara-pos").value(),
            canonical_root / "opt/kelvara-pos");
  EXPECT_EQ(installed_prefix(root.path() / "link/versions/0.3.1/bin/kelvara-pos").value(), canonical_root / "opt/kelvara-pos");
  // These are rejected: a version folder with no launcher beside it, a program in a plain bin
  // folder, and the launcher itself, which is not under versions.
  for (const char* other : {"loose/versions/0.3.1/bin/kelvara-pos", "old/kelvara-pos/bin/kelvara-pos",
                            "opt/kelvara-pos/bin/kelvara-pos"}) {
    EXPECT_EQ(installed_prefix(root.path() / other).error(),
              "the running program " + (canonical_root / other).string() +
                  " is not in <folder>/versions/<version>/bin beside a launcher <folder>/bin/kelvara-pos");
  }
  // A path that does not exist fails before its layout is looked at.
  EXPECT_TRUE(installed_prefix(root.path() / "missing").error().starts_with("cannot find the running program: "));
  // This test program is not an installed one.
  EXPECT_FALSE(installed_prefix());
}

TEST(ProbationState, TheLaunchersLine) {
  // The line holds the version, the count of starts and the previous version, separated by single
  // spaces and ended by a newline.
  EXPECT_EQ((ProbationState{"0.3.2", 1, "0.3.1"}.text()), "0.3.2 1 0.3.1\n");
  // A version may carry pre-release and build parts such as -rc.1+b7.
  const auto parsed = ProbationState::parse("0.3.2-rc.1+b7 2 0.3.1");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version, "0.3.2-rc.1+b7");
  EXPECT_EQ(parsed->starts, 2);
  EXPECT_EQ(parsed->previous, "0.3.1");
  // Rejected lines include: missing fields, a count that is not a number or is negative, a count
  // too large, a version that is a path, a double space, and a fourth field.
  for (const char* damaged : {"", "0.3.2", "0.3.2 1", "0.3.2 x 0.3.1", "0.3.2 -1 0.3.1", "0.3.2 1 ../x", "0.3.2  1 0.3.1",
                              "0.3.2 1 0.3.1 more", ".. 1 0.3.1", "0.3.2 99999999999 0.3.1"}) {
    EXPECT_FALSE(ProbationState::parse(damaged)) << damaged;
  }
}

class Install : public ::testing::Test {
 protected:
  // Each test starts from an installed 0.3.1: the launcher, the file entries of that version's
  // folder written with their modes (folder entries are skipped), and current naming 0.3.1.
  Install() {
    write_text(root_ / "bin/kelvara-pos", "launcher", fs::perms(0755));
    for (const auto& e : program_folder("0.3.1")) {
      if (e.kind == Kind::File) write_text(root_ / "versions/0.3.1" / e.name, e.content, fs::perms(e.mode));
    }
    write_text(root_ / "current", "0.3.1\n");
  }
  [[nodiscard]] std::string text_in(std::string_view name) const { return read_file(root_ / name).value_or("<none>"); }
  [[nodiscard]] std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder)) found.push_back(e.path().filename().string());
    // Sorted because directory iteration order is unspecified.
    std::sort(found.begin(), found.end());
    return found;
  }
  [[nodiscard]] std::vector<std::string> versions() const { return names(root_ / "versions"); }

  TempDir dir_;
  const fs::path root_ = dir_.path() / "kelvara-pos";
};

TEST_F(Install, AddsTheVersionBesideTheOldOneAndPointsTheLauncherToIt) {
  // check must pass before install; install then writes 0.3.2 beside 0.3.1 without touching it.
  FolderInstaller installer(root_);
  ASSERT_TRUE(installer.check());
  const auto program = installer.install(make_package(program_folder("0.3.2")), "0.3.2");
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(*program, root_ / "bin/kelvara-pos");  // the launcher starts what comes next
  EXPECT_EQ(text_in("bin/kelvara-pos"), "launcher");  // never replaced
  EXPECT_EQ(text_in("current"), "0.3.2\n");
  // The probation starts with 0 counted starts and names 0.3.1 as the version to go back to.
  EXPECT_EQ(text_in("probation"), "0.3.2 0 0.3.1\n");
  EXPECT_EQ(text_in("versions/0.3.2/bin/kelvara-pos"), "#!/bin/sh\necho 0.3.2\n");
  EXPECT_EQ(versions(), (std::vector<std::string>{"0.3.1", "0.3.2"}));

  // A start on probation keeps the previous version; an unpack folder left by an interrupted update goes.
  fs::create_directories(root_ / "versions/.update-abc123/bin");
  // While the probation file exists, the previous version it names is kept, and only the unpack
  // folder is removed.
  installer.remove_leftovers();
  EXPECT_EQ(versions(), (std::vector<std::string>{"0.3.1", "0.3.2"}));
  // Once the probation is over, the previous version goes at the next start.
  fs::remove(root_ / "probation");
  installer.remove_leftovers();
  // With no probation file, 0.3.1 is removed and only the current version remains.
  EXPECT_EQ(versions(), (std::vector<std::string>{"0.3.2"}));

  // A folder of the offered version that a killed installation left is replaced whole.
  write_text(root_ / "versions/0.3.3/stale", "x");
  // The stale file does not survive: the folder holds only what the package brought.
  ASSERT_TRUE(installer.install(make_package(program_folder("0.3.3")), "0.3.3"));
  EXPECT_EQ(names(root_ / "versions/0.3.3"), (std::vector<std::string>{"bin", "share"}));
  // The previous version is now 0.3.2, the version current named before it moved.
  EXPECT_EQ(text_in("probation"), "0.3.3 0 0.3.2\n");
  // Installing the version that current already names is refused, and so is a version string that
  // is a path.
  EXPECT_EQ(installer.install(make_package(program_folder("0.3.3")), "0.3.3").error(), "version 0.3.3 is the installed one");
  EXPECT_EQ(installer.install(make_package(program_folder("0.3.4")), "../0.3.4").error(), "cannot install version `../0.3.4`");
}

TEST_F(Install, AFailedInstallationLeavesTheInstallationAsItWas) {
  // The whole tree is snapshotted once and compared after every case. Any partial unpacking or
  // moved pointer would show as a difference.
  const auto before = snapshot(root_);
  FolderInstaller installer(root_);
  // The cases are an entry escaping the folder, a package without the program, a program that is
  // not executable, a folder where the program belongs, and bytes that are no archive. The last
  // text comes from the archive reader.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {make_package({file("bin/kelvara-pos", "x", 0755), file("../evil", "x")}),
       "invalid update package: entry `../evil` leaves the program folder"},
      {make_package({file("share/readme", "no program")}), "invalid update package: no program `bin/kelvara-pos`"},
      {make_package({file("bin/kelvara-pos", "not executable", 0644)}), "invalid update package: no program `bin/kelvara-pos`"},
      {make_package({folder("bin/kelvara-pos")}), "invalid update package: no program `bin/kelvara-pos`"},
      {bytes_of("garbage"), "invalid update package: Unrecognized archive format"},
  };
  for (const auto& [package, expected] : cases) {
    const auto installed = installer.install(package, "0.3.2");
    EXPECT_EQ(installed ? "ok" : installed.error(), expected);
    EXPECT_EQ(snapshot(root_), before);
  }
}

// Without a current version that is there, a start removes nothing.
TEST_F(Install, NothingIsRemovedWithoutACurrentVersion) {
  // Adds an older version that a cleanup with a valid current would remove.
  write_text(root_ / "versions/0.3.0/bin/kelvara-pos", "x", fs::perms(0755));
  FolderInstaller installer(root_);
  // An empty pointer, a version with no folder and a path all count as no current version, so both
  // version folders stay.
  for (const std::string pointer : {"", "0.3.9\n", "../versions\n"}) {
    write_text(root_ / "current", pointer);
    installer.remove_leftovers();
    EXPECT_EQ(versions(), (std::vector<std::string>{"0.3.0", "0.3.1"})) << pointer;
  }
}

TEST_F(Install, RefusesSystemPackagesAndFoldersItCannotWrite) {
  // Without the self-update mark: a folder of the package manager.
  fs::remove(root_ / "versions/0.3.1" / SELF_UPDATE_MARKER);
  FolderInstaller system_package(root_);
  const std::string refused = "cannot update " + root_.string() +
                              ": it was installed by a system package; install the new version with the system's "
                              "package manager";
  // check and install give the same refusal, and install leaves current as it was.
  EXPECT_EQ(system_package.check().error(), refused);
  EXPECT_EQ(system_package.install(make_package(program_folder("0.3.2")), "0.3.2").error(), refused);
  EXPECT_EQ(text_in("current"), "0.3.1\n");

  // The constructor also accepts the error from finding the prefix, and check passes that error on
  // unchanged.
  FolderInstaller not_found(std::unexpected(std::string("the running program /x is not in an installation")));
  EXPECT_EQ(not_found.check().error(), "the running program /x is not in an installation");

  // A folder the user may not write: checked as an unprivileged user (root may write anywhere).
  write_text(root_ / "versions/0.3.1" / SELF_UPDATE_MARKER, "mark");
  // All three folders get 0755, so another user can reach root_ but cannot write in it.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(root_, fs::perms(0755));
  fs::permissions(root_ / "versions", fs::perms(0755));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Under root, the child switches every user id before checking. If the switch fails it exits
    // 2, which the status assertion below catches.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    FolderInstaller installer(root_);
    const auto checked = installer.check();
    const std::string text = checked ? "ok" : checked.error();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  // Reads until the child exits and its write end closes. The parent's copy of the write end was
  // closed first, so end of file can arrive.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Status 0 means the child got as far as writing its answer.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "cannot update " + root_.string() +
                      ": the folder is not writable (a system-wide installation); install the new version with the "
                      "system's package manager");
}

}  // namespace
}  // namespace kelvara::updater
