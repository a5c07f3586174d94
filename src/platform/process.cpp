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

}  // namespace

std::expected<ProcessOutput, ProcessError> run_process(const std::string& program, const std::vector<std::string>& args,
                                                       const ProcessOptions& options) {
  using Stage = ProcessError::Stage;
  auto fail = [](Stage stage, int err) { return std::unexpected(ProcessError{stage, errno_text(err)}); };

  Pipe in, out, err;
  if (options.feed_stdin) {
    auto p = make_pipe();
    if (!p) return fail(Stage::Spawn, p.error());
    in = std::move(*p);
  }
  if (options.capture_stdout) {
    auto p = make_pipe();
    if (!p) return fail(Stage::Spawn, p.error());
    out = std::move(*p);
  }
  {
    auto p = make_pipe();
    if (!p) return fail(Stage::Spawn, p.error());
    err = std::move(*p);
  }

  SpawnAttributes spawn;
  if (in.read) posix_spawn_file_actions_adddup2(&spawn.actions_, in.read.get(), STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&spawn.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out.write) posix_spawn_file_actions_adddup2(&spawn.actions_, out.write.get(), STDOUT_FILENO);
  else posix_spawn_file_actions_addopen(&spawn.actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions_, err.write.get(), STDERR_FILENO);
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
    return fail(Stage::Spawn, rc);
  in.read.reset();
  out.write.reset();
  err.write.reset();

  if (options.feed_stdin && !in.write) {
    (void)reap(pid);
    return std::unexpected(ProcessError{Stage::Stdin, {}});
  }
  if (in.write) fcntl(in.write.get(), F_SETFL, fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);

  // Feed the input and drain both outputs together, so that neither side waits on a full pipe.
  ProcessOutput result;
  std::size_t written = 0;
  int write_error = 0, read_error = 0;
  if (in.write && options.input.empty()) in.write.reset();
  {
    SigpipeBlock block_sigpipe;
    char buffer[4096];
    while (in.write || out.read || err.read) {
      pollfd fds[3];
      nfds_t n = 0;
      int which[3];
      if (in.write) which[n] = 0, fds[n++] = {in.write.get(), POLLOUT, 0};
      if (out.read) which[n] = 1, fds[n++] = {out.read.get(), POLLIN, 0};
      if (err.read) which[n] = 2, fds[n++] = {err.read.get(), POLLIN, 0};
      if (poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        read_error = errno;
        break;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (which[i] == 0) {
          const ssize_t w = ::write(in.write.get(), options.input.data() + written, options.input.size() - written);
          if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          if (w < 0) {
            // The output is still read to the end: it usually says why the input was refused.
            write_error = errno;
            in.write.reset();
            continue;
          }
          written += static_cast<std::size_t>(w);
          if (written == options.input.size()) in.write.reset();  // end of input
          continue;
        }
        UniqueFd& fd = which[i] == 1 ? out.read : err.read;
        std::string& sink = which[i] == 1 ? result.out : result.err;
        const ssize_t r = ::read(fd.get(), buffer, sizeof buffer);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) read_error = errno;
        if (r <= 0) {
          fd.reset();
          continue;
        }
        sink.append(buffer, static_cast<std::size_t>(r));
      }
      if (read_error != 0) break;
    }
  }
  in.write.reset();
  out.read.reset();
  err.read.reset();

  const auto status = reap(pid);
  if (write_error != 0 && write_error != EPIPE) return fail(Stage::Write, write_error);
  if (read_error != 0) return fail(Stage::Wait, read_error);
  if (!status) return fail(Stage::Wait, status.error());
  result.success = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  result.input_cut_short = write_error == EPIPE;
  return result;
}

}  // namespace kelvara::platform
