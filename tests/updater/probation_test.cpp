// The first starts after an update, on the real file system: counted, healthy, rolled back, and
// what a kill at each step of a roll-back leaves.
#include "updater/probation.hpp"

#include "updater/folder_swap.hpp"
#include "updater_test_support.hpp"

#include <gtest/gtest.h>

namespace kelvara::updater {
namespace {

using namespace testing;

class ProbationTest : public ::testing::Test {
 protected:
  ProbationTest() {
    install(prefix_, "0.3.2");
    install(previous_, "0.3.1");
  }
  static void install(const fs::path& folder, const std::string& version) {
    write_text(folder / PROGRAM_PATH, "program " + version, fs::perms(0755));
  }
  [[nodiscard]] std::string installed() const { return read_file(prefix_ / PROGRAM_PATH).value_or("<none>"); }
  [[nodiscard]] std::string file(std::string_view suffix) const {
    return read_file(sibling_folder(prefix_, suffix)).value_or("<none>");
  }
  static SemVer v(std::string_view text) { return SemVer::parse(text).value(); }

  TempDir root_;
  const fs::path prefix_ = root_.path() / "kelvara-pos";
  const fs::path previous_ = root_.path() / ".kelvara-pos.previous";
};

TEST_F(ProbationTest, StartsThatNeverRanWellGoBackToThePreviousVersion) {
  Probation probation(prefix_);
  EXPECT_EQ(probation.on_start(v("0.3.2")), Probation::Start::Normal);  // no update, no probation
  ASSERT_TRUE(probation.begin("0.3.2"));
  for (int start = 1; start <= MAX_FAILED_STARTS; ++start) {
    EXPECT_EQ(probation.on_start(v("0.3.2")), Probation::Start::OnProbation);
    EXPECT_EQ(file(".probation"), R"({"version":"0.3.2","starts":)" + std::to_string(start) + "}");
  }
  EXPECT_EQ(probation.on_start(v("0.3.2")), Probation::Start::RollBack);
  const auto program = probation.roll_back("0.3.2");
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(*program, prefix_ / PROGRAM_PATH);
  EXPECT_EQ(installed(), "program 0.3.1");
  EXPECT_EQ(read_file(previous_ / PROGRAM_PATH).value_or(""), "program 0.3.2");
  EXPECT_FALSE(probation.active());
  EXPECT_EQ(probation.refused_version(), v("0.3.2"));
  // The version that went back starts normally.
  EXPECT_EQ(probation.on_start(v("0.3.1")), Probation::Start::Normal);
}

TEST_F(ProbationTest, HealthyOrCleanlyEndedStartsAreNotFailures) {
  Probation probation(prefix_);
  ASSERT_TRUE(probation.begin("0.3.2"));
  EXPECT_EQ(probation.on_start(v("0.3.2")), Probation::Start::OnProbation);
  probation.ended_cleanly();  // closed by the cashier within the first seconds
  EXPECT_EQ(file(".probation"), R"({"version":"0.3.2","starts":0})");
  for (int start = 0; start < 3 * MAX_FAILED_STARTS; ++start) {
    EXPECT_EQ(probation.on_start(v("0.3.2")), Probation::Start::OnProbation);
    probation.ended_cleanly();
  }
  EXPECT_EQ(probation.on_start(v("0.3.2")), Probation::Start::OnProbation);
  probation.healthy();
  EXPECT_FALSE(probation.active());
  EXPECT_FALSE(fs::exists(previous_));
  EXPECT_EQ(installed(), "program 0.3.2");
  EXPECT_EQ(probation.on_start(v("0.3.2")), Probation::Start::Normal);
  EXPECT_EQ(probation.refused_version(), std::nullopt);
}

// A kill may end a roll-back between any two of its steps; every state left starts one of the
// two versions, and none loops between them.
TEST_F(ProbationTest, AKillDuringARollBackLeavesOneWorkingVersion) {
  write_text(sibling_folder(prefix_, ".probation"), R"({"version":"0.3.2","starts":2})");
  // Killed after the refused version was noted, before the exchange: 0.3.2 starts and goes back.
  write_text(sibling_folder(prefix_, ".refused"), "0.3.2");
  EXPECT_EQ(Probation(prefix_).on_start(v("0.3.2")), Probation::Start::RollBack);
  // Killed after the exchange, before the probation file went: 0.3.1 is installed and starts
  // normally; the stale probation is cleared rather than rolled back again.
  ASSERT_TRUE(exchange_folders(previous_, prefix_, previous_));
  EXPECT_EQ(installed(), "program 0.3.1");
  EXPECT_EQ(Probation(prefix_).on_start(v("0.3.1")), Probation::Start::Normal);
  EXPECT_FALSE(Probation(prefix_).active());

  // Without the previous folder there is nothing to go back to: the new version keeps trying.
  write_text(sibling_folder(prefix_, ".probation"), R"({"version":"0.3.1","starts":9})");
  fs::remove_all(previous_);
  EXPECT_EQ(Probation(prefix_).on_start(v("0.3.1")), Probation::Start::OnProbation);
}

TEST_F(ProbationTest, DamagedFilesMeanNoProbationAndNoRefusal) {
  for (const std::string text : {"", "{", R"({"version":"0.3.2"})", R"({"version":2,"starts":1})", "[1]"}) {
    write_text(sibling_folder(prefix_, ".probation"), text);
    write_text(sibling_folder(prefix_, ".refused"), text);
    Probation probation(prefix_);
    EXPECT_EQ(probation.on_start(v("0.3.2")), Probation::Start::Normal) << text;
    EXPECT_FALSE(probation.active()) << text;
    EXPECT_EQ(probation.refused_version(), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace kelvara::updater
