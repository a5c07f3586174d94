#pragma once

// The first starts after an update are on probation. Until the new version shows that it runs
// (its window has a page and it has run for HEALTHY_AFTER), the previous program folder stays
// beside the installed one. A start that finds MAX_FAILED_STARTS probation starts that never
// became healthy (they crashed, were killed, or ended with an error) trades the folders back with
// the same atomic exchange as the installation, and starts the previous version, which then does
// not offer the refused version again until a newer one appears.
//
// Beside the program folder <prefix>:
//   .<name>.probation  {"version": the version on probation, "starts": probation starts so far}
//   .<name>.refused    the version a roll-back refused
// A kill at any step leaves one of the two folders installed and working: the probation file is
// removed only after the exchange, and a start of another version than the one on probation knows
// that the roll-back happened.

#include "util/semver.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::updater {

inline constexpr int MAX_FAILED_STARTS = 2;
inline constexpr std::chrono::seconds HEALTHY_AFTER{30};

class Probation {
 public:
  explicit Probation(std::filesystem::path prefix);

  // At installation, before the folders trade places: the next starts of `version` are on probation.
  [[nodiscard]] std::expected<void, std::string> begin(std::string_view version);
  // The installation failed before the exchange.
  void cancel();

  enum class Start { Normal, OnProbation, RollBack };
  // First thing in a start of version `running` that runs the program (after the single instance
  // is claimed): counts a probation start, or says that it is time to roll back. A probation of
  // another version is over (a roll-back finished, or the update was replaced): it is cleared.
  [[nodiscard]] Start on_start(const SemVer& running);

  // Trades the folders back and remembers `refused` as the version not to offer again. Yields the
  // previous version's program, to be started in place of this one.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> roll_back(std::string_view refused);

  // The new version runs: the probation ends and the previous folder is removed.
  void healthy();
  // The program ended normally before it became healthy: this start is not counted as failed.
  void ended_cleanly();

  [[nodiscard]] bool active() const;
  // The version the last roll-back refused, if any.
  [[nodiscard]] std::optional<SemVer> refused_version() const;

  [[nodiscard]] const std::filesystem::path& previous_folder() const { return previous_; }

 private:
  struct State {
    std::string version;
    int starts = 0;
  };
  [[nodiscard]] std::optional<State> read() const;
  [[nodiscard]] std::expected<void, std::string> write(const State& state) const;

  std::filesystem::path prefix_;
  std::filesystem::path previous_;
  std::filesystem::path file_;
  std::filesystem::path refused_;
};

}  // namespace kelvara::updater
