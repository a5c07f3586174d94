#include "updater/probation.hpp"

#include "updater/folder_swap.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace kelvara::updater {

namespace fs = std::filesystem;

Probation::Probation(fs::path prefix)
    : prefix_(std::move(prefix)),
      previous_(sibling_folder(prefix_, ".previous")),
      file_(sibling_folder(prefix_, ".probation")),
      refused_(sibling_folder(prefix_, ".refused")) {}

std::optional<Probation::State> Probation::read() const {
  const auto text = read_settings_file(file_, 4096);
  if (!text || !*text) return std::nullopt;
  const auto json = parse_json(**text);
  if (!json || !json->is_object()) return std::nullopt;
  const auto version = json->find("version");
  const auto starts = json->find("starts");
  if (version == json->end() || !version->is_string() || starts == json->end() || !starts->is_number_integer())
    return std::nullopt;
  return State{version->get<std::string>(), static_cast<int>(std::clamp<std::int64_t>(starts->get<std::int64_t>(), 0, 100))};
}

std::expected<void, std::string> Probation::write(const State& state) const {
  return write_file_atomic(file_, to_compact(Json{{"version", state.version}, {"starts", state.starts}}));
}

std::expected<void, std::string> Probation::begin(std::string_view version) {
  return write(State{std::string(version), 0});
}

void Probation::cancel() { (void)remove_file(file_); }

bool Probation::active() const {
  std::error_code ec;
  return fs::exists(file_, ec);
}

Probation::Start Probation::on_start(const SemVer& running) {
  const auto state = read();
  // No file, a damaged one, or another version's (its roll-back or its replacement is done): no
  // probation for this start. Removing a missing file is no error.
  const auto version = state ? SemVer::parse(state->version) : std::unexpected(std::string());
  if (!version || *version != running) {
    (void)remove_file(file_);
    return Start::Normal;
  }
  std::error_code ec;
  if (state->starts >= MAX_FAILED_STARTS && fs::is_regular_file(previous_ / PROGRAM_PATH, ec)) {
    return Start::RollBack;
  }
  (void)write(State{state->version, state->starts + 1});
  return Start::OnProbation;
}

std::expected<fs::path, std::string> Probation::roll_back(std::string_view refused) {
  if (auto noted = write_file_atomic(refused_, refused); !noted) return std::unexpected(noted.error());
  if (auto swapped = exchange_folders(previous_, prefix_, previous_); !swapped) return std::unexpected(swapped.error());
  (void)remove_file(file_);
  return prefix_ / PROGRAM_PATH;
}

void Probation::healthy() {
  (void)remove_file(file_);
  std::error_code ignored;
  fs::remove_all(previous_, ignored);
}

void Probation::ended_cleanly() {
  const auto state = read();
  if (state && state->starts > 0) (void)write(State{state->version, state->starts - 1});
}

std::optional<SemVer> Probation::refused_version() const {
  const auto text = read_settings_file(refused_, 256);
  if (!text || !*text) return std::nullopt;
  auto version = SemVer::parse(**text);
  if (!version) return std::nullopt;
  return std::move(*version);
}

}  // namespace kelvara::updater
