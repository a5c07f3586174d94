#include "kelvara-print/tool_support.hpp"

#include "util/paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace kelvara::print_tool {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Closes now, so that a failing close (a device that could not take the last bytes) is seen.
  [[nodiscard]] int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

bool streams(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode); }

std::string too_large(std::size_t limit) { return "lebih besar dari " + std::to_string(limit) + " byte"; }

// Writes everything to a descriptor opened for writing through (a FIFO or a device).
std::expected<void, std::string> write_through(const std::string& path, std::span<const std::uint8_t> bytes) {
  // Blocking, as `cat > fifo` is: a FIFO waits here for its reader. No O_CREAT and no O_TRUNC:
  // the node is used as it is.
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  // Replaced by something else since it was looked at: writing into a regular file without
  // truncating it would leave its old tail behind.
  if (!streams(st.st_mode)) return std::unexpected("berkas berubah saat dibuka");
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) return std::unexpected(errno_text(EIO));
    done += static_cast<std::size_t>(n);
  }
  if (fd.close() != 0 && errno != EINTR) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_input(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO or a terminal must not wait before its type is known.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode) && !streams(st.st_mode)) return std::unexpected("bukan berkas biasa, FIFO atau perangkat karakter");
  std::vector<std::uint8_t> bytes;
  if (S_ISREG(st.st_mode)) {
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(too_large(limit));
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  // Read in pieces up to one byte past the limit (a file may grow after fstat, a stream has no
  // size). Waiting in poll() before each read also waits for a FIFO's writer: until one has come
  // and gone, a FIFO opened without blocking reads as empty, but does not poll as ended.
  std::uint8_t chunk[65536];
  for (;;) {
    pollfd pfd{fd.get(), POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    const std::size_t room = limit + 1 - bytes.size();
    const ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, room));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (bytes.size() > limit) return std::unexpected(too_large(limit));
  }
  return bytes;
}

std::expected<void, std::string> write_output(const std::string& path, std::span<const std::uint8_t> bytes) {
  const auto atomically = [&](const std::string& file) {
    return write_file_atomic(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return atomically(path);  // a new file
    return std::unexpected(errno_text(errno));
  }
  std::string target = path;
  if (S_ISLNK(st.st_mode)) {
    // The link stays a link: its target is what gets the bytes.
    std::error_code ec;
    target = std::filesystem::canonical(path, ec).string();
    if (ec) return std::unexpected(ec.message());
    if (stat(target.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  }
  if (streams(st.st_mode)) return write_through(target, bytes);
  if (!S_ISREG(st.st_mode)) return std::unexpected("bukan berkas biasa, FIFO atau perangkat karakter");
  return atomically(target);
}

}  // namespace kelvara::print_tool
