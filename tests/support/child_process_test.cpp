// The tests' child processes: started, read and ended; and gone with a test process that is killed.
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace kelvara::testing {
namespace {

// Whether `pid` still runs: not gone and not a zombie waiting for a parent that does not reap it.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto state = text.find(") ");
  return state != std::string::npos && text[state + 2] != 'Z';
}

TEST(ChildProcess, StartsReadsAndEnds) {
  ChildProcess echo({"sh", "-c", "echo one; echo two >&2; echo three"},
                    ChildOptions{.env = {}, .cwd = "/", .pipe_stdin = false, .pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(echo.started());
  EXPECT_EQ(echo.wait_prefix("th").value_or("<none>"), "three");
  EXPECT_EQ(echo.wait_exit(), 0);
  EXPECT_EQ(echo.error_output(), "two\n");
  EXPECT_FALSE(ChildProcess({"kelvara-no-such-program"}).started());
}

TEST(ChildProcess, DiesWithAKilledTestProcess) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ChildProcess sleeper({"sleep", "300"});
    const pid_t pid = sleeper.pid();
    if (write(report[1], &pid, sizeof pid) != sizeof pid) _exit(2);
    pause();
    _exit(0);
  }
  close(report[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  close(report[0]);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(running(sleeper));
  kill(test, SIGKILL);
  ASSERT_EQ(waitpid(test, nullptr, 0), test);
  const auto deadline = std::chrono::steady_clock::now() + CHILD_EVENT_DEADLINE;
  while (running(sleeper) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running(sleeper));
}

}  // namespace
}  // namespace kelvara::testing
