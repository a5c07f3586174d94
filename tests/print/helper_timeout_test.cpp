// Helper programs that never answer (a print server that hangs): each is killed with whatever it
// started once its time-out passes, and its caller says so; at the end of the program every one
// still running is killed and no new one starts.
#include "platform/cups_queue.hpp"
#include "platform/process.hpp"
#include "print/transport.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvara::print {
namespace {

using platform::ProcessError;
using platform::ProcessOptions;
using platform::run_process;
using Stage = ProcessError::Stage;

constexpr std::chrono::milliseconds SHORT_TIMEOUT{300};

// Waits until process `pid` has ended (it is gone, or a zombie its new parent has not reaped yet):
// a SIGKILL takes effect soon after kill() returns, not before. False if it still runs after a
// generous bound.
bool ends(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd exited{fd, POLLIN, 0};
  const int ready = poll(&exited, 1, 60'000);
  close(fd);
  return ready == 1;
}

// Programs of the test's own, first in PATH for the life of the object.
class FakePrograms {
 public:
  FakePrograms() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~FakePrograms() { setenv("PATH", old_path_.c_str(), 1); }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  void install(const std::string& name, const std::string& body) {
    const auto path = dir_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // A file where a fake program leaves the pid of what it started.
  [[nodiscard]] std::string pid_file() const { return (dir_.path() / "pid").string(); }
  [[nodiscard]] std::optional<pid_t> left_pid() const {
    std::ifstream in(pid_file());
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

 private:
  testing::TempDir dir_;
  std::string old_path_;
};

TEST(HelperTimeout, AProgramThatNeverEndsIsKilledWithWhatItStarted) {
  struct Case {
    const char* what;
    const char* script;  // a background `sleep` it starts leaves its pid in $PIDFILE
    std::size_t input;   // bytes on its standard input
  };
  const Case cases[] = {
      {"sleeps", "exec sleep infinity", 0},
      {"waits on what it started", "sleep infinity & echo $! > \"$PIDFILE\"; wait", 0},
      {"closes its outputs and goes on", "sleep infinity >/dev/null 2>&1 & echo $! > \"$PIDFILE\"; exec >&- 2>&-; wait",
       0},
      {"never reads a job larger than a pipe", "sleep infinity & echo $! > \"$PIDFILE\"; wait", 1 << 20},
      {"reads its job, then hangs", "cat > /dev/null; sleep infinity & echo $! > \"$PIDFILE\"; wait", 1 << 20},
      {"writes for ever", "while :; do echo tick; done", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePrograms fakes;
    fakes.install("stuck", std::string("PIDFILE='") + fakes.pid_file() + "'\n" + c.script);
    const std::vector<std::uint8_t> input(c.input, 'x');
    const auto run = run_process(
        "stuck", {},
        {.feed_stdin = c.input > 0, .input = input, .capture_stdout = true, .timeout = SHORT_TIMEOUT});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().stage, Stage::TimedOut);
    if (const auto started = fakes.left_pid()) {
      EXPECT_TRUE(ends(*started)) << "left running: " << *started;
    }
  }
}

TEST(HelperTimeout, AProgramThatEndsInTimeGivesItsOutput) {
  const auto run = run_process("sh", {"-c", "cat; echo done >&2"},
                               {.feed_stdin = true,
                                .input = std::vector<std::uint8_t>{'o', 'k'},
                                .capture_stdout = true,
                                .timeout = std::chrono::minutes(1)});
  ASSERT_TRUE(run.has_value()) << run.error().text;
  EXPECT_TRUE(run->success);
  EXPECT_EQ(run->out, "ok");
  EXPECT_EQ(run->err, "done\n");
}

TEST(HelperTimeout, APrintQueueThatNeverAnswersGivesTheCashierItsText) {
  struct Case {
    const char* what;
    const char* lp;
    std::size_t job;
  };
  const Case cases[] = {
      {"lp never reads", "exec sleep infinity", 64},
      {"lp never reads a large job", "exec sleep infinity", 1 << 20},
      {"lp reads the job, then waits for the server", "cat > /dev/null; sleep infinity & wait", 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePrograms fakes;
    fakes.install("lp", c.lp);
    const std::vector<std::uint8_t> job(c.job, 0x1B);
    EXPECT_EQ(send_system("receipt", job, SHORT_TIMEOUT),
              std::unexpected(std::string("Antrean cetak tidak menjawab. Tugas cetak mungkin belum masuk antrean; "
                                          "periksa layanan cetak lalu coba lagi.")));
  }
}

TEST(HelperTimeout, AQueueStateThatNeverComesIsNoState) {
  FakePrograms fakes;
  fakes.install("lpoptions", "echo printer-state=3; exec sleep infinity");
  EXPECT_EQ(platform::query_queue_state("receipt", SHORT_TIMEOUT), std::nullopt);
  // The same answer in time is read.
  fakes.install("lpoptions", "echo printer-state=3 printer-is-accepting-jobs=true");
  const auto state = platform::query_queue_state("receipt", std::chrono::minutes(1));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->run, platform::QueueState::Run::Idle);
}

// At the end of the program: what runs is killed, nothing new starts. Exits 0 when all holds.
[[noreturn]] void end_all_and_exit() {
  // The program says it has started on a pipe it inherits as descriptor 9.
  int up[2];
  if (pipe(up) != 0 || dup2(up[1], 9) != 9) std::_Exit(2);
  std::optional<std::expected<platform::ProcessOutput, ProcessError>> first;
  std::thread worker([&] {
    first = run_process("sh", {"-c", "echo up >&9; exec sleep infinity"},
                        {.feed_stdin = false, .input = {}, .capture_stdout = true, .timeout = std::chrono::minutes(2)});
  });
  char c = 0;
  if (read(up[0], &c, 1) != 1) std::_Exit(3);
  close(up[1]);
  close(9);
  platform::end_all_processes();
  worker.join();
  // Killed: it ran, and failed.
  if (!*first || (*first)->success) std::_Exit(4);
  const auto second = run_process("true", {}, {});
  if (second || second.error().stage != Stage::Spawn) std::_Exit(5);
  std::_Exit(0);
}

// In a child process of its own, since it holds for the rest of the process.
TEST(HelperTimeoutDeathTest, EndAllProcessesKillsWhatRunsAndStartsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_all_and_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvara::print
