#pragma once

// A chain's tills start together in the morning. Two numbers of each installation's own keep the
// fleet from asking the update server all at once, and from all taking a new release at once:
//  - the check offset, a part of CHECK_INTERVAL: the background check comes soon after the start
//    as always (a till just started into a new version, or after days off, hears at once of what
//    it missed), then waits this offset before it settles into its interval. The fleet's periodic
//    checks spread over the whole interval instead of repeating the morning's rush.
//  - the rollout number, in [0, 1): a release whose manifest offers it to a share of the
//    installations only ("rollout": {"share": 0.1, "published": ...}) is offered here only when
//    this number is below the share. The number stays, so raising the share only adds
//    installations; a share of 0 stops the release everywhere, also where it was offered before
//    but not installed.
// Both are drawn once from the system's random source and kept in a small file of the state
// folder, so they outlive restarts and updates; a missing or damaged file is drawn anew.

#include "updater/release_manifest.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara::updater {

// The file in the application state directory.
inline constexpr std::string_view FLEET_FILE = "update-fleet.json";
// The part of a day the offsets spread over: the background check's interval.
inline constexpr std::chrono::seconds FLEET_SPREAD{21600};

struct FleetPlace {
  std::chrono::seconds check_offset{0};  // in [0, FLEET_SPREAD)
  double rollout_number = 0;             // in [0, 1)

  friend bool operator==(const FleetPlace&, const FleetPlace&) = default;
};

// A new place from the system's random source: both numbers uniform in their ranges.
[[nodiscard]] FleetPlace draw_fleet_place();

// The file's text: {"checkOffsetSeconds": <integer>, "rolloutNumber": <number>}, pretty-printed.
[[nodiscard]] std::string fleet_place_text(const FleetPlace& place);
// The place a file holds; none for anything else (damaged, not ours, a number out of its range).
[[nodiscard]] std::optional<FleetPlace> parse_fleet_place(std::string_view text);

struct KeptFleetPlace {
  FleetPlace place;
  std::string note;  // empty, or what was wrong with the file (for the log)
};

// The place kept in `file`. A missing or damaged file gets a newly drawn place (written
// atomically); one that cannot be written leaves the drawn place to this run alone. Never fails.
[[nodiscard]] KeptFleetPlace keep_fleet_place(const std::filesystem::path& file);

// Whether a release with `rollout` is offered to the installation with `rollout_number`: always
// without a rollout, else when the number is below the share (never at 0, always at 1).
[[nodiscard]] bool offered_here(const std::optional<Rollout>& rollout, double rollout_number);

}  // namespace kelvara::updater
