#pragma once

// Runs a program with pipes on its standard streams and reads its output line by line, waiting
// on the pipe (poll) for as long as a generous deadline allows.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kelvara::test {

// How long any single expected event may take before a test gives up on it.
inline constexpr std::chrono::seconds EVENT_DEADLINE{30};

class HostProcess {
 public:
  HostProcess(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& cwd = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v == "<unset>") merged.erase(k);
      else merged[k] = v;
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~HostProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }

  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] auto n = write(in_, text.data(), text.size());
  }

  // The next output line that satisfies `match`; lines passed over stay in seen(). None when the
  // output ends or the deadline passes first.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
    for (;;) {
      while (cursor_ < lines_.size()) {
        const auto& line = lines_[cursor_++];
        if (match(line)) return line;
      }
      if (!read_more(out_, out_buffer_, lines_, deadline)) return std::nullopt;
    }
  }
  std::optional<std::string> wait_prefix(const std::string& prefix) {
    return wait_line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  // Waits for the process to end; its exit status, or -1 when it did not exit normally.
  int wait_exit() {
    if (!status_) {
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return *status_;
  }

  // Everything the process wrote to standard error, once it has ended.
  std::string error_output() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(err_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  // Every output line read so far.
  [[nodiscard]] const std::vector<std::string>& seen() const { return lines_; }
  // Reads the rest of the output (until the process closes it).
  void drain() {
    const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
    while (read_more(out_, out_buffer_, lines_, deadline)) {
    }
  }

 private:
  static bool read_more(int fd, std::string& buffer, std::vector<std::string>& lines,
                        std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      lines.push_back(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
  std::string out_buffer_;
  std::vector<std::string> lines_;
  std::size_t cursor_ = 0;
};

// Runs a command to its end and gives its standard output.
inline std::string run_output(const std::vector<std::string>& command) {
  HostProcess p(command.front(), {command.begin() + 1, command.end()}, {});
  p.drain();
  p.wait_exit();
  std::string text;
  for (const auto& l : p.seen()) text += l + "\n";
  return text;
}

}  // namespace kelvara::test
