// An installation's place in the fleet: its check offset and rollout number, kept in a real file,
// and the rollout share of the manifest deciding the offer, through the real flow on loopback.
#include "updater/fleet.hpp"

#include "update_scene.hpp"
#include "updater_test_support.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kelvara::updater {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string manifest_with(std::string_view rollout) {
  std::string text = R"({"version":"0.3.2","url":"https://a/p.tar.gz","signature":"S")";
  if (!rollout.empty()) text += std::string(",\"rollout\":") + std::string(rollout);
  return text + "}";
}

// "offered", "held back", or "ERR " and the manifest reader's text.
std::string decide(std::string_view rollout, double number) {
  const auto manifest = parse_release_manifest(manifest_with(rollout));
  if (!manifest) return "ERR " + manifest.error();
  return offered_here(manifest->rollout, number) ? "offered" : "held back";
}

TEST(Fleet, TheRolloutShareDecidesTheOffer) {
  struct Case {
    std::string rollout;  // the manifest's "rollout" member; empty: none
    double number;
    std::string expected;
  };
  const Case cases[] = {
      // An old manifest, or one without a rollout: every installation.
      {"", 0.0, "offered"},
      {"", 0.999999, "offered"},
      {"null", 0.5, "offered"},
      // The stable number on each side of the share.
      {R"({"share":0.1,"published":"2026-12-18T00:00:00Z"})", 0.0999, "offered"},
      {R"({"share":0.1,"published":"2026-12-18T00:00:00Z"})", 0.1, "held back"},
      {R"({"share":0.1})", 0.7, "held back"},
      // Stopped: nowhere, not even at the smallest number.
      {R"({"share":0})", 0.0, "held back"},
      {R"({"share":0.0,"published":"2026-12-19T06:00:00Z"})", 0.0, "held back"},
      // Everywhere, up to the largest number.
      {R"({"share":1})", 0.9999999999999999, "offered"},
      {R"({"share":1.0,"later":"ignored"})", 0.5, "offered"},
      // Malformed: the whole manifest is refused, so nothing is offered and the log says why.
      {R"({"share":1.5})", 0.0, "ERR invalid update manifest: `rollout.share` 1.5 is not a number from 0 to 1"},
      {R"({"share":10})", 0.0, "ERR invalid update manifest: `rollout.share` 10 is not a number from 0 to 1"},
      {R"({"share":-0.1})", 0.0, "ERR invalid update manifest: `rollout.share` -0.1 is not a number from 0 to 1"},
      {R"({"share":"10%"})", 0.0,
       "ERR invalid update manifest: `rollout.share`: invalid type: string \"10%\", expected a number from 0 to 1"},
      {R"({"share":true})", 0.0,
       "ERR invalid update manifest: `rollout.share`: invalid type: boolean `true`, expected a number from 0 to 1"},
      {R"({"share":null})", 0.0,
       "ERR invalid update manifest: `rollout.share`: invalid type: null, expected a number from 0 to 1"},
      {R"({"published":"2026-12-18T00:00:00Z"})", 0.0, "ERR invalid update manifest: missing field `share` in `rollout`"},
      {R"(0.1)", 0.0, "ERR invalid update manifest: `rollout`: invalid type: floating point `0.1`, expected an object"},
      {R"({"share":0.5,"published":20261218})", 0.0,
       "ERR invalid update manifest: `rollout.published`: invalid type: integer `20261218`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.rollout, c.number), c.expected) << c.rollout << " at " << c.number;
  }
}

TEST(Fleet, APlaceIsDrawnWithinItsRanges) {
  std::set<long> offsets;
  for (int i = 0; i < 1000; ++i) {
    const auto place = draw_fleet_place();
    ASSERT_GE(place.check_offset, 0s);
    ASSERT_LT(place.check_offset, FLEET_SPREAD);
    ASSERT_GE(place.rollout_number, 0.0);
    ASSERT_LT(place.rollout_number, 1.0);
    offsets.insert(static_cast<long>(place.check_offset.count()));
  }
  EXPECT_GT(offsets.size(), 900u);  // drawn, not a constant (21600 values: few repeats in 1000)
}

TEST(Fleet, ThePlaceOutlivesRestarts) {
  TempDir dir;
  const auto file = dir.path() / "state/com.kelvarahouse.pos.desktop" / std::string(FLEET_FILE);
  const auto first = keep_fleet_place(file);  // the folder is made as well
  EXPECT_EQ(first.note, "");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(parse_fleet_place(read_file(file).value_or("")), first.place);
  for (int start = 0; start < 3; ++start) {
    const auto again = keep_fleet_place(file);
    EXPECT_EQ(again.place, first.place);
    EXPECT_EQ(again.note, "");
  }
  // What a file written by hand with the same numbers says is read as it is.
  write_text(file, R"({"checkOffsetSeconds": 21599, "rolloutNumber": 0})");
  EXPECT_EQ(keep_fleet_place(file).place, (FleetPlace{21599s, 0.0}));
}

TEST(Fleet, ADamagedFileGetsANewPlace) {
  const std::string damaged[] = {
      "",
      "{",
      "[]",
      "null",
      R"({"checkOffsetSeconds": 100})",
      R"({"rolloutNumber": 0.5})",
      R"({"checkOffsetSeconds": 21600, "rolloutNumber": 0.5})",
      R"({"checkOffsetSeconds": -1, "rolloutNumber": 0.5})",
      R"({"checkOffsetSeconds": 100.5, "rolloutNumber": 0.5})",
      R"({"checkOffsetSeconds": "100", "rolloutNumber": 0.5})",
      R"({"checkOffsetSeconds": 100, "rolloutNumber": 1})",
      R"({"checkOffsetSeconds": 100, "rolloutNumber": -0.25})",
      R"({"checkOffsetSeconds": 100, "rolloutNumber": "0.5"})",
      R"({"checkOffsetSeconds": 100, "checkOffsetSeconds": 200, "rolloutNumber": 0.5})",
      std::string(5000, ' '),
      "\xff\xfe binary",
  };
  for (const auto& text : damaged) {
    TempDir dir;
    const auto file = dir.path() / std::string(FLEET_FILE);
    write_text(file, text);
    const auto kept = keep_fleet_place(file);
    EXPECT_NE(kept.note, "") << text;
    EXPECT_EQ(parse_fleet_place(read_file(file).value_or("")), kept.place) << text;  // repaired for the next start
    EXPECT_EQ(keep_fleet_place(file).place, kept.place) << text;
  }
}

TEST(Fleet, AFileThatCannotBeWrittenStillGivesAPlace) {
  TempDir dir;
  const auto file = dir.path() / std::string(FLEET_FILE);
  fs::create_directories(file / "in-the-way");  // a folder where the file should be
  const auto kept = keep_fleet_place(file);
  EXPECT_NE(kept.note.find("drawn for this run only"), std::string::npos) << kept.note;
  EXPECT_LT(kept.place.check_offset, FLEET_SPREAD);
  EXPECT_LT(kept.place.rollout_number, 1.0);
  EXPECT_TRUE(fs::is_directory(file));
}

// The flow with a kept place whose rollout number is 0.5.
class FleetFlow : public TwoKeys {
 protected:
  static constexpr std::string_view PLACE = R"({"checkOffsetSeconds": 7200, "rolloutNumber": 0.5})";

  static std::string run(std::string_view rollout, std::deque<std::optional<DialogAnswer>> answers = {}) {
    Scene scene(std::move(answers), key_->public_key_setting());
    write_text(scene.fleet_file(), PLACE);
    Json manifest = {{"version", "0.3.2"}, {"url", scene.server.base() + "/p.tar.gz"}, {"signature", "S"}};
    if (!rollout.empty()) manifest["rollout"] = parse_json(rollout).value();
    scene.server.serve("/latest.json", {200, to_compact(manifest), {}});
    auto check = scene.start(false);
    std::string outcome = scene.outcome(check);
    if (!scene.dialogs.shown().empty()) outcome += " after the offer";
    EXPECT_EQ(read_file(scene.fleet_file()).value_or(""), PLACE);  // the kept place is kept as it was
    return outcome;
  }
};

TEST_F(FleetFlow, TheKeptNumberDecidesAgainstTheShare) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"({"status":"postponed","version":"0.3.2"} after the offer)"},
      {R"({"share":0.6,"published":"2026-12-18T00:00:00Z"})", R"({"status":"postponed","version":"0.3.2"} after the offer)"},
      {R"({"share":0.4,"published":"2026-12-18T00:00:00Z"})", R"({"status":"latest"})"},
      {R"({"share":0})", R"({"status":"latest"})"},
      {R"({"share":"40%"})",
       R"({"status":"error","message":"tidak bisa memeriksa pembaruan: data pembaruan dari server rusak"})"},
  };
  for (const auto& [rollout, expected] : cases) EXPECT_EQ(run(rollout, {DialogAnswer::First}), expected) << rollout;
}

TEST_F(FleetFlow, TheBackgroundCheckWaitsItsOffsetAfterTheFirstCheck) {
  RecordedPauses pauses(4);
  Scene scene({}, key_->public_key_setting());
  write_text(scene.fleet_file(), PLACE);
  scene.server.serve("/latest.json", {200, R"({"version":"0.3.1","url":"https://x/p","signature":"s"})", {}});
  scene.sleep = pauses.sleeper();
  scene.updater.spawn_update_loop();
  EXPECT_EQ(pauses.all(), (std::vector<std::chrono::seconds>{10s, 7200s, 21600s, 21600s}));
  EXPECT_EQ(scene.server.requests().size(), 3u);
}

}  // namespace
}  // namespace kelvara::updater
