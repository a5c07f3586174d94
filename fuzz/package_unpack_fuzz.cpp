// Unpacks arbitrary bytes as a release package into a fresh folder. Nothing may crash; whatever
// the outcome, nothing appears beside the folder; an accepted package holds only files, folders
// and links, and every link ends inside the folder.
#include "check.hpp"
#include "updater/unpack.hpp"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

using kelvara::fuzz::check;

namespace {

namespace fs = std::filesystem;

// Small limits keep each input quick; the limits themselves are part of what is tried.
constexpr kelvara::updater::UnpackLimits LIMITS{std::uint64_t{1} << 20, 256};

// A folder under the system's temporary folder, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kelvara-unpack-fuzz.XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool inside(const fs::path& path, const fs::path& folder) {
  const auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Scratch scratch;
  const fs::path folder = scratch.path() / "program";
  check(fs::create_directory(folder));

  const auto unpacked = kelvara::updater::unpack_package(std::span(data, size), folder, LIMITS);

  std::error_code ec;
  for (auto it = fs::directory_iterator(scratch.path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    check(it->path() == folder);
  }
  check(!ec);
  if (!unpacked) return 0;
  const fs::path root = fs::canonical(folder);
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      std::error_code resolving;
      const fs::path resolved = fs::canonical(it->path(), resolving);
      check(!resolving && inside(resolved, root));
    } else {
      check(fs::is_regular_file(status) || fs::is_directory(status));
    }
  }
  check(!ec);
  return 0;
}
