// The print journal on a real file system: bounds, recovery after a kill, and kills at any point.
#include "print/journal.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace kelvara::print {
namespace {

namespace fs = std::filesystem;

PrinterConfig printer(std::string target = "127.0.0.1:9100") {
  PrinterConfig config;
  config.kind = PrinterKind::Network;
  config.target = std::move(target);
  return config;
}

std::vector<std::uint8_t> job_of(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> job(size);
  for (std::size_t i = 0; i < size; ++i) job[i] = static_cast<std::uint8_t>(seed + i * 7);
  return job;
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST(Journal, KeepsEachJobWithItsOutcomeNewestFirst) {
  testing::TempDir dir;
  Journal journal(dir.path() / "journal");
  const auto first = journal.begin({"Struk #0001", JobKind::Receipt, printer(), {}}, job_of(300, 1));
  const auto second = journal.begin({"", JobKind::Drawer, printer("/dev/ttyUSB0"), {}}, job_of(7, 2));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(valid_journal_id(*first));
  journal.finish(*first, JournalState::Printed);
  journal.finish(*second, JournalState::Failed, "Printer 127.0.0.1:9100: kertas habis.");

  const auto entries = journal.list();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, *second);
  EXPECT_EQ(entries[0].kind, JobKind::Drawer);
  EXPECT_EQ(entries[0].state, JournalState::Failed);
  EXPECT_EQ(entries[0].message, "Printer 127.0.0.1:9100: kertas habis.");
  EXPECT_EQ(entries[0].printer.target, "/dev/ttyUSB0");
  EXPECT_EQ(entries[1].label, "Struk #0001");
  EXPECT_EQ(entries[1].state, JournalState::Printed);
  EXPECT_EQ(journal.job(*first), job_of(300, 1));

  const Json json = journal_entry_to_json(entries[1]);
  EXPECT_EQ(json["state"], "printed");
  EXPECT_EQ(json["kind"], "receipt");
  EXPECT_EQ(json["bytes"], 300);
  EXPECT_EQ(json["resendable"], true);
}

TEST(Journal, StaysWithinItsBoundsOfEntriesAndBytes) {
  testing::TempDir dir;
  Journal journal(dir.path() / "journal", {.entries = 5, .job_bytes = 2500});
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto id = journal.begin({"#" + std::to_string(i), JobKind::Receipt, printer(), {}}, job_of(1000, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(id);
    journal.finish(*id, JournalState::Printed);
    ids.push_back(*id);
  }
  const auto entries = journal.list();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries.front().label, "#7");
  EXPECT_EQ(entries.back().label, "#3");
  // The two newest jobs fit in 2,500 bytes; the older records stay without their bytes.
  EXPECT_TRUE(entries[0].job_kept && entries[1].job_kept);
  for (std::size_t i = 2; i < entries.size(); ++i) EXPECT_FALSE(entries[i].job_kept) << i;
  EXPECT_FALSE(journal.job(ids[3]));
  EXPECT_FALSE(journal.find(ids[0]));
  EXPECT_EQ(files_in(dir.path() / "journal").size(), 5u + 2u);
}

TEST(Journal, AJobCutOffByTheProgramsEndReadsUnknownAndStraysGo) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "journal";
  std::string cut;
  {
    Journal journal(folder);
    cut = *journal.begin({"#9", JobKind::Receipt, printer(), {}}, job_of(50, 9));
  }  // no finish: the program died mid-job
  // What a kill leaves besides: a job whose record was never written, a write cut short, and a
  // damaged record.
  std::ofstream(folder / "1700000000000-0000abcd.job") << "orphan";
  std::ofstream(folder / "1700000000001-0000abce.json.tmp-99999999-1") << "{\"id\":";
  std::ofstream(folder / "1700000000002-0000abcf.json") << "{\"id\": 12";
  std::ofstream(folder / "notes.txt") << "not ours";

  Journal again(folder);
  const auto entries = again.list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, cut);
  EXPECT_EQ(entries[0].state, JournalState::Unknown);
  EXPECT_EQ(entries[0].message, Journal::CUT_OFF_MESSAGE);
  EXPECT_EQ(again.job(cut), job_of(50, 9));
  EXPECT_EQ(files_in(folder), (std::vector<std::string>{cut + ".job", cut + ".json", "notes.txt"}));
}

TEST(Journal, AFolderRemovedWhileTheProgramRunsIsBegunAgain) {
  testing::TempDir dir;
  Journal journal(dir.path() / "journal");
  fs::remove_all(dir.path() / "journal");
  const auto id = journal.begin({"#1", JobKind::Receipt, printer(), {}}, job_of(10, 1));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(journal.job(*id), job_of(10, 1));
}

TEST(Journal, IdsAndLabelsFromAPageAreChecked) {
  for (const char* id : {"", "../../etc/passwd", "1700000000000-0000abc", "1700000000000-0000ABCD",
                         "17000000000000000abcd", "1700000000000-0000abcd.json"})
    EXPECT_FALSE(valid_journal_id(id)) << id;
  EXPECT_TRUE(valid_journal_id("1700000000000-0000abcd"));
  EXPECT_TRUE(check_journal_label("Struk #0012 · Meja 4"));
  EXPECT_FALSE(check_journal_label(std::string(MAX_LABEL_BYTES + 1, 'x')));
  EXPECT_FALSE(check_journal_label("a\nb"));
  EXPECT_FALSE(check_journal_label("\xFF"));
}

// A child writes jobs and their outcomes as fast as it can and is killed at a different point each
// round; every time, the journal it leaves opens whole: each record names a whole job or none, and
// at most the one job in flight reads "unknown".
TEST(Journal, AKillAtAnyPointLeavesAJournalThatTellsTheTruth) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "journal";
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(progress[0]);
      Journal journal(folder, {.entries = 20, .job_bytes = 1 << 20});
      for (std::uint8_t n = 0;; ++n) {
        auto id = journal.begin({"#" + std::to_string(n), JobKind::Receipt, printer(), {}}, job_of(64 << 10, n));
        if (!id) _exit(2);
        (void)!write(progress[1], "b", 1);
        journal.finish(*id, n % 3 ? JournalState::Printed : JournalState::Failed, "gagal");
        (void)!write(progress[1], "f", 1);
      }
    }
    close(progress[1]);
    // Wait for a different number of steps each round, then kill wherever the child is.
    char step;
    for (int seen = 0; seen < 3 + round * 2 && read(progress[0], &step, 1) == 1; ++seen) {
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(progress[0]);

    Journal journal(folder, {.entries = 20, .job_bytes = 1 << 20});
    const auto entries = journal.list();
    ASSERT_FALSE(entries.empty());
    int unknown = 0;
    for (const auto& entry : entries) {
      EXPECT_NE(entry.state, JournalState::Sending);
      if (entry.state == JournalState::Unknown) ++unknown;
      if (!entry.job_kept) continue;
      const auto job = journal.job(entry.id);
      ASSERT_TRUE(job);
      const int n = std::stoi(entry.label.substr(1));
      EXPECT_EQ(*job, job_of(64 << 10, static_cast<std::uint8_t>(n))) << entry.id;
    }
    EXPECT_LE(unknown, round + 1);  // one per killed round at most
  }
}

}  // namespace
}  // namespace kelvara::print
