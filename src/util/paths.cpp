#include "util/paths.hpp"

#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kelvara {

namespace {

// XDG Base Directory Specification: an empty or relative $<variable> is ignored, and the default
// is $HOME/<fallback>.
std::expected<std::filesystem::path, std::string> xdg_base(const char* variable, std::string_view fallback) {
  if (const char* xdg = std::getenv(variable); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    const passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || home[0] != '/') return std::unexpected("could not determine the home directory");
  return std::filesystem::path(home) / std::string(fallback);
}

std::expected<std::filesystem::path, std::string> app_dir(const char* variable, std::string_view fallback,
                                                          std::string_view app_id) {
  auto base = xdg_base(variable, fallback);
  if (!base) return base;
  auto dir = *base / std::string(app_id);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mode 0777 before the umask
  if (ec) return std::unexpected(ec.message());
  return dir;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_config_dir(std::string_view app_id) {
  return app_dir("XDG_CONFIG_HOME", ".config", app_id);
}

std::expected<std::filesystem::path, std::string> app_state_dir(std::string_view app_id) {
  return app_dir("XDG_STATE_HOME", ".local/state", app_id);
}

std::expected<std::filesystem::path, std::string> app_config_file(std::string_view app_id, std::string_view name) {
  auto dir = app_config_dir(app_id);
  if (!dir) return dir;
  return *dir / std::string(name);
}

namespace {

// "<target><TEMP_FILE_MARK><pid>-<n>": the one place that spells out a temporary file's name.
std::string temp_file_name(const std::string& target, pid_t pid, unsigned n) {
  return target + std::string(TEMP_FILE_MARK) + std::to_string(pid) + "-" + std::to_string(n);
}

// The writer's pid, when `name` is a temporary file of ours for the target named `target`.
std::optional<pid_t> temp_file_writer(std::string_view name, std::string_view target) {
  if (!name.starts_with(target) || !name.substr(target.size()).starts_with(TEMP_FILE_MARK)) return std::nullopt;
  const std::string_view rest = name.substr(target.size() + TEMP_FILE_MARK.size());
  pid_t pid = 0;
  const auto [pid_end, pid_error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (pid_error != std::errc() || pid <= 0 || pid_end == rest.data() + rest.size() || *pid_end != '-')
    return std::nullopt;
  unsigned n = 0;
  const auto [n_end, n_error] = std::from_chars(pid_end + 1, rest.data() + rest.size(), n);
  if (n_error != std::errc() || n_end != rest.data() + rest.size() || n_end == pid_end + 1) return std::nullopt;
  return pid;
}

bool process_running(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }


}  // namespace

std::size_t remove_stale_temp_files(const std::filesystem::path& path) {
  const std::string target = path.filename().string();
  if (target.empty()) return 0;
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const UniqueFd dir_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return 0;
  const int listed_fd = dup(dir_fd.get());  // closedir closes the descriptor it is given
  if (listed_fd < 0) return 0;
  DIR* dir = fdopendir(listed_fd);
  if (!dir) {
    close(listed_fd);
    return 0;
  }
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    const auto writer = temp_file_writer(name, target);
    if (!writer) continue;
    struct stat st{};
    if (fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (process_running(*writer) && now - modified < STALE_TEMP_FILE_AGE) continue;
    if (unlinkat(dir_fd.get(), entry->d_name, 0) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}

namespace {

// The file that writing `path` changes: `path` itself or, when it is a symbolic link, the file its
// links lead to (which need not exist yet), as an in-place write would.
std::expected<std::filesystem::path, std::string> write_target(const std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit (ELOOP)
  std::filesystem::path target = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st{};
    if (lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return target;
      return std::unexpected(errno_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) return target;
    std::error_code ec;
    const auto link = std::filesystem::read_symlink(target, ec);
    if (ec) return std::unexpected(ec.message());
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return std::unexpected(errno_text(ELOOP));
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content) {
  const auto target = write_target(path);
  if (!target) return std::unexpected(target.error());
  // The replacement keeps the mode and, where the system lets us, the owner of the file it replaces.
  struct stat old{};
  const bool replaces = stat(target->c_str(), &old) == 0 && S_ISREG(old.st_mode);
  (void)remove_stale_temp_files(*target);
  // A fresh name beside the target, created with 0666 so that the umask applies as usual to a new file.
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmp = temp_file_name(target->string(), getpid(), counter++);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replaces ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  if (fd < 0) return std::unexpected(errno_text(EEXIST));
  int err = 0;
  if (replaces) {
    if (old.st_uid != geteuid() || old.st_gid != getegid()) (void)fchown(fd, old.st_uid, old.st_gid);
    // After the owner: changing it may clear the set-id bits.
    if (fchmod(fd, old.st_mode & 07777) != 0) err = errno;
  }
  for (std::size_t done = 0; err == 0 && done < content.size();) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else done += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the name does, so a crash leaves the old file or the new one.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), target->c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  // And the rename itself: the folder's entry is on the disk once this returns (best effort).
  const auto folder = target->has_parent_path() ? target->parent_path() : std::filesystem::path(".");
  if (const UniqueFd dir_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd.get() >= 0) {
    (void)fsync(dir_fd.get());
  }
  return {};
}

namespace {

enum class ReadFailure { Missing, Other };

struct ReadError {
  ReadFailure kind;
  std::string text;
};

// Whole regular files only, at most max_bytes. The type is checked by name before opening (opening
// a device or a FIFO can block or act) and again on the open descriptor (the name may change between).
std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const auto failure = [](int err) {
    return std::unexpected(ReadError{err == ENOENT ? ReadFailure::Missing : ReadFailure::Other, errno_text(err)});
  };
  const auto refusal = [](std::string text) { return std::unexpected(ReadError{ReadFailure::Other, std::move(text)}); };
  const auto too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode)) return refusal("not a regular file");
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return failure(errno);
  if (fstat(fd.get(), &st) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode)) return refusal("not a regular file");
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) return refusal(too_large);
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16384];
  for (;;) {
    const ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    if (n == 0) break;
    // The file may have grown since fstat.
    if (static_cast<std::size_t>(n) > max_bytes - content.size()) return refusal(too_large);
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_settings_file(const std::filesystem::path& path,
                                                                         std::size_t max_bytes) {
  auto content = read_regular_file(path, max_bytes);
  if (content) return std::optional<std::string>(std::move(*content));
  if (content.error().kind == ReadFailure::Missing) return std::optional<std::string>();
  return std::unexpected(std::move(content.error().text));
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto content = read_regular_file(path, max_bytes);
  if (!content) return std::unexpected(std::move(content.error().text));
  return std::move(*content);
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace kelvara
