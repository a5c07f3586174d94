/*
 * Tests the window-state store in two parts. The first checks that serialize_window_states and
 * parse_window_states round-trip every member, that wholly unreadable text is an error, and that
 * one damaged entry is dropped while a sound one beside it is kept. The second runs the loader and
 * saver against a per-process temporary folder, covering missing, truncated, non-regular,
 * near-limit and oversized files. Damaged text is built by editing serializer output, so these
 * tests depend on its layout: a two-space indent, one member per line, and no final newline.
 */
#include "platform/facilities/window_state.hpp"

#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kelvara::platform {
namespace {

// Judging by the text the tests search for, this is width 1100, height 700, x 40 and y -20, with
// "maximized" and "visible" true and "fullscreen" false.
const WindowState kMain{1100, 700, 40, -20, true, true, false, false};

// The JSON object of one entry, as the file writes it.
std::string entry_text(const WindowState& state) {
  // Serializes one entry under the key "x" and cuts out its inner object. For example, in `{ "x":
  // { ... } }` the first '{' after index 0 is the inner one, and the last '}' before the outer
  // closing one ends it.
  const auto text = serialize_window_states({{"x", state}});
  const auto begin = text.find('{', 1);
  const auto end = text.rfind('}', text.rfind('}') - 1);
  return text.substr(begin, end - begin + 1);
}

TEST(WindowStateFile, RoundTripsEveryMember) {
  // The second entry flips every flag and uses zero coordinates, so a member that is lost or
  // swapped in the round trip shows up as a difference.
  WindowStates states{{"main", kMain}, {"child-1", WindowState{300, 200, 0, 0, false, false, true, true}}};
  const auto text = serialize_window_states(states);
  auto back = parse_window_states(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, states);
  // Pins the layout that the edits in the next test rely on: two-space indent, one member per
  // line.
  EXPECT_NE(text.find("\n  \"main\": {\n    \"width\": 1100,"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
}

TEST(WindowStateFile, DamagedTextIsAnErrorAndDamagedEntriesAreLeftOut) {
  // Numbers the reader cannot hold stop it, as any other unreadable text does.
  for (const char* text : {"", "{", "[]", "null", "\"main\"", "{\"main\": {\"width\": 1}}x",
                           "{\"main\": {\"x\": 1e400}}", "{\"main\": {\"x\": 18446744073709551616}}"}) {
    // Each of these is refused as a whole. 1e400 overflows a double and 18446744073709551616 is
    // 2^64, one past the largest unsigned 64-bit value.
    EXPECT_FALSE(parse_window_states(text)) << text;
  }
  const auto ok = serialize_window_states({{"main", kMain}});
  struct Case {
    const char* from;
    const char* to;
  } damaged[] = {
      {"\"width\": 1100", "\"width\": 0"},
      {"\"width\": 1100", "\"width\": 32768"},
      {"\"width\": 1100", "\"width\": 18446744073709551615"},
      {"\"width\": 1100", "\"width\": -4294967296"},
      {"\"width\": 1100", "\"width\": 1100.5"},
      {"\"x\": 40", "\"x\": \"40\""},
      {"\"x\": 40", "\"x\": 18446744073709551615"},
      {"\"x\": 40", "\"x\": 9223372036854775808"},
      {"\"x\": 40", "\"x\": 4294967336"},
      {"\"y\": -20", "\"y\": -9223372036854775808"},
      {"\"y\": -20", "\"y\": 1e2"},
      {"\"y\": -20", "\"y\": -32769"},
      {"\"maximized\": true", "\"maximized\": 1"},
      {"\"fullscreen\": false", "\"fullscreen\": null"},
      {"\"visible\": true,", ""},
  };
  // Widths of 0 and 32768 are refused while 1100 is kept, and y -32769 is refused. 4294967336 is
  // 2^32 + 40, so a reader that truncated it to 32 bits would wrongly get back x 40.
  for (const auto& d : damaged) {
    auto text = ok;
    // Only the first match is replaced. Deleting `"visible": true,` with its comma leaves the
    // entry valid JSON but short one member.
    text.replace(text.find(d.from), std::string_view(d.from).size(), d.to);
    // A damaged entry goes alone; a sound one beside it stays.
    text.insert(1, "\"sound\": " + entry_text(kMain) + ",");
    auto parsed = parse_window_states(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, (WindowStates{{"sound", kMain}})) << d.to;
  }
}

class WindowStateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id, so test binaries running at the same time do not
    // share a folder. TearDown removes it whole.
    dir_ = std::filesystem::temp_directory_path() / ("kelvara-ws-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(WindowStateFiles, MissingOrDamagedFileGivesNoStateAndSavingReplacesIt) {
  const auto file = dir_ / WINDOW_STATE_FILE;
  EXPECT_TRUE(load_window_states(file).empty());
  // The file is cut off mid-member; the temporary ofstream is flushed and closed at the end of
  // this statement, before the load.
  std::ofstream(file) << "{\"main\": {\"width\": 1100, \"height\"";
  EXPECT_TRUE(load_window_states(file).empty());
  ASSERT_TRUE(save_window_states(file, {{"main", kMain}}));
  EXPECT_EQ(load_window_states(file), (WindowStates{{"main", kMain}}));
  // Only the target remains: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator{}), 1);
}

TEST_F(WindowStateFiles, OnlyARegularFileIsRead) {
  const auto file = dir_ / WINDOW_STATE_FILE;
  std::filesystem::create_symlink("/dev/zero", file);
  // The link leads to a device that never ends, so the loader must refuse it by type rather than
  // read it.
  EXPECT_TRUE(load_window_states(file).empty());
  std::filesystem::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);  // no writer: opening it for reading would wait for one
  EXPECT_TRUE(load_window_states(file).empty());
  std::filesystem::remove(file);
  const auto stored = dir_ / "stored.json";
  ASSERT_TRUE(save_window_states(stored, {{"main", kMain}}));
  // A symlink to a regular file is still followed and read.
  std::filesystem::create_symlink(stored, file);
  EXPECT_EQ(load_window_states(file), (WindowStates{{"main", kMain}}));
}

TEST_F(WindowStateFiles, AMegabyteOfMembersIsRead) {
  const auto file = dir_ / WINDOW_STATE_FILE;
  // Starts with one real entry, then pads with members whose values are numbers, stopping 20 bytes
  // short of the limit. The padding is skipped as damaged entries and only "main" survives.
  std::string text = "{" + entry_text(kMain).insert(0, "\"main\": ");
  for (int i = 0; text.size() < MAX_WINDOW_STATE_FILE_BYTES - 20; ++i) text += ",\"" + std::to_string(i) + "\":0";
  text += "}";
  ASSERT_TRUE(write_file_atomic(file, text));
  EXPECT_EQ(load_window_states(file), (WindowStates{{"main", kMain}}));
}

TEST_F(WindowStateFiles, OversizedFileIsIgnored) {
  const auto file = dir_ / WINDOW_STATE_FILE;
  auto text = serialize_window_states({{"main", kMain}});
  // Whitespace keeps the JSON valid, so the file's size alone is what makes the load give nothing.
  text.insert(1, std::string(MAX_WINDOW_STATE_FILE_BYTES, ' '));
  std::ofstream(file) << text;
  EXPECT_TRUE(load_window_states(file).empty());
}

}  // namespace
}  // namespace kelvara::platform
