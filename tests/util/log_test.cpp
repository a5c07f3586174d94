// The log file: bounded, rotated, whole lines, and safe whatever stands at its path.
#include "util/log.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace kelvara {
namespace {

namespace fs = std::filesystem;

// Returns the file's lines without their line ends; a file that cannot be opened gives an empty
// vector, so the later emptiness check also catches a missing log.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test starts with no sink set; the destructor stops the file and puts the stderr sink back,
// so neither the log file nor the null sink reaches later tests.
class LogFileTest : public ::testing::Test {
 protected:
  LogFileTest() { set_log_sink(nullptr); }
  ~LogFileTest() override {
    stop_log_file();
    set_log_sink(&write_log_to_stderr);
  }
  testing::TempDir dir_;
};

TEST_F(LogFileTest, StaysWithinTwiceItsLimitInWholeTimestampedLines) {
  const fs::path path = dir_.path() / "kelvara-pos.log";
  // Four writers of 200 lines each write far more than the 4096-byte limit, so the test expects a
  // rotated ".1" file as well, each no larger than the limit.
  start_log_file(path, 4096);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log_line("cetak: penulis " + std::to_string(t) + " baris " + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  log_line("terakhir");

  EXPECT_LE(fs::file_size(path), 4096u);
  EXPECT_LE(fs::file_size(dir_.path() / "kelvara-pos.log.1"), 4096u);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read and write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto lines = lines_of(path);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" terakhir"));
  for (const auto& line : lines) {
    // "2026-12-18T01:45:00Z cetak: penulis 2 baris 17"
    ASSERT_GE(line.size(), 21u) << line;
    // Index 4 holds the dash after a four-digit year and index 19 the Z that ends the stamp; the
    // message is taken from index 21, skipping the separator at 20.
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[19], 'Z');
    EXPECT_TRUE(line.substr(21).starts_with("cetak: penulis ") || line.substr(21) == "terakhir") << line;
  }
}

TEST_F(LogFileTest, WhatIsNoRegularFileAtItsPathIsLeftAlone) {
  const fs::path fifo = dir_.path() / "fifo.log";
  // Opening a FIFO with no reader for writing would block, so the test only finishes if the logger
  // refuses it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  start_log_file(fifo);
  log_line("tidak ke FIFO");  // returns at once: nobody reads the FIFO

  const fs::path target = dir_.path() / "elsewhere";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir_.path() / "link.log");
  start_log_file(dir_.path() / "link.log");
  log_line("tidak lewat tautan");
  std::ifstream in(target);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "keep");
}

}  // namespace
}  // namespace kelvara
