/*
 * Unpacks a gzip-compressed tar package held in memory into an existing folder, refusing any entry
 * that could reach outside it. The folder is opened once, and every entry is placed by walking its
 * name's components with openat from that descriptor without following links, so no path is looked
 * up by name twice. Unpacker counts entries and bytes against the limits, creates files
 * exclusively so a repeated name fails, and checks each symbolic link's target by name. When all
 * entries are in, check_links resolves every link on disk. The first error stops the unpacking,
 * and entries already written stay in the folder.
 */
#include "updater/unpack.hpp"

#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace kelvara::updater {

namespace fs = std::filesystem;

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

using Components = std::vector<std::string>;

std::string ticked(std::string_view name) { return "`" + std::string(name) + "`"; }

// The name's components without empty and "." ones. Absolute names and ".." are refused: every
// entry must land inside the folder it is unpacked into.
std::expected<Components, std::string> split_entry_name(std::string_view name) {
  // The length is checked before splitting, so an overlong name costs no allocation.
  if (name.size() > MAX_ENTRY_PATH) return std::unexpected("entry name longer than " + std::to_string(MAX_ENTRY_PATH));
  if (name.starts_with('/')) return std::unexpected("entry " + ticked(name) + " has an absolute name");
  Components parts;
  std::size_t start = 0;
  // `<=` also visits the empty piece after a trailing slash; for example "a//./b/" gives {"a",
  // "b"}, and "./" gives no components.
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::unexpected("entry " + ticked(name) + " leaves the program folder");
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Opens the folder `parts` names below `root` without following links, creating missing folders.
std::expected<UniqueFd, std::string> open_folder(int root, std::span<const std::string> parts, bool create,
                                                 std::string_view entry) {
  // A duplicate of root, so the returned descriptor is owned on its own; with no components it is
  // simply that duplicate.
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno_text(errno));
  for (const auto& part : parts) {
    int fd = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Only a missing folder is created; EEXIST from mkdirat is accepted, and the folder is then
    // opened again with the same no-follow flags.
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected("entry " + ticked(entry) + ": " + errno_text(errno));
      }
      fd = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // O_NOFOLLOW makes a link in the path fail with ELOOP, and a regular file fails with
      // ENOTDIR.
      if (errno == ELOOP || errno == ENOTDIR) {
        return std::unexpected("entry " + ticked(entry) + " goes through a link or a file");
      }
      return std::unexpected("entry " + ticked(entry) + ": " + errno_text(errno));
    }
    current = UniqueFd(fd);
  }
  return current;
}

// Loops over short writes and retries a write that a signal interrupted; any other error returns
// false with errno set.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A link target, resolved from the link's own folder, must not leave the unpack folder by name.
bool target_stays_inside(std::span<const std::string> link_folder, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t depth = link_folder.size();
  std::size_t start = 0;
  while (start <= target.size()) {
    const auto end = std::min(target.find('/', start), target.size());
    const std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

class Unpacker {
 public:
  Unpacker(int root, const UnpackLimits& limits) : root_(root), limits_(limits) {}

  std::expected<void, std::string> entry(archive* a, archive_entry* e) {
    // Counted before any other check, so a refused entry and the "./" entry also use up the limit.
    if (++entries_ > limits_.entries) {
      return std::unexpected("more than " + std::to_string(limits_.entries) + " entries");
    }
    const char* raw_name = archive_entry_pathname_utf8(e);
    // Falls back to the raw name when it has no UTF-8 form.
    if (!raw_name) raw_name = archive_entry_pathname(e);
    if (!raw_name) return std::unexpected("entry without a name");
    const std::string_view name = raw_name;
    auto parts = split_entry_name(name);
    if (!parts) return std::unexpected(parts.error());
    const auto type = archive_entry_filetype(e);
    if (parts->empty()) {
      if (type == AE_IFDIR) return {};  // the folder itself ("./")
      return std::unexpected("entry " + ticked(name) + " has no name inside the folder");
    }
    const std::string last = parts->back();
    const std::span<const std::string> folder(parts->data(), parts->size() - 1);

    // A hard-link entry is handled as a link whatever file type its header gives.
    if (const char* hardlink = archive_entry_hardlink(e)) return hard_link(name, folder, last, hardlink);
    switch (type) {
      case AE_IFDIR:
        return directory(name, *parts);
      case AE_IFREG:
        return file(a, e, name, folder, last);
      case AE_IFLNK:
        return symlink(e, name, folder, last);
      default:
        return std::unexpected("entry " + ticked(name) + " is a device, pipe or socket");
    }
  }

 private:
  std::expected<void, std::string> directory(std::string_view name, std::span<const std::string> parts) {
    auto opened = open_folder(root_, parts, true, name);
    if (!opened) return std::unexpected(opened.error());
    return {};
  }

  std::expected<void, std::string> file(archive* a, archive_entry* e, std::string_view name,
                                        std::span<const std::string> folder, const std::string& last) {
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(e)) > limits_.unpacked_bytes - unpacked_) {
      return too_large();
    }
    auto parent = open_folder(root_, folder, true, name);
    if (!parent) return std::unexpected(parent.error());
    // Only the owner may change the program: no group or other write bit, whatever the archive says.
    const mode_t mode = static_cast<mode_t>(archive_entry_perm(e) & 0755);
    // O_EXCL makes a second entry with the same name fail instead of overwriting. The mask turns
    // 0777 into 0755 and 0666 into 0644.
    UniqueFd out(::openat(parent->get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) {
      if (errno == EEXIST) return std::unexpected("entry " + ticked(name) + " appears twice");
      return std::unexpected("entry " + ticked(name) + ": " + errno_text(errno));
    }
    std::array<char, 64 * 1024> buffer;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) return std::unexpected(archive_error_string(a) ? archive_error_string(a) : "damaged archive");
      // Counted again from the data actually read, since the declared size may be unset or wrong.
      if (static_cast<std::uint64_t>(n) > limits_.unpacked_bytes - unpacked_) return too_large();
      unpacked_ += static_cast<std::uint64_t>(n);
      if (!write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
        return std::unexpected("entry " + ticked(name) + ": " + errno_text(errno));
      }
    }
    return {};
  }

  std::expected<void, std::string> symlink(archive_entry* e, std::string_view name, std::span<const std::string> folder,
                                           const std::string& last) {
    const char* raw_target = archive_entry_symlink_utf8(e);
    if (!raw_target) raw_target = archive_entry_symlink(e);
    const std::string_view target = raw_target ? raw_target : "";
    // An empty target is refused by target_stays_inside.
    if (target.size() > MAX_ENTRY_PATH || !target_stays_inside(folder, target)) {
      return std::unexpected("link " + ticked(name) + " leaves the program folder");
    }
    auto parent = open_folder(root_, folder, true, name);
    if (!parent) return std::unexpected(parent.error());
    // symlinkat stores the target text without resolving it; check_links looks at where it really
    // ends up.
    if (::symlinkat(std::string(target).c_str(), parent->get(), last.c_str()) != 0) {
      if (errno == EEXIST) return std::unexpected("entry " + ticked(name) + " appears twice");
      return std::unexpected("entry " + ticked(name) + ": " + errno_text(errno));
    }
    return {};
  }

  std::expected<void, std::string> hard_link(std::string_view name, std::span<const std::string> folder,
                                             const std::string& last, std::string_view target) {
    // The target name follows the same rules as entry names and must not be the folder itself.
    auto target_parts = split_entry_name(target);
    if (!target_parts || target_parts->empty()) {
      return std::unexpected("link " + ticked(name) + " leaves the program folder");
    }
    const std::span<const std::string> target_folder(target_parts->data(), target_parts->size() - 1);
    // The target's folder is not created here, so it must come from an earlier entry.
    auto from = open_folder(root_, target_folder, false, name);
    if (!from) return std::unexpected(from.error());
    auto parent = open_folder(root_, folder, true, name);
    if (!parent) return std::unexpected(parent.error());
    // With flags 0, linkat links the named entry itself and does not follow it when it is a link.
    if (::linkat(from->get(), target_parts->back().c_str(), parent->get(), last.c_str(), 0) != 0) {
      if (errno == EEXIST) return std::unexpected("entry " + ticked(name) + " appears twice");
      return std::unexpected("link " + ticked(name) + ": " + errno_text(errno));
    }
    return {};
  }

  std::unexpected<std::string> too_large() const {
    return std::unexpected("unpacks to more than " + std::to_string(limits_.unpacked_bytes) + " bytes");
  }

  int root_;
  // A reference: the limits must outlive the Unpacker, as they do in unpack_package.
  const UnpackLimits& limits_;
  std::size_t entries_ = 0;
  // Bytes written so far across all files; never more than limits_.unpacked_bytes.
  std::uint64_t unpacked_ = 0;
};

// Every link must end inside the folder once all are in place (a chain of links can leave it even
// when each target looks inside by name).
std::expected<void, std::string> check_links(const fs::path& folder) {
  std::error_code ec;
  // The root is resolved too, so it compares with resolved link paths even when the folder's own
  // path goes through links.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::unexpected(ec.message());
  // The iterator does not enter linked folders; each link is judged only by where it resolves.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const auto name = it->path().lexically_relative(folder).string();
    // canonical follows the whole chain, so a dangling link or a loop ends up here as an error.
    const fs::path resolved = fs::canonical(it->path(), ec);
    if (ec) return std::unexpected("link " + ticked(name) + " points to nothing in the package");
    const auto relative = resolved.lexically_relative(root);
    // An empty result means no common base; a first component of ".." means the link ends outside.
    // A link to the root itself gives "." and passes.
    if (relative.empty() || *relative.begin() == "..") {
      return std::unexpected("link " + ticked(name) + " leaves the program folder");
    }
  }
  // Reports an error from the walk itself, such as an unreadable folder.
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

std::expected<void, std::string> unpack_package(std::span<const std::uint8_t> package, const fs::path& folder,
                                                const UnpackLimits& limits) {
  // The folder must already exist, and the folder itself must not be a link.
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(folder.string() + ": " + errno_text(errno));

  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return std::unexpected("cannot read archives");
  archive* a = reader.get();
  // Only gzip and tar are enabled, so any other kind of archive fails when it is opened or read.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // The reader works on the caller's bytes, which stay alive for the whole call.
  if (archive_read_open_memory(a, package.data(), package.size()) != ARCHIVE_OK) {
    return std::unexpected(archive_error_string(a) ? archive_error_string(a) : "not a gzip-compressed tar archive");
  }
  Unpacker unpacker(root.get(), limits);
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) {
      // Warnings (an unusual header field) are as unwelcome as errors in a release package.
      return std::unexpected(archive_error_string(a) ? archive_error_string(a) : "damaged archive");
    }
    if (auto ok = unpacker.entry(a, entry); !ok) return ok;
  }
  // Run only after every entry is in place, because a link may point to an entry that comes later
  // in the archive.
  return check_links(folder);
}

}  // namespace kelvara::updater
