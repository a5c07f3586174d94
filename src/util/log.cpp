#include "util/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace kelvara {

namespace {
std::atomic<LogSink> current_sink{&write_log_to_stderr};
}  // namespace

void write_log_to_stderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot be written loses the line, never the program
    done += static_cast<std::size_t>(n);
  }
}

void log_line(std::string_view line) {
  if (const LogSink sink = current_sink.load()) sink(line);
}

void set_log_sink(LogSink sink) { current_sink.store(sink); }

}  // namespace kelvara
