/*
 * Draws, stores and reads back the two numbers of each installation that spread update checks and
 * rollouts over the fleet. keep_fleet_place reads the file and hands its text to
 * parse_fleet_place, which refuses anything out of range. Otherwise it draws a new place with
 * draw_fleet_place and writes fleet_place_text atomically. offered_here later compares the kept
 * rollout number with a release's share.
 */
#include "updater/fleet.hpp"

#include "util/json.hpp"
#include "util/paths.hpp"

#include <sodium.h>

#include <cmath>
#include <cstdint>
#include <random>

namespace kelvara::updater {

namespace {

// Largest file read: the two numbers take a few dozen bytes.
constexpr std::size_t MAX_FLEET_FILE_BYTES = 4096;

// 64 random bits from libsodium, or, when it cannot initialise, from two draws of
// std::random_device, the first shifted into the high half.
std::uint64_t random_64() {
  std::uint64_t value = 0;
  if (sodium_init() >= 0) {
    randombytes_buf(&value, sizeof value);
  } else {
    // libsodium could not start (no entropy source it trusts): the C++ library's device instead.
    std::random_device device;
    value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  return value;
}

}  // namespace

FleetPlace draw_fleet_place() {
  FleetPlace place;
  const auto spread = static_cast<std::uint32_t>(FLEET_SPREAD.count());
  // randombytes_uniform gives an unbiased value below FLEET_SPREAD (21600), so offsets run 0 to
  // 21599 seconds; the modulo of the fallback is used only when libsodium cannot start.
  place.check_offset = std::chrono::seconds(sodium_init() >= 0 ? randombytes_uniform(spread) : random_64() % spread);
  // 53 random bits: every double of [0, 1) on the grid of 2^-53, none equal to 1.
  place.rollout_number = static_cast<double>(random_64() >> 11) * 0x1p-53;
  return place;
}

std::string fleet_place_text(const FleetPlace& place) {
  const Json json = {{"checkOffsetSeconds", place.check_offset.count()}, {"rolloutNumber", place.rollout_number}};
  return to_pretty(json);
}

std::optional<FleetPlace> parse_fleet_place(std::string_view text) {
  // With duplicate keys refused, a file holding two `rolloutNumber` entries counts as damaged
  // instead of one of them silently winning.
  const auto json = parse_json(text, /*reject_duplicates=*/true);
  if (!json || !json->is_object()) return std::nullopt;
  const auto offset = json->find("checkOffsetSeconds");
  const auto number = json->find("rolloutNumber");
  if (offset == json->end() || number == json->end()) return std::nullopt;
  // The offset must be an integer so get<std::int64_t> is exact; the rollout number may be any
  // number, so a stored 0 reads as 0.0.
  if (!offset->is_number_integer() || !number->is_number()) return std::nullopt;
  const auto seconds = offset->get<std::int64_t>();
  const auto value = number->get<double>();
  // The bounds mirror the drawn ranges: 21599 is kept, 21600 or -1 makes the file damaged.
  if (seconds < 0 || seconds >= FLEET_SPREAD.count()) return std::nullopt;
  // Keeps [0, 1): 0.999 is accepted, 1.0 is refused and the place is drawn anew.
  if (!std::isfinite(value) || value < 0 || value >= 1) return std::nullopt;
  return FleetPlace{std::chrono::seconds(seconds), value};
}

KeptFleetPlace keep_fleet_place(const std::filesystem::path& file) {
  KeptFleetPlace kept;
  const auto text = read_settings_file(file, MAX_FLEET_FILE_BYTES);
  // Three cases: text that parses is used as it is; text that does not parse is noted as damaged;
  // a failed read is noted with its reason. A read that succeeded without text adds no note, and
  // in every case but the first a new place is drawn.
  if (text && *text) {
    if (auto place = parse_fleet_place(**text)) {
      kept.place = *place;
      return kept;
    }
    kept.note = file.string() + " is damaged; drawn anew";
  } else if (!text) {
    kept.note = file.string() + ": " + text.error() + "; drawn anew";
  }
  kept.place = draw_fleet_place();
  std::error_code ignored;  // a folder that cannot be made fails the write below, with its reason
  std::filesystem::create_directories(file.parent_path(), ignored);
  // A failed write still leaves the drawn place in use for this run, but the next start draws a
  // different one.
  if (auto written = write_file_atomic(file, fleet_place_text(kept.place)); !written) {
    if (!kept.note.empty()) kept.note += "; ";
    kept.note += "cannot keep " + file.string() + ": " + written.error() + "; drawn for this run only";
  }
  return kept;
}

bool offered_here(const std::optional<Rollout>& rollout, double rollout_number) {
  // Example: with a share of 0.1, a number of 0.05 is offered the release and 0.1 is not.
  return !rollout || rollout_number < rollout->share;
}

}  // namespace kelvara::updater
