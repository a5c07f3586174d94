// The launcher (tools/launcher) deciding which version to start, without a display: versions are
// tiny shell scripts that note each start in a file, then exit as the case says. The launcher binary
// is copied into a fresh installation folder for each case, as <root>/bin/kelvara-pos.
#include "support/child_process.hpp"
#include "updater_test_support.hpp"

#include <fcntl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace kelvara::updater {
namespace {

using namespace testing;
using kelvara::testing::ChildOptions;
using kelvara::testing::ChildProcess;

// This is the roll-back message the launcher writes to standard error for 0.3.2. The test counts
// its occurrences across launches.
constexpr std::string_view GONE_BACK = "pembaruan: versi 0.3.2 tidak berjalan dengan baik; kembali ke versi sebelumnya\n";

// How a version behaves when started.
enum class Version {
  Missing,        // no folder at all
  Good,           // runs and ends cleanly (exit 0): closed by the cashier, or handed to the running one
  ExitsAtOnce,    // #!/bin/sh + exit 1: a program that cannot start
  Garbage,        // not a program this machine can run (another architecture): exec fails
  HealthyCrash,   // becomes healthy (ends the probation as the program does), then crashes
};

class Installation {
 public:
  // Copies the launcher binary named by KELVARA_LAUNCHER into a fresh temporary folder. launcher()
  // creates bin first, so the copy has somewhere to go.
  Installation() { fs::copy_file(KELVARA_LAUNCHER, launcher(), fs::copy_options::overwrite_existing); }

  [[nodiscard]] fs::path launcher() const {
    fs::create_directories(root_.path() / "bin");
    return root_.path() / "bin/kelvara-pos";
  }
  [[nodiscard]] const fs::path& root() const { return root_.path(); }

  void add(const std::string& version, Version kind) {
    const fs::path program = root() / "versions" / version / "bin/kelvara-pos";
    // The note appends the version, its arguments and KELVARA_POS_LAUNCHER with the root prefix
    // cut off. For root /tmp/r and value /tmp/r/bin/kelvara-pos, the line ends in
    // /bin/kelvara-pos, as S1 and S2 expect.
    const std::string note = "echo \"" + version + " $* ${KELVARA_POS_LAUNCHER#" + root().string() + "}\" >>\"" +
                             (root() / "starts").string() + "\"\n";
    switch (kind) {
      case Version::Missing: return;
      case Version::Good: write_text(program, "#!/bin/sh\n" + note + "exit 0\n", fs::perms(0755)); return;
      case Version::ExitsAtOnce: write_text(program, "#!/bin/sh\n" + note + "exit 1\n", fs::perms(0755)); return;
      // Written without the note, so an attempt to start it leaves no line in starts.
      case Version::Garbage: write_text(program, std::string("\x7f" "ELF\x02\x01\x01\xff garbage", 16), fs::perms(0755)); return;
      // The script deletes the probation file and then dies by SIGSEGV, so the launcher faces a
      // version that became healthy and then crashed.
      case Version::HealthyCrash:
        write_text(program, "#!/bin/sh\n" + note + "rm -f \"" + (root() / "probation").string() + "\"\nkill -SEGV $$\n",
                   fs::perms(0755));
        return;
    }
  }

  void set(std::string_view name, std::string_view text) { write_text(root() / name, text); }
  [[nodiscard]] std::string get(std::string_view name) const { return read_file(root() / name).value_or("<none>"); }

  struct Launch {
    int status;  // exit status, 128 + signal when killed
    std::string errors;
  };
  Launch launch(std::vector<std::string> args = {"kelvarapos://masuk?kode=1"}) const {
    std::vector<std::string> argv = {launcher().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.pipe_stderr = true;
    // A placeholder value, so the path in a note can come only from the launcher setting the
    // variable itself.
    options.env["KELVARA_POS_LAUNCHER"] = "<unset>";
    ChildProcess child(argv, options);
    EXPECT_TRUE(child.started());
    // Turns the raw wait status into one number. A normal exit gives its code; a version killed by
    // SIGSEGV gives 128 + SIGSEGV.
    const int status = child.stop(0);  // signal 0: only waits
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, child.error_output()};
  }

 private:
  TempDir root_;
};

struct LaunchCase {
  std::string name;
  Version previous = Version::Good;  // 0.3.1
  Version next = Version::Good;      // 0.3.2
  std::string current = "0.3.2\n";
  std::string probation = "0.3.2 0 0.3.1\n";  // "<none>": no file
  std::string refused = "<none>";
  int launches = 1;
  // After the launches:
  std::string starts;  // every start noted by the versions, in order
  int status = 0;      // the last launch's
  int gone_back = 0;   // roll-back messages over all launches
  std::string current_after = "0.3.2\n";
  std::string probation_after = "<none>";
  std::string refused_after = "<none>";
};

constexpr std::string_view S1 = "0.3.1 kelvarapos://masuk?kode=1 /bin/kelvara-pos\n";
constexpr std::string_view S2 = "0.3.2 kelvarapos://masuk?kode=1 /bin/kelvara-pos\n";

// Repeats a note line n times, for cases that expect several starts.
std::string times(std::string_view line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

// A failing new version is tried twice before the launcher goes back (times(S2, 2), then S1). With
// one failure already counted it gets one more try. Without a previous version it stops after two
// tries, with the count left at 2.
std::vector<LaunchCase> launch_cases() {
  return {
      {.name = "a version not on probation is started with the arguments", .probation = "<none>",
       .starts = std::string(S2)},
      {.name = "a new version that cannot start goes back in one launch", .next = Version::ExitsAtOnce,
       .starts = times(S2, 2) + std::string(S1), .gone_back = 1, .current_after = "0.3.1\n", .refused_after = "0.3.2\n"},
      {.name = "a program this machine cannot run goes back", .next = Version::Garbage, .starts = std::string(S1),
       .gone_back = 1, .current_after = "0.3.1\n", .refused_after = "0.3.2\n"},
      {.name = "a version folder that is not there goes back", .next = Version::Missing, .starts = std::string(S1),
       .gone_back = 1, .current_after = "0.3.1\n", .refused_after = "0.3.2\n"},
      {.name = "after going back the previous version starts plainly", .next = Version::ExitsAtOnce, .launches = 3,
       .starts = times(S2, 2) + times(S1, 3), .gone_back = 1, .current_after = "0.3.1\n", .refused_after = "0.3.2\n"},
      {.name = "clean ends are not counted", .launches = 4, .starts = times(S2, 4),
       .probation_after = "0.3.2 0 0.3.1\n"},
      {.name = "one failure already counted: one more start, then back", .next = Version::ExitsAtOnce,
       .probation = "0.3.2 1 0.3.1\n", .starts = std::string(S2) + std::string(S1), .gone_back = 1,
       .current_after = "0.3.1\n", .refused_after = "0.3.2\n"},
      {.name = "a version that became healthy is not started again after a crash", .next = Version::HealthyCrash,
       .starts = std::string(S2), .status = 128 + SIGSEGV},
      {.name = "without a previous version the new one is tried, not looped", .previous = Version::Missing,
       .next = Version::ExitsAtOnce, .starts = times(S2, 2), .status = 1, .probation_after = "0.3.2 2 0.3.1\n"},
      {.name = "a refused version is remembered until a newer one", .next = Version::ExitsAtOnce, .refused = "0.3.0\n",
       .starts = times(S2, 2) + std::string(S1), .gone_back = 1, .current_after = "0.3.1\n", .refused_after = "0.3.2\n"},
      // What a kill at each step of an installation or a roll-back leaves.
      {.name = "killed before the installation switched the pointer", .current = "0.3.1\n",
       .starts = std::string(S1), .current_after = "0.3.1\n"},
      {.name = "killed after the refusal was noted, before the pointer went back", .next = Version::ExitsAtOnce,
       .probation = "0.3.2 2 0.3.1\n", .refused = "0.3.2\n", .starts = std::string(S1), .gone_back = 1,
       .current_after = "0.3.1\n", .refused_after = "0.3.2\n"},
      {.name = "killed after the pointer went back, before the probation went", .next = Version::ExitsAtOnce,
       .current = "0.3.1\n", .probation = "0.3.2 2 0.3.1\n", .refused = "0.3.2\n", .starts = std::string(S1),
       .current_after = "0.3.1\n", .refused_after = "0.3.2\n"},
      {.name = "a damaged probation file means no probation", .next = Version::ExitsAtOnce, .probation = "0.3.2 x\n",
       .starts = std::string(S2), .status = 1},
      {.name = "a probation naming an unsafe previous folder is no probation", .next = Version::ExitsAtOnce,
       .probation = "0.3.2 2 ../../x\n", .starts = std::string(S2), .status = 1},
  };
}

TEST(Launcher, DecidesWhichVersionToStart) {
  for (const auto& c : launch_cases()) {
    SCOPED_TRACE(c.name);
    Installation installation;
    // Version::Missing writes nothing, so that version's folder is absent.
    installation.add("0.3.1", c.previous);
    installation.add("0.3.2", c.next);
    installation.set("current", c.current);
    if (c.probation != "<none>") installation.set("probation", c.probation);
    if (c.refused != "<none>") installation.set("refused", c.refused);
    Installation::Launch last{};
    int gone_back = 0;
    // The launches run one after another in the same installation, so each sees the state files
    // the one before it left.
    for (int i = 0; i < c.launches; ++i) {
      last = installation.launch();
      // Each search resumes one past the last hit, so several messages in one launch are all
      // counted.
      for (auto at = last.errors.find(GONE_BACK); at != std::string::npos; at = last.errors.find(GONE_BACK, at + 1)) {
        ++gone_back;
      }
    }
    // An empty expectation means no version ever ran, so no starts file exists.
    EXPECT_EQ(installation.get("starts"), c.starts.empty() ? "<none>" : c.starts);
    EXPECT_EQ(last.status, c.status) << last.errors;
    EXPECT_EQ(gone_back, c.gone_back) << last.errors;
    EXPECT_EQ(installation.get("current"), c.current_after);
    EXPECT_EQ(installation.get("probation"), c.probation_after);
    EXPECT_EQ(installation.get("refused"), c.refused_after);
    // Nothing half-written is left beside the state files.
    for (const auto& entry : fs::directory_iterator(installation.root())) {
      EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos) << entry.path();
    }
  }
}

TEST(Launcher, NothingToStartIsSaid) {
  Installation installation;
  installation.add("0.3.1", Version::Good);
  // Only 0.3.1 exists, and no current file was written.
  const auto missing = installation.launch();
  // 127 is the launcher's exit code when it has nothing to start.
  EXPECT_EQ(missing.status, 127);
  EXPECT_NE(missing.errors.find("no version to start in " + installation.root().string() + "/current"), std::string::npos)
      << missing.errors;
  // An empty pointer, a path, or a name with a leading dot is refused the same way, even when it
  // would lead to the 0.3.1 folder.
  for (const std::string pointer : {"", "../0.3.1\n", ".hidden\n", "0.3.1/../0.3.1\n"}) {
    installation.set("current", pointer);
    EXPECT_EQ(installation.launch().status, 127) << pointer;
  }
  // No launch ever ran a version.
  EXPECT_EQ(installation.get("starts"), "<none>");
}

// The session ending while a version on probation runs: the signal reaches the version, which is not
// started again, and the start is counted (it never became healthy).
TEST(Launcher, AStopIsPassedOnAndNotRetried) {
  Installation installation;
  installation.add("0.3.1", Version::Good);
  const fs::path ready = installation.root() / "ready";
  // A named pipe. Opening it for reading blocks until the version opens it for writing, so the
  // open itself tells the test the version is up.
  ASSERT_EQ(::mkfifo(ready.c_str(), 0644), 0);
  // This version notes its start, writes to the pipe, then replaces the shell with a long sleep,
  // so a process stays running under the launcher.
  write_text(installation.root() / "versions/0.3.2/bin/kelvara-pos",
             "#!/bin/sh\necho started >>\"" + (installation.root() / "starts").string() + "\"\necho up >\"" +
                 ready.string() + "\"\nexec sleep 600\n",
             fs::perms(0755));
  installation.set("current", "0.3.2\n");
  installation.set("probation", "0.3.2 0 0.3.1\n");

  ChildOptions options;
  options.pipe_stderr = true;
  ChildProcess launcher({installation.launcher().string()}, options);
  ASSERT_TRUE(launcher.started());
  {
    const int fd = ::open(ready.c_str(), O_RDONLY | O_CLOEXEC);  // until the version is up
    ASSERT_GE(fd, 0);
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 1);
    ::close(fd);
  }
  // SIGTERM goes to the launcher, and stop returns the raw wait status.
  const int status = launcher.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  // The launcher exits normally with the code 128 + SIGTERM rather than dying by the signal.
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_EQ(installation.get("starts"), "started\n");
  // The stopped start counts as a failure, so the count goes from 0 to 1. current is unchanged, so
  // no roll-back happened.
  EXPECT_EQ(installation.get("probation"), "0.3.2 1 0.3.1\n");
  EXPECT_EQ(installation.get("current"), "0.3.2\n");
}

}  // namespace
}  // namespace kelvara::updater
