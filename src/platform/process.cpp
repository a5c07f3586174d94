#include "platform/process.hpp"

#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

extern char** environ;

namespace kelvara::platform {

namespace {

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
  posix_spawnattr_setflags(&spawn.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (const int rc = posix_spawnp(&pid, program.c_str(), &spawn.actions_, &spawn.attr_, argv.data(), environ); rc != 0)
    return std::unexpected(rc);
  return pid;
}

// What went wrong while the streams were exchanged: errno values, 0 for nothing.
struct ExchangeErrors {
  int write = 0;
  int read = 0;
};

// Feeds `input` and drains both outputs together, so that neither side waits on a full pipe.
// Closes every parent end it was given.
ExchangeErrors exchange(UniqueFd in, UniqueFd out, UniqueFd err, std::span<const std::uint8_t> input,
                        ProcessOutput& result) {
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
    if (poll(fds, n, -1) < 0) {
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

}  // namespace

std::expected<ProcessOutput, ProcessError> run_process(const std::string& program, const std::vector<std::string>& args,
                                                       const ProcessOptions& options) {
  using Stage = ProcessError::Stage;
  auto fail = [](Stage stage, int err) { return std::unexpected(ProcessError{stage, errno_text(err)}); };

  auto pipes = make_pipes(options);
  if (!pipes) return fail(Stage::Spawn, pipes.error());
  const auto pid = spawn(program, args, *pipes);
  if (!pid) return fail(Stage::Spawn, pid.error());
  pipes->in.read.reset();
  pipes->out.write.reset();
  pipes->err.write.reset();
  if (options.feed_stdin && !pipes->in.write) {
    (void)reap(*pid);
    return std::unexpected(ProcessError{Stage::Stdin, {}});
  }

  ProcessOutput result;
  const auto errors = exchange(std::move(pipes->in.write), std::move(pipes->out.read), std::move(pipes->err.read),
                               options.input, result);
  const auto status = reap(*pid);
  if (errors.write != 0 && errors.write != EPIPE) return fail(Stage::Write, errors.write);
  if (errors.read != 0) return fail(Stage::Wait, errors.read);
  if (!status) return fail(Stage::Wait, status.error());
  result.success = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  result.input_cut_short = errors.write == EPIPE;
  return result;
}

}  // namespace kelvara::platform
