/*
 * Sends each log line to a swappable standard-error sink, an atomic function pointer, and, once a
 * path is set, to a size-limited file whose path and limit sit behind one mutex. append_to_file
 * reopens the file for each line, stamps it with UTC time, and first renames the file to
 * "<path>.1" when the line would pass the limit.
 */
#include "util/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

namespace kelvara {

namespace {

std::atomic<LogSink> current_sink{&write_log_to_stderr};

struct LogFile {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
  std::size_t max_bytes = MAX_LOG_FILE_BYTES;
};

LogFile& log_file() {
  static LogFile* const file = new LogFile;  // outlives every thread that may still log at exit
  return *file;
}

// write may take fewer bytes than offered, so this loops until all are written; an interrupted
// call is retried.
void write_all(int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot be written loses the line, never the program
    done += static_cast<std::size_t>(n);
  }
}

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Opened for each line: a file moved aside or deleted by someone else is simply begun again.
void append_to_file(std::string_view line) {
  LogFile& file = log_file();
  const std::lock_guard lock(file.mutex);
  if (!file.path) return;
  const std::string text = utc_now() + " " + std::string(line) + "\n";
  // O_NOFOLLOW refuses a symbolic link at the path and O_NONBLOCK keeps a FIFO from stalling the
  // open; the fstat test below then drops anything but a regular file.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(file.path->c_str(), flags, 0600);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  // With the default limit of 1,048,576, a 1,048,500-byte file plus a 100-byte line makes
  // 1,048,600, so the file rotates; an empty file is always written, so a line longer than the
  // limit still lands in a fresh file.
  if (static_cast<std::size_t>(st.st_size) + text.size() > file.max_bytes && st.st_size > 0) {
    ::close(fd);
    std::filesystem::path old = *file.path;
    old += ".1";
    if (::rename(file.path->c_str(), old.c_str()) != 0) return;
    // O_EXCL: if a file reappeared at the path after the rename, the line is dropped.
    fd = ::open(file.path->c_str(), flags | O_EXCL, 0600);
    if (fd < 0) return;
  }
  write_all(fd, text);
  ::close(fd);
}

}  // namespace

void write_log_to_stderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_all(STDERR_FILENO, text);
}

void log_line(std::string_view line) {
  // Loaded once, so a null stored meanwhile is never called.
  if (const LogSink sink = current_sink.load()) sink(line);
  append_to_file(line);
}

void log_note(std::string_view line) { append_to_file(line); }

void set_log_sink(LogSink sink) { current_sink.store(sink); }

void start_log_file(const std::filesystem::path& path, std::size_t max_bytes) {
  LogFile& file = log_file();
  const std::lock_guard lock(file.mutex);
  file.path = path;
  file.max_bytes = max_bytes;
}

void stop_log_file() {
  LogFile& file = log_file();
  const std::lock_guard lock(file.mutex);
  file.path.reset();
}

}  // namespace kelvara
