#include "util/paths.hpp"

#include "lib/manifest.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelvara {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// XDG Base Directory Specification: an empty or relative $XDG_CONFIG_HOME is ignored.
std::expected<std::filesystem::path, std::string> config_base() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    const passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || home[0] != '/') return std::unexpected("could not determine the configuration directory");
  return std::filesystem::path(home) / ".config";
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_config_dir() {
  auto base = config_base();
  if (!base) return base;
  auto dir = *base / std::string(manifest::IDENTIFIER);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mode 0777 before the umask
  if (ec) return std::unexpected(ec.message());
  return dir;
}

std::expected<std::filesystem::path, std::string> app_config_file(std::string_view name) {
  auto dir = app_config_dir();
  if (!dir) return dir;
  return *dir / std::string(name);
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content) {
  // A fresh name beside the target, created with 0666 so that the umask applies as usual.
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmp = path.string() + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  if (fd < 0) return std::unexpected(errno_text(EEXIST));
  int err = 0;
  for (std::size_t done = 0; err == 0 && done < content.size();) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else done += static_cast<std::size_t>(n);
  }
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a directory fails here with EISDIR
      const int err = errno;
      close(fd);
      return std::unexpected(errno_text(err));
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return content;
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace kelvara
