#pragma once

// The first starts of a new version are on probation. The launcher (tools/launcher/launcher.c)
// counts them and, after MAX_FAILED_STARTS starts that never became healthy (they crashed, were
// killed, ended with an error, or could not run at all), refuses the version and starts the previous
// one. The program's part: it says when it runs well (its window has shown a page for
// HEALTHY_AFTER), which ends the probation and lets the previous version go, and it does not offer
// a refused version again until a newer one appears. The files are the installation's
// (installation.hpp).

#include "updater/installation.hpp"
#include "util/semver.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvara::updater {

// The launcher's limit, written there too.
inline constexpr int MAX_FAILED_STARTS = 2;
inline constexpr std::chrono::seconds HEALTHY_AFTER{30};

class Probation {
 public:
  explicit Probation(std::filesystem::path root) : installation_(std::move(root)) {}

  // Whether the version `running` is on probation.
  [[nodiscard]] bool active(std::string_view running) const;

  // `running` runs well: when it is on probation, the probation ends and the previous version's
  // folder goes.
  void healthy(std::string_view running);

  // The version the launcher last went back from, if any.
  [[nodiscard]] std::optional<SemVer> refused_version() const;

 private:
  Installation installation_;
};

}  // namespace kelvara::updater
