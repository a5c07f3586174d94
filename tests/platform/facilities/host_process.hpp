#pragma once

// The facility host program (and any other) with pipes on its standard streams.

#include "support/child_process.hpp"

#include <map>
#include <string>
#include <vector>

namespace kelvara::test {

// How long any single expected event may take before a test gives up on it.
inline constexpr auto EVENT_DEADLINE = testing::CHILD_EVENT_DEADLINE;

class HostProcess : public testing::ChildProcess {
 public:
  HostProcess(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& cwd = {})
      : ChildProcess(argv_of(program, args), options_of(env, cwd)) {}

 private:
  static std::vector<std::string> argv_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static testing::ChildOptions options_of(const std::map<std::string, std::string>& env, const std::string& cwd) {
    testing::ChildOptions options;
    options.env = env;
    options.cwd = cwd;
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
    return options;
  }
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
