// The program's side of a probation, on the real file system: healthy ends it and lets the previous
// version go; the refused version is read back. (The launcher's side: launcher_test.cpp.)
#include "updater/probation.hpp"

#include "updater_test_support.hpp"

#include <gtest/gtest.h>

namespace kelvara::updater {
namespace {

using namespace testing;

class ProbationTest : public ::testing::Test {
 protected:
  ProbationTest() {
    for (const char* version : {"0.3.1", "0.3.2"}) {
      write_text(root_.path() / "versions" / version / PROGRAM_PATH, std::string("program ") + version, fs::perms(0755));
    }
    write_text(root_.path() / "current", "0.3.2\n");
  }
  [[nodiscard]] bool has(std::string_view name) const { return fs::exists(root_.path() / name); }

  TempDir root_;
};

TEST_F(ProbationTest, HealthyEndsTheProbationOfTheRunningVersionOnly) {
  write_text(root_.path() / "probation", "0.3.2 1 0.3.1\n");
  Probation probation(root_.path());
  EXPECT_TRUE(probation.active("0.3.2"));
  EXPECT_FALSE(probation.active("0.3.1"));
  probation.healthy("0.3.1");  // another version's word changes nothing
  EXPECT_TRUE(has("probation"));
  EXPECT_TRUE(has("versions/0.3.1"));
  probation.healthy("0.3.2");
  EXPECT_FALSE(has("probation"));
  EXPECT_FALSE(has("versions/0.3.1"));
  EXPECT_TRUE(has("versions/0.3.2"));
  EXPECT_FALSE(probation.active("0.3.2"));
  probation.healthy("0.3.2");  // once more: nothing left to do
  EXPECT_TRUE(has("versions/0.3.2"));
}

TEST_F(ProbationTest, TheRefusedVersion) {
  Probation probation(root_.path());
  EXPECT_EQ(probation.refused_version(), std::nullopt);
  write_text(root_.path() / "refused", "0.3.2\n");
  EXPECT_EQ(probation.refused_version(), SemVer::parse("0.3.2").value());
}

TEST_F(ProbationTest, DamagedFilesMeanNoProbationAndNoRefusal) {
  for (const std::string text : {"", "{", "0.3.2 1", "0.3.2 x 0.3.1", "0.3.2 1 ../0.3.1", "[1]"}) {
    write_text(root_.path() / "probation", text);
    write_text(root_.path() / "refused", text);
    Probation probation(root_.path());
    EXPECT_FALSE(probation.active("0.3.2")) << text;
    EXPECT_EQ(probation.refused_version(), std::nullopt) << text;
    probation.healthy("0.3.2");
    EXPECT_TRUE(has("versions/0.3.1")) << text;
  }
}

}  // namespace
}  // namespace kelvara::updater
