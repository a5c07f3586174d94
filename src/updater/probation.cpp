#include "updater/probation.hpp"

#include "util/paths.hpp"

#include <system_error>

namespace kelvara::updater {

namespace fs = std::filesystem;

bool Probation::active(std::string_view running) const {
  const auto state = installation_.probation();
  return state && state->version == running;
}

void Probation::healthy(std::string_view running) {
  const auto held = installation_.lock();
  if (!held) return;
  const auto state = installation_.probation();
  if (!state || state->version != running) return;
  // The probation goes first: a previous folder removed half-way is then no longer one to go back to.
  if (!remove_file(installation_.file("probation"))) return;
  std::error_code ignored;
  fs::remove_all(installation_.version_folder(state->previous), ignored);
}

std::optional<SemVer> Probation::refused_version() const {
  const auto text = installation_.read_line("refused");
  if (!text) return std::nullopt;
  auto version = SemVer::parse(*text);
  if (!version) return std::nullopt;
  return std::move(*version);
}

}  // namespace kelvara::updater
