#pragma once

// A program the tests start and stop: its standard streams inherited or on pipes, its output read
// line by line while waiting on the pipe (poll) for as long as a generous deadline allows. It is
// ended (SIGTERM, then waited for) when this goes away, and killed by the system when the test
// process dies first.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kelvara::testing {

// How long any single expected line may take before a test gives up on it.
inline constexpr std::chrono::seconds CHILD_EVENT_DEADLINE{30};

struct ChildOptions {
  std::map<std::string, std::string> env;  // added or replaced; the value "<unset>" removes
  std::string cwd;                         // empty: this process's
  bool pipe_stdin = false;                 // else all three are inherited
  bool pipe_stdout = false;
  bool pipe_stderr = false;

  [[nodiscard]] static ChildOptions reading_stdout() {
    ChildOptions options;
    options.pipe_stdout = true;
    return options;
  }
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // argv[0] is looked up in PATH unless it holds a "/". The child gets SIGKILL when the thread
  // that starts it ends, so a test process that is killed or crashes leaves no program behind:
  // start children from the test's own thread.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {}) {
    if (argv.empty()) return;
    const std::string program = find_program(argv[0]);
    // Everything the child needs is made before fork: between fork and exec a threaded process
    // may only make system calls.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : merged_environment(options.env)) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, failed[2] = {-1, -1};
    const auto close_all = [&] {
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], failed[0], failed[1]})
        if (fd >= 0) close(fd);
    };
    if ((options.pipe_stdin && pipe2(in, O_CLOEXEC)) || (options.pipe_stdout && pipe2(out, O_CLOEXEC)) ||
        (options.pipe_stderr && pipe2(err, O_CLOEXEC)) || pipe2(failed, O_CLOEXEC)) {
      close_all();
      return;
    }
    const pid_t parent = getpid();
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    pid_ = fork();
    if (pid_ == 0) {
      // The parent may have died before the signal was armed.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      const bool ready = (in[0] < 0 || dup2(in[0], STDIN_FILENO) >= 0) && (out[1] < 0 || dup2(out[1], STDOUT_FILENO) >= 0) &&
                         (err[1] < 0 || dup2(err[1], STDERR_FILENO) >= 0) && (!cwd || chdir(cwd) == 0);
      if (ready) execve(program.c_str(), args.data(), envp.data());
      const int error = errno;
      [[maybe_unused]] auto n = write(failed[1], &error, sizeof error);
      _exit(127);
    }
    // The failure pipe closes without a word when the program has started.
    close(failed[1]);
    failed[1] = -1;
    int error = 0;
    ssize_t n = 0;
    while (pid_ > 0 && (n = read(failed[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (pid_ > 0 && n > 0) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (pid_ < 0) {
      close_all();
      return;
    }
    for (int fd : {in[0], out[1], err[1], failed[0]})
      if (fd >= 0) close(fd);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~ChildProcess() { release(); }
  ChildProcess(ChildProcess&& other) noexcept { take(other); }
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // One line to its standard input.
  void send(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] auto n = write(in_, text.data(), text.size());
  }

  // The next output line that satisfies `match`; lines passed over stay in seen(). None when the
  // output ends or the deadline passes first.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + CHILD_EVENT_DEADLINE;
    for (;;) {
      while (cursor_ < lines_.size()) {
        const auto& line = lines_[cursor_++];
        if (match(line)) return line;
      }
      if (!read_more(deadline)) return std::nullopt;
    }
  }
  std::optional<std::string> wait_prefix(const std::string& prefix) {
    return wait_line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  std::optional<std::string> next_line() {
    return wait_line([](const std::string&) { return true; });
  }

  // Every output line read so far.
  [[nodiscard]] const std::vector<std::string>& seen() const { return lines_; }
  // Reads the rest of the output (until the process closes it).
  void drain() {
    const auto deadline = std::chrono::steady_clock::now() + CHILD_EVENT_DEADLINE;
    while (read_more(deadline)) {
    }
  }

  // Sends `signal` unless the process has already been waited for, then waits; the status as
  // waitpid gives it (-1 when nothing was started).
  int stop(int signal = SIGTERM) {
    if (pid_ > 0 && !status_) kill(pid_, signal);
    return reap();
  }

  // Waits for the process to end; its exit status, or -1 when it did not exit normally.
  int wait_exit() {
    const int status = reap();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Everything the process wrote to standard error, once it has ended.
  std::string error_output() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(err_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

 private:
  // The file that execvp would run for `name`: PATH is searched here, before fork.
  static std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
      std::size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      const std::string folder = end == start ? "." : folders.substr(start, end - start);
      const std::string candidate = folder + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return name;
  }

  static std::map<std::string, std::string> merged_environment(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
      if (v == "<unset>") merged.erase(k);
      else merged[k] = v;
    }
    return merged;
  }

  int reap() {
    if (!status_) {
      if (pid_ <= 0) return -1;
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = status;
    }
    return *status_;
  }

  bool read_more(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
      lines_.push_back(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
    }
    return true;
  }

  void release() {
    (void)stop();
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
    in_ = out_ = err_ = -1;
  }

  void take(ChildProcess& other) {
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    buffer_ = std::move(other.buffer_);
    lines_ = std::move(other.lines_);
    cursor_ = std::exchange(other.cursor_, 0);
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::size_t cursor_ = 0;
};

}  // namespace kelvara::testing
