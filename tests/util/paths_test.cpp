/*
 * Exercises the file helpers: a settings reader that caps size and reports a missing file apart
 * from errors, a plain reader, and an atomic writer that goes through temporary files named after
 * the target, TEMP_FILE_MARK, a process id, a dash and a number. The Folder fixture gives each
 * test an empty directory of its own, with helpers to create files, list names and count a
 * target's temporary files. The writer tests check which leftovers it removes, that it keeps modes
 * and writes through symbolic links, and that a writer killed mid-write leaves a whole file.
 */
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>

namespace kelvara {
namespace {

namespace fs = std::filesystem;

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart; the directory is cleared first in case
    // an earlier run left one under the same name.
    dir_ = fs::temp_directory_path() / ("kelvara-paths-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const std::string& name, std::string_view text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename().string());
    return out;
  }
  std::size_t temp_files_of(const std::string& target) const {
    std::size_t count = 0;
    for (const auto& name : names()) count += name.starts_with(target + std::string(TEMP_FILE_MARK));
    return count;
  }

  fs::path dir_;
};

TEST_F(Folder, SettingsFilesAreReadOnlyWhenRegularAndSmallEnough) {
  put("plain", "{\"a\":1}");
  put("empty", "");
  put("exact", std::string(1000, 'x'));
  put("over", std::string(1001, 'x'));
  put("huge", std::string(MAX_SETTINGS_FILE_BYTES + 1, ' '));
  fs::create_symlink(dir_ / "plain", dir_ / "link");
  // The link is followed, so the reader meets a character device and must refuse it rather than
  // read its endless zeros.
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");

  using Read = std::expected<std::optional<std::string>, std::string>;
  struct Case {
    fs::path path;
    std::size_t max_bytes;
    Read expected;
  };
  const std::string too_large = "larger than 1000 bytes";
  for (const auto& c : {
           // A missing file and a dangling link both read as an empty optional, not an error,
           // while too much text, a non-regular file and a path through a regular file are errors.
           Case{dir_ / "plain", 1000, std::optional<std::string>("{\"a\":1}")},
           Case{dir_ / "link", 1000, std::optional<std::string>("{\"a\":1}")},
           Case{dir_ / "empty", 1000, std::optional<std::string>("")},
           Case{dir_ / "exact", 1000, std::optional<std::string>(std::string(1000, 'x'))},
           Case{dir_ / "missing", 1000, std::optional<std::string>()},
           Case{dir_ / "dangling", 1000, std::optional<std::string>()},
           Case{dir_ / "over", 1000, std::unexpected(too_large)},
           Case{dir_ / "huge", MAX_SETTINGS_FILE_BYTES, std::unexpected("larger than 1048576 bytes")},
           Case{dir_ / "zero", 1000, std::unexpected("not a regular file")},
           Case{dir_ / "fifo", 1000, std::unexpected("not a regular file")},
           Case{dir_ / "folder", 1000, std::unexpected("not a regular file")},
           Case{dir_ / "plain" / "x", 1000, std::unexpected("Not a directory")},
           // Says it is empty, and is not: the limit holds while reading too.
           Case{"/proc/self/maps", 10, std::unexpected("larger than 10 bytes")},
       }) {
    EXPECT_EQ(read_settings_file(c.path, c.max_bytes), c.expected) << c.path;
  }
  // Unlike the settings reader, read_file reports a missing file as an error carrying the system
  // message.
  EXPECT_EQ(read_file(dir_ / "missing").error(), "No such file or directory");
  EXPECT_EQ(read_file(dir_ / "fifo").error(), "not a regular file");
  EXPECT_EQ(read_file(dir_ / "link").value_or(""), "{\"a\":1}");
}

// A process that has ended: a child that exits at once, reaped.
pid_t ended_process() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST_F(Folder, WritingRemovesOnlyTheLeftoversOfOurOwnWriters) {
  const auto ended = std::to_string(ended_process());
  const auto self = std::to_string(getpid());
  const std::string mark(TEMP_FILE_MARK);
  // Removed are a dead writer's file with a numeric counter and the test process's own file once
  // it is older than STALE_TEMP_FILE_AGE; every other shape of name, and any name for another
  // target, must stay.
  const std::set<std::string> removed = {
      "state.json" + mark + ended + "-0",
      "state.json" + mark + self + "-8",  // a live pid, but older than any write takes
  };
  const std::set<std::string> kept = {
      "state.json" + mark + self + "-7",  // a live writer's
      "state.json" + mark + ended + "-x",
      "state.json" + mark + ended + "-",
      "state.json" + mark + "-" + ended + "-0",
      "state.json" + mark + ended,
      "state.jsonx" + mark + ended + "-0",
      "other.json" + mark + ended + "-0",
      "state.json.bak",
  };
  for (const auto& name : removed) put(name, "old");
  for (const auto& name : kept) put(name, "old");
  fs::create_directory(dir_ / ("state.json" + mark + ended + "-1"));  // not a file: not ours
  // Five seconds beyond the stale age keeps the file clearly over the limit, whatever the
  // timestamp resolution.
  const auto old = std::filesystem::file_time_type::clock::now() - STALE_TEMP_FILE_AGE - std::chrono::seconds(5);
  fs::last_write_time(dir_ / ("state.json" + mark + self + "-8"), old);

  ASSERT_TRUE(write_file_atomic(dir_ / "state.json", "new"));
  auto expected = kept;
  expected.insert("state.json");
  expected.insert("state.json" + mark + ended + "-1");
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(read_file(dir_ / "state.json").value_or(""), "new");
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(Folder, AReplacementKeepsTheModeOfTheFileItReplaces) {
  for (const mode_t mode : {0600u, 0640u, 0604u, 0755u}) {
    SCOPED_TRACE(mode);
    put("settings.json", "old");
    ASSERT_EQ(chmod((dir_ / "settings.json").c_str(), mode), 0);
    ASSERT_TRUE(write_file_atomic(dir_ / "settings.json", "new"));
    EXPECT_EQ(mode_of(dir_ / "settings.json"), mode);
    EXPECT_EQ(read_file(dir_ / "settings.json").value_or(""), "new");
  }
  // A new file gets 0666 less the umask.
  const mode_t mask = umask(022);
  ASSERT_TRUE(write_file_atomic(dir_ / "fresh.json", "x"));
  umask(mask);
  EXPECT_EQ(mode_of(dir_ / "fresh.json"), 0644u);
}

TEST_F(Folder, ASymbolicLinkIsWrittenThrough) {
  fs::create_directory(dir_ / "real");
  put("real/settings.json", "old");
  ASSERT_EQ(chmod((dir_ / "real/settings.json").c_str(), 0600), 0);
  // The relative target resolves against the link's own directory, and chained.json reaches the
  // file only through relative.json.
  fs::create_symlink("real/settings.json", dir_ / "relative.json");
  fs::create_symlink(dir_ / "relative.json", dir_ / "chained.json");
  ASSERT_TRUE(write_file_atomic(dir_ / "chained.json", "through two links"));
  // Both links still exist, so the writer replaced the final file, not a link, and kept its 0600
  // mode.
  EXPECT_TRUE(fs::is_symlink(dir_ / "chained.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "relative.json"));
  EXPECT_EQ(read_file(dir_ / "real/settings.json").value_or(""), "through two links");
  EXPECT_EQ(mode_of(dir_ / "real/settings.json"), 0600u);
  // A link to a file not there yet makes the file, as writing in place would.
  fs::create_symlink("real/later.json", dir_ / "dangling.json");
  ASSERT_TRUE(write_file_atomic(dir_ / "dangling.json", "made"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.json"));
  EXPECT_EQ(read_file(dir_ / "real/later.json").value_or(""), "made");
  // A loop of links is an error, and nothing is written.
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");
  const auto looped = write_file_atomic(dir_ / "loop-a", "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), std::strerror(ELOOP));
  EXPECT_EQ(temp_files_of("loop-a") + temp_files_of("loop-b"), 0u);
}

// Each round forks a writer that keeps replacing the file with one of two 64 KiB contents and
// sends a byte after every completed write; the parent waits for one to three bytes, kills it and
// checks what is on disk.
TEST_F(Folder, KilledWritersLeaveAWholeFileAndNoPileOfTemporaryFiles) {
  const auto file = dir_ / "state.json";
  const std::string first(64 * 1024, 'a');
  const std::string second(64 * 1024, 'b');
  ASSERT_TRUE(write_file_atomic(file, first));
  constexpr int kKills = 100;
  std::size_t left_behind = 0;
  for (int round = 0; round < kKills; ++round) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      close(progress[0]);
      for (unsigned i = 0;; ++i) {
        // Any failed write or report ends the child with status 1, which fails the round.
        if (!write_file_atomic(file, i % 2 ? first : second) || write(progress[1], "w", 1) != 1) _exit(1);
      }
    }
    // Closing the parent's write end lets a dead child show as end of file instead of a read that
    // never returns.
    close(progress[1]);
    // Let it finish one to three writes, then kill it wherever the next one is.
    char done = 0;
    // round % 3 is 0, 1 or 2, so the loop reads one, two or three bytes; round 4, for example,
    // waits for two writes.
    for (int i = 0; i <= round % 3; ++i) ASSERT_EQ(read(progress[0], &done, 1), 1);
    close(progress[0]);
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The limit is the content size, so a file holding one content plus part of the other is
    // refused as too large, and a shorter mix matches neither.
    const auto text = read_settings_file(file, first.size());
    ASSERT_TRUE(text && *text && (**text == first || **text == second)) << "round " << round;
    // The next writer removes what this one left.
    const auto left = temp_files_of("state.json");
    ASSERT_LE(left, 1u) << "round " << round;
    left_behind += left;
  }
  ASSERT_TRUE(write_file_atomic(file, first));
  EXPECT_EQ(names(), std::set<std::string>{"state.json"});
  std::cout << kKills << " writers killed, " << left_behind << " of them mid-write\n";
}

}  // namespace
}  // namespace kelvara
