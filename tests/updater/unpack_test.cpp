// Unpacking release packages on the real file system: hostile entries, limits, damaged archives.
#include "updater/unpack.hpp"

#include "updater_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kelvara::updater {
namespace {

using namespace testing;
using Kind = Entry::Kind;

// One table row: a name for failure messages, the archive entries to pack, and the expected
// result.
struct UnpackCase {
  std::string name;
  std::vector<Entry> entries;
  // unpack_package's error text, compared whole.
  std::string expected;  // "ok" or the error
};

// Every case unpacks into root/new. Afterwards nothing may exist under root except inside "new",
// whether the case was accepted or refused.
TEST(Unpack, KeepsEverythingInsideTheFolder) {
  // The first row shows what is allowed: relative symlinks, a link to a folder, and a hard link to
  // an earlier file. The other rows show that any ".." in a name is refused even if it would stay
  // inside, and that link targets are followed through earlier links ("b" -> "d/a/.." with d/a ->
  // ".." reaches above). A link must point at something in the package, nothing may be written
  // through a link or under a file, and a name may appear only once, even as a file over a link.
  const UnpackCase cases[] = {
      {"program folder",
       {folder("bin"), file("bin/kelvara-pos", "#!/bin/sh\n", 0755), file("share/doc/readme", "hi"),
        symlink("share/doc/latest", "readme"), symlink("bin/doc", "../share/doc"), hardlink("share/copy", "share/doc/readme")},
       "ok"},
      {"dot prefixes", {folder("./"), file("./bin/kelvara-pos", "x"), file("bin//./x", "y")}, "ok"},
      {"absolute name", {file("/tmp/kelvara-evil", "x")}, "entry `/tmp/kelvara-evil` has an absolute name"},
      {"parent", {file("../evil", "x")}, "entry `../evil` leaves the program folder"},
      {"parent inside", {file("bin/../../evil", "x")}, "entry `bin/../../evil` leaves the program folder"},
      {"harmless parent is refused too", {file("bin/../x", "x")}, "entry `bin/../x` leaves the program folder"},
      {"absolute link", {symlink("lib", "/etc")}, "link `lib` leaves the program folder"},
      {"link upwards", {folder("bin"), symlink("bin/up", "../../x")}, "link `bin/up` leaves the program folder"},
      {"empty link", {symlink("nothing", "")}, "link `nothing` leaves the program folder"},
      {"link chain out", {folder("d"), symlink("d/a", ".."), symlink("b", "d/a/.."), file("z", "z")},
       "link `b` leaves the program folder"},
      {"link to nothing", {symlink("gone", "missing")}, "link `gone` points to nothing in the package"},
      {"write through a link", {folder("bin"), symlink("s", "bin"), file("s/evil", "x")}, "entry `s/evil` goes through a link or a file"},
      {"write through a file", {file("f", "x"), file("f/g", "y")}, "entry `f/g` goes through a link or a file"},
      {"hard link out", {hardlink("h", "../outside")}, "link `h` leaves the program folder"},
      {"hard link absolute", {hardlink("h", "/etc/passwd")}, "link `h` leaves the program folder"},
      {"device", {{Kind::CharDevice, "dev/null", "", 0666}}, "entry `dev/null` is a device, pipe or socket"},
      {"pipe", {{Kind::Fifo, "fifo", "", 0644}}, "entry `fifo` is a device, pipe or socket"},
      {"twice", {file("a", "1"), file("a", "2")}, "entry `a` appears twice"},
      {"file over link", {symlink("a", "."), file("a", "2")}, "entry `a` appears twice"},
  };
  // Each case gets a fresh temporary root, so no case sees another case's files.
  for (const auto& c : cases) {
    TempDir root;
    const fs::path into = root.path() / "new";
    fs::create_directory(into);
    // make_package builds the archive bytes from the entry list; the result is either success or
    // an error text.
    const auto unpacked = unpack_package(make_package(c.entries), into);
    EXPECT_EQ(unpacked ? "ok" : unpacked.error(), c.expected) << c.name;
    // Nothing ever lands beside the folder.
    EXPECT_EQ(snapshot(root.path()).count("evil") + snapshot(root.path()).count("outside"), 0u) << c.name;
    // Every path the snapshot reports starts with "new", so nothing was created next to the target
    // folder, even by a case that was refused part way.
    for (const auto& [name, what] : snapshot(root.path())) EXPECT_TRUE(name.starts_with("new")) << c.name << ": " << name;
  }
  // The row with an absolute name must not have written at its absolute path either.
  EXPECT_FALSE(fs::exists("/tmp/kelvara-evil"));

  TempDir root;
  // The first row again, this time unpacked straight into the root, to inspect the result.
  ASSERT_TRUE(unpack_package(make_package(cases[0].entries), root.path()));
  const auto seen = snapshot(root.path());
  EXPECT_EQ(seen.at("bin/kelvara-pos"), "#!/bin/sh\n");
  // The snapshot shows a symlink as "-> " plus its target, and the stored target is the relative
  // "readme" given in the package.
  EXPECT_EQ(seen.at("share/doc/latest"), "-> readme");
  EXPECT_EQ(seen.at("share/copy"), "hi");
  // The 0755 mode of bin/kelvara-pos keeps the owner's execute bit.
  EXPECT_EQ(fs::status(root.path() / "bin/kelvara-pos").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // A link count of 2 shows that share/copy is a hard link to share/doc/readme, not a separate
  // copy of it.
  EXPECT_EQ(fs::hard_link_count(root.path() / "share/copy"), 2u);

  // Nobody but the owner may write to what an archive unpacks, whatever modes it carries, even
  // under a umask that lets everything through.
  TempDir open_root;
  // With umask 0 the process mask removes nothing, so any cleared write bits below must come from
  // the unpacker itself.
  const mode_t mask = ::umask(0);
  const auto open = unpack_package(make_package({file("bin/open", "x", 0777), file("share/open", "y", 0666)}),
                                   open_root.path());
  ::umask(mask);
  ASSERT_TRUE(open);
  // 0777 in the archive becomes 0755: group and other write are cleared and execute is kept.
  EXPECT_EQ(fs::status(open_root.path() / "bin/open").permissions() & fs::perms::all, fs::perms(0755));
  // 0666 becomes 0644 in the same way.
  EXPECT_EQ(fs::status(open_root.path() / "share/open").permissions() & fs::perms::all, fs::perms(0644));
}

TEST(Unpack, LimitsAndDamagedArchives) {
  TempDir root;
  // Three entries holding 1000 + 1000 + 0 = 2000 bytes in total.
  const auto package = make_package({file("a", std::string(1000, 'a')), file("b", std::string(1000, 'b')), file("c", "")});
  // UnpackLimits is {bytes, entries}. {2000, 3} fits exactly, 1999 bytes is one byte too few, and
  // 2 entries is one too few. The damaged inputs use the default limits; their texts come from the
  // archive reader.
  const std::tuple<std::string, UnpackLimits, std::vector<std::uint8_t>, std::string> cases[] = {
      {"within", {2000, 3}, package, "ok"},
      {"bytes", {1999, 3}, package, "unpacks to more than 1999 bytes"},
      {"entries", {2000, 2}, package, "more than 2 entries"},
      {"not an archive", {}, bytes_of("just text, not gzip"), "Unrecognized archive format"},
      {"cut short", {}, std::vector<std::uint8_t>(package.begin(), package.begin() + 60), "truncated gzip input"},
  };
  for (const auto& [name, limits, bytes, expected] : cases) {
    // Each case has its own subfolder, named after the case, under the same root.
    const fs::path into = root.path() / name;
    fs::create_directory(into);
    // The limits are passed explicitly here; the other calls in this file use the defaults.
    const auto unpacked = unpack_package(bytes, into, limits);
    // Prints the case name if the case fails.
    EXPECT_EQ(unpacked ? "ok" : unpacked.error(), expected) << name;
  }
  // Names longer than the limit.
  const fs::path into = root.path() / "long";
  // A separate folder, so the files unpacked by the earlier cases cannot interfere.
  fs::create_directory(into);
  // A name of MAX_ENTRY_PATH + 1 characters is refused. Calling .error() directly also requires
  // that the unpack failed.
  EXPECT_EQ(unpack_package(make_package({file(std::string(MAX_ENTRY_PATH + 1, 'n'), "x")}), into).error(),
            "entry name longer than " + std::to_string(MAX_ENTRY_PATH));
}

}  // namespace
}  // namespace kelvara::updater
