#include "platform/process.hpp"

#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

extern char** environ;

namespace kelvara::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The longest time-out honoured: a larger one would overflow the deadline.
constexpr std::chrono::hours LONGEST_TIMEOUT{24 * 365};

// Milliseconds for poll() until `deadline`, rounded up so that a wake-up is never early.
int poll_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// The children started here and not yet reaped (each leads its own process group), and whether
// more may start. A pid is forgotten just before its child is reaped, so a listed pid is never
// one the system has given to another process.
struct Running {
  std::mutex mutex;
  std::vector<pid_t> pids;
  bool ended = false;
};

// Never destroyed: a worker thread may still reap a child while the process exits.
Running& running() {
  static Running* const list = new Running;
  return *list;
}

void forget_child(pid_t pid) {
  Running& list = running();
  const std::lock_guard lock(list.mutex);
  std::erase(list.pids, pid);
}

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Blocks SIGPIPE on this thread while the child's input is written, and swallows a SIGPIPE that
// a write raised, so that a program that exits before reading everything gives EPIPE instead of
// ending this process.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Waits for the child, retrying on EINTR. Returns the wait status or the errno.
std::expected<int, int> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// The child's ends of its pipes and the parent's ends; a missing pipe means /dev/null.
struct ChildPipes {
  Pipe in, out, err;
};

std::expected<ChildPipes, int> make_pipes(const ProcessOptions& options) {
  ChildPipes pipes;
  for (auto [wanted, pipe] : {std::pair{options.feed_stdin, &pipes.in}, std::pair{options.capture_stdout, &pipes.out},
                              std::pair{true, &pipes.err}}) {
    if (!wanted) continue;
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    *pipe = std::move(*made);
  }
  return pipes;
}

// Starts `program` (looked up on PATH) with the pipes' child ends as its standard streams; returns
// its pid or the error number.
std::expected<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& args,
                                const ChildPipes& pipes) {
  SpawnAttributes spawn;
  if (pipes.in.read) posix_spawn_file_actions_adddup2(&spawn.actions_, pipes.in.read.get(), STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&spawn.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (pipes.out.write) posix_spawn_file_actions_adddup2(&spawn.actions_, pipes.out.write.get(), STDOUT_FILENO);
  else posix_spawn_file_actions_addopen(&spawn.actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions_, pipes.err.write.get(), STDERR_FILENO);
  // Worker threads may block every signal and the process may ignore SIGPIPE; the child gets neither.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&spawn.attr_, &none);
  posix_spawnattr_setsigdefault(&spawn.attr_, &defaults);
  // A group of its own: a time-out kills what it started too (a shell script's children), so
  // that nothing keeps its pipes open.
  posix_spawnattr_setpgroup(&spawn.attr_, 0);
  posix_spawnattr_setflags(&spawn.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Listed under the same lock, so that end_all_processes() misses no child that is starting.
  Running& list = running();
  const std::lock_guard lock(list.mutex);
  if (list.ended) return std::unexpected(ECANCELED);
  pid_t pid = -1;
  if (const int rc = posix_spawnp(&pid, program.c_str(), &spawn.actions_, &spawn.attr_, argv.data(), environ); rc != 0)
    return std::unexpected(rc);
  list.pids.push_back(pid);
  return pid;
}

// What went wrong while the streams were exchanged: errno values, 0 for nothing.
struct ExchangeErrors {
  int write = 0;
  int read = 0;
  bool timed_out = false;
};

// Feeds `input` and drains both outputs together, so that neither side waits on a full pipe,
// until both outputs end or `deadline` passes. Closes every parent end it was given.
ExchangeErrors exchange(UniqueFd in, UniqueFd out, UniqueFd err, std::span<const std::uint8_t> input,
                        Clock::time_point deadline, ProcessOutput& result) {
  ExchangeErrors errors;
  std::size_t written = 0;
  if (in && input.empty()) in.reset();
  if (in) fcntl(in.get(), F_SETFL, fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  SigpipeBlock block_sigpipe;
  char buffer[4096];
  while (in || out || err) {
    pollfd fds[3];
    UniqueFd* owner[3];
    nfds_t n = 0;
    for (UniqueFd* fd : {&in, &out, &err}) {
      if (!*fd) continue;
      owner[n] = fd;
      fds[n++] = {fd->get(), static_cast<short>(fd == &in ? POLLOUT : POLLIN), 0};
    }
    // Checked before every wait: a program that keeps writing does not keep its time going.
    const int wait = poll_timeout(deadline);
    const int ready = wait == 0 ? 0 : poll(fds, n, wait);
    if (ready == 0) {
      errors.timed_out = true;
      return errors;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      errors.read = errno;
      return errors;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = *owner[i];
      if (&fd == &in) {
        const ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w < 0) {
          // The output is still read to the end: it usually says why the input was refused.
          errors.write = errno;
          in.reset();
          continue;
        }
        written += static_cast<std::size_t>(w);
        if (written == input.size()) in.reset();  // end of input
        continue;
      }
      const ssize_t r = ::read(fd.get(), buffer, sizeof buffer);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r < 0) errors.read = errno;
      if (r <= 0) {
        fd.reset();
        continue;
      }
      (&fd == &out ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
    }
    if (errors.read != 0) return errors;
  }
  return errors;
}

// Waits until the child has exited (without reaping it) or `deadline` passes; false when it
// passed. A program may close its outputs and go on running. Without a pidfd (a kernel before
// 5.3) the wait is for the exit alone.
bool await_exit(pid_t pid, Clock::time_point deadline) {
  // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  const UniqueFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!exited) return true;
  for (;;) {
    pollfd fd{exited.get(), POLLIN, 0};
    const int wait = poll_timeout(deadline);
    const int ready = wait == 0 ? poll(&fd, 1, 0) : poll(&fd, 1, wait);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace

void end_all_processes() {
  Running& list = running();
  const std::lock_guard lock(list.mutex);
  list.ended = true;
  for (const pid_t pid : list.pids) kill(-pid, SIGKILL);
}

std::expected<ProcessOutput, ProcessError> run_process(const std::string& program, const std::vector<std::string>& args,
                                                       const ProcessOptions& options) {
  using Stage = ProcessError::Stage;
  auto fail = [](Stage stage, int err) { return std::unexpected(ProcessError{stage, errno_text(err)}); };

  const auto deadline =
      Clock::now() + std::clamp<std::chrono::milliseconds>(options.timeout, std::chrono::milliseconds::zero(),
                                                           LONGEST_TIMEOUT);
  auto pipes = make_pipes(options);
  if (!pipes) return fail(Stage::Spawn, pipes.error());
  const auto pid = spawn(program, args, *pipes);
  if (!pid) return fail(Stage::Spawn, pid.error());
  // Reaped only once forgotten: until then end_all_processes() may still signal its group.
  const auto end = [pid = *pid] {
    forget_child(pid);
    return reap(pid);
  };
  pipes->in.read.reset();
  pipes->out.write.reset();
  pipes->err.write.reset();
  if (options.feed_stdin && !pipes->in.write) {
    kill(-*pid, SIGKILL);
    (void)end();
    return std::unexpected(ProcessError{Stage::Stdin, {}});
  }

  ProcessOutput result;
  const auto errors = exchange(std::move(pipes->in.write), std::move(pipes->out.read), std::move(pipes->err.read),
                               options.input, deadline, result);
  if (errors.timed_out || !await_exit(*pid, deadline)) {
    kill(-*pid, SIGKILL);
    (void)end();
    return std::unexpected(ProcessError{Stage::TimedOut, {}});
  }
  const auto status = end();
  if (errors.write != 0 && errors.write != EPIPE) return fail(Stage::Write, errors.write);
  if (errors.read != 0) return fail(Stage::Wait, errors.read);
  if (!status) return fail(Stage::Wait, status.error());
  result.success = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  result.input_cut_short = errors.write == EPIPE;
  return result;
}

}  // namespace kelvara::platform
