// The facilities under a real X display with a window manager and in a private D-Bus session
// (tests/services.sh provides both), driven through the facility host program.

#include "host_process.hpp"
#include "platform/facilities/window_state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

// Repeats `check` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& check) {
  // EVENT_DEADLINE bounds the whole wait, and each failed check sleeps 50 ms before the next.
  const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return check();
}

// Only trailing whitespace goes, such as the newline run_output puts after each line of xdotool's
// output.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

struct Geometry {
  int width = 0, height = 0, x = 0, y = 0;
  bool maximized = false, fullscreen = false, iconified = false;
};

// Reads the host's geometry report into numbers, and a line of any other shape gives nullopt. The
// trailing .* lets the later visible and decorated fields pass unread. For example "geometry
// 700x500+100+90 maximized=0 fullscreen=0 iconified=0 visible=1 decorated=1" gives width 700,
// height 500, x 100, y 90 and all three flags false.
std::optional<Geometry> parse_geometry(const std::string& line) {
  static const std::regex form(
      R"(geometry (\d+)x(\d+)\+(-?\d+)\+(-?\d+) maximized=(\d) fullscreen=(\d) iconified=(\d).*)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) return std::nullopt;
  return Geometry{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), m[5] == "1", m[6] == "1",
                  m[7] == "1"};
}

// Each test gets its own temporary directory for the window-state file and its own application ID.
// Hosts of different tests or runs therefore do not meet as one another's primary instance and do
// not share saved geometry.
class FacilityGui : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skips come before dir_ is set, so TearDown removes nothing for a skipped test.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY: run under tests/services.sh";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under tests/services.sh";
    // Static, so it counts on across the tests of this process; together with the pid it keeps
    // each directory and ID distinct.
    static int counter = 0;
    dir_ = fs::temp_directory_path() / ("kelvara-fac-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::create_directories(dir_);
    id_ = "com.kelvarahouse.pos.facilitytest.t" + std::to_string(getpid()) + "n" + std::to_string(counter);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The environment each host gets. start merges its extra variables over this one, so a test can
  // replace any of these, such as the session bus address.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e{{"KELVARA_FACILITY_HOST_ID", id_},
                                         {"KELVARA_FACILITY_HOST_STATE", (dir_ / "window-state.json").string()},
                                         {"NO_AT_BRIDGE", "1"}};
    // Under the sanitizers the host's standard error must stay as clean as the program's.
    if (const char* lsan = std::getenv("LSAN_OPTIONS")) e["LSAN_OPTIONS"] = std::string(lsan) + ":print_suppressions=0";
    return e;
  }
  std::unique_ptr<HostProcess> start(std::vector<std::string> args = {}, std::map<std::string, std::string> extra = {},
                                     const std::string& cwd = {}) {
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    return std::make_unique<HostProcess>(FACILITY_HOST, args, e, cwd);
  }
  // Waits for the host's "mapped <xid>" line and gives the XID; substr(7) drops the seven
  // characters of "mapped ". Empty when no such line came.
  static std::string window_id(HostProcess& host) {
    auto mapped = host.wait_prefix("mapped ");
    return mapped ? mapped->substr(7) : std::string();
  }
  // One round trip: asks for a report and waits for its reply, giving nullopt if none came or it
  // did not parse.
  static std::optional<Geometry> geometry(HostProcess& host) {
    host.send("geometry");
    auto line = host.wait_prefix("geometry ");
    return line ? parse_geometry(*line) : std::nullopt;
  }
  // Polls the geometry until the predicate holds, because the window manager applies moves,
  // resizes and state changes some time after they are requested.
  static bool geometry_becomes(HostProcess& host, const std::function<bool(const Geometry&)>& want) {
    return eventually([&] {
      auto g = geometry(host);
      return g && want(*g);
    });
  }
  // The X window ID of the focused window in decimal, the same form the host reports after "mapped
  // ".
  static std::string active_window() { return trim(run_output({"/usr/bin/xdotool", "getactivewindow"})); }

  fs::path dir_;
  std::string id_;
};

TEST_F(FacilityGui, SecondStartHandsOverItsArgumentsAndBringsTheWindowForward) {
  auto first = start({"kelvarapos://auth?code=first&state=s0"});
  ASSERT_TRUE(first->started());
  // A deep link of the first start waits until the handler exists, then arrives.
  EXPECT_EQ(first->wait_prefix("deep-link "), "deep-link kelvarapos://auth?code=first&state=s0");
  const auto xid = window_id(*first);
  ASSERT_FALSE(xid.empty());

  const std::string link = "kelvarapos://auth?code=AbCdEf0123456789-_&state=xyz";
  // A second start must bring the window back after either way of putting it out of sight.
  // Iconifying reports a window-state line, hiding reports an unmap.
  for (const std::string hide : {"iconify", "hide"}) {
    SCOPED_TRACE(hide);
    first->send(hide);
    ASSERT_TRUE(first->wait_line([](const std::string& l) { return l == "window-state iconified=1" || l == "unmapped"; }));
    // Started in dir_ so the handed-over cwd can be checked; of these arguments only the
    // kelvarapos link should arrive as a deep link.
    auto second = start({"--flag", link, "https://example.com/other", "mailto:kasir@example.com"}, {}, dir_.string());
    // The second start exits 0 after handing over, with no output lines and nothing on standard
    // error.
    EXPECT_EQ(second->wait_exit(), 0);
    second->drain();
    EXPECT_TRUE(second->seen().empty()) << "the second start opened something";
    EXPECT_EQ(second->error_output(), "");

    // Exactly that URL, and nothing of the other schemes.
    EXPECT_EQ(first->wait_prefix("deep-link "), "deep-link " + link);
    EXPECT_EQ(first->wait_prefix("second-start "),
              "second-start cwd=" + dir_.string() + " --flag " + link + " https://example.com/other mailto:kasir@example.com");
    ASSERT_TRUE(first->wait_prefix("mapped "));
    EXPECT_TRUE(eventually([&] { return active_window() == xid; })) << "active: " << active_window();
  }
  first->send("close");
  EXPECT_EQ(first->wait_exit(), 0);
  first->drain();
  // Three deep links: the one from the first start and one from each of the two loop rounds.
  EXPECT_EQ(std::ranges::count_if(first->seen(), [](const std::string& l) { return l.rfind("deep-link ", 0) == 0; }), 3);
  EXPECT_EQ(first->error_output(), "");
}

TEST_F(FacilityGui, WithoutASessionBusTheProgramRunsAloneWithOneLine) {
  // A socket path that does not exist, so connecting to the session bus fails.
  auto alone = start({}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}});
  ASSERT_FALSE(window_id(*alone).empty());
  alone->send("close");
  EXPECT_EQ(alone->wait_exit(), 0);
  const auto err = alone->error_output();
  // The failure must show as exactly one line on standard error, while the program still maps its
  // window and exits 0.
  EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
  EXPECT_EQ(err.rfind("instans tunggal tidak tersedia: ", 0), 0u) << err;
}

TEST_F(FacilityGui, WindowComesBackAsItWasAndADamagedFileGivesTheCentredDefault) {
  // The host's default is 640x400 and centred; here the window's centre must lie within 40 pixels
  // of (640, 400) on each axis, and neither maximised nor fullscreen.
  const auto centred = [](const Geometry& g) {
    return g.width == 640 && g.height == 400 && std::abs(g.x + g.width / 2 - 640) <= 40 &&
           std::abs(g.y + g.height / 2 - 400) <= 40 && !g.maximized && !g.fullscreen;
  };
  {
    auto host = start();
    // A fresh directory has no state file yet, so the host reports that nothing was restored.
    ASSERT_EQ(host->wait_prefix("restored="), "restored=0");
    ASSERT_FALSE(window_id(*host).empty());
    EXPECT_TRUE(geometry_becomes(*host, centred));
    host->send("resize 700 500");
    host->send("move 100 90");
    EXPECT_TRUE(geometry_becomes(*host, [](const Geometry& g) {
      return g.width == 700 && g.height == 500 && g.x == 100 && g.y == 90;
    }));
    host->send("close");
    EXPECT_EQ(host->wait_exit(), 0);
  }
  // Read straight after the host exited, which shows that closing the window wrote the file.
  const auto saved = platform::load_window_states(dir_ / "window-state.json");
  ASSERT_TRUE(saved.contains("main"));
  EXPECT_EQ(saved.at("main"), (platform::WindowState{700, 500, 100, 90, false, true, true, false}));

  {
    auto host = start();
    // Now the saved record is found and applied, which the geometry check below confirms.
    ASSERT_EQ(host->wait_prefix("restored="), "restored=1");
    ASSERT_FALSE(window_id(*host).empty());
    EXPECT_TRUE(geometry_becomes(*host, [](const Geometry& g) {
      return g.width == 700 && g.height == 500 && g.x == 100 && g.y == 90 && !g.maximized;
    }));
    host->send("maximize");
    EXPECT_TRUE(geometry_becomes(*host, [](const Geometry& g) { return g.maximized; }));
    host->send("close");
    EXPECT_EQ(host->wait_exit(), 0);
  }
  {
    auto host = start();
    ASSERT_FALSE(window_id(*host).empty());
    // The maximised state of the previous run comes back without any command.
    EXPECT_TRUE(geometry_becomes(*host, [](const Geometry& g) { return g.maximized; }));
    // The size and place from before the maximising were kept.
    host->send("unmaximize");
    EXPECT_TRUE(geometry_becomes(*host, [](const Geometry& g) {
      return !g.maximized && g.width == 700 && g.height == 500 && g.x == 100 && g.y == 90;
    }));
    host->send("fullscreen");
    EXPECT_TRUE(geometry_becomes(*host, [](const Geometry& g) { return g.fullscreen; }));
    host->send("close");
    EXPECT_EQ(host->wait_exit(), 0);
  }
  {
    auto host = start();
    ASSERT_FALSE(window_id(*host).empty());
    // Fullscreen, like maximised, is carried over to the next start.
    EXPECT_TRUE(geometry_becomes(*host, [](const Geometry& g) { return g.fullscreen; }));
    host->send("close");
    EXPECT_EQ(host->wait_exit(), 0);
  }

  // A file cut off in the middle of a key: the host must fall back to the centred default and
  // write nothing to standard error.
  std::ofstream(dir_ / "window-state.json", std::ios::trunc) << "{\"main\": {\"width\": 700, \"hei";
  {
    auto host = start();
    ASSERT_EQ(host->wait_prefix("restored="), "restored=0");
    ASSERT_FALSE(window_id(*host).empty());
    EXPECT_TRUE(geometry_becomes(*host, centred));
    host->send("close");
    EXPECT_EQ(host->wait_exit(), 0);
    EXPECT_EQ(host->error_output(), "");
  }
}

// A dialog button as the host reports it: its label and the screen coordinates of its centre.
struct Button {
  std::string label;
  int x = 0, y = 0;
};

// "buttons|<label>@<x>,<y>|..." as the host reports the open dialog's buttons.
std::vector<Button> parse_buttons(const std::string& line) {
  // For "buttons|OK@320,240" the first '|' is at 7 and the item is "OK@320,240". In it '@' is at 2
  // and ',' at 6, giving label "OK", x 320 and y 240. Searching from the right keeps any earlier
  // '@' or ',' in the label. A line with no '|' gives no buttons.
  std::vector<Button> buttons;
  std::size_t at = line.find('|');
  while (at != std::string::npos) {
    const auto next = line.find('|', at + 1);
    const auto item = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    const auto sign = item.rfind('@');
    const auto comma = item.rfind(',');
    buttons.push_back({item.substr(0, sign), std::stoi(item.substr(sign + 1, comma - sign - 1)),
                       std::stoi(item.substr(comma + 1))});
    at = next;
  }
  return buttons;
}

TEST_F(FacilityGui, DialogShowsItsButtonsInOrderAndAnswersFirstSecondOrNone) {
  auto host = start();
  ASSERT_FALSE(window_id(*host).empty());
  // Sends the verb, then asks for the buttons until the expected count comes back in two identical
  // reports in a row.
  const auto open_dialog = [&](const std::string& verb, std::size_t count) {
    host->send(verb);
    std::vector<Button> buttons;
    // Until the window manager has placed the dialog: the same report twice in a row.
    std::string previous;
    eventually([&] {
      host->send("buttons");
      const auto line = host->wait_prefix("buttons").value_or("");
      buttons = parse_buttons(line);
      // A freshly mapped dialog may first report coordinates from before the window manager placed
      // it; the same line twice shows they have settled.
      const bool settled = buttons.size() == count && line == previous;
      previous = line;
      return settled;
    });
    return buttons;
  };

  auto buttons = open_dialog("update-dialog", 2);
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].label, "Nanti");
  EXPECT_EQ(buttons[1].label, "Perbarui sekarang");
  // Both buttons sit on one row, with the first label on the left.
  EXPECT_LT(buttons[0].x, buttons[1].x) << "first label left of the second";
  EXPECT_EQ(buttons[0].y, buttons[1].y);
  const auto shot = fs::path(FACILITY_ARTIFACTS) / "update-dialog.png";
  fs::create_directories(shot.parent_path());
  // A screenshot of the whole root window, kept under FACILITY_ARTIFACTS and taken with
  // ImageMagick's import.
  EXPECT_EQ(std::system(("import -window root '" + shot.string() + "'").c_str()), 0);

  const auto click = [](const Button& b) {
    (void)run_output({"/usr/bin/xdotool", "mousemove", std::to_string(b.x), std::to_string(b.y), "click", "1"});
  };
  click(buttons[0]);
  // same-thread=1 means the awaiting task resumed on the worker thread it started on.
  EXPECT_EQ(host->wait_prefix("answer "), "answer First same-thread=1");

  buttons = open_dialog("update-dialog", 2);
  ASSERT_EQ(buttons.size(), 2u);
  click(buttons[1]);
  EXPECT_EQ(host->wait_prefix("answer "), "answer Second same-thread=1");

  buttons = open_dialog("update-dialog", 2);
  ASSERT_EQ(buttons.size(), 2u);
  (void)run_output({"/usr/bin/wmctrl", "-c", "Pembaruan Kelvara POS"});
  EXPECT_EQ(host->wait_prefix("answer "), "answer None same-thread=1");

  // A dialog with no second label shows a single OK button, which answers First.
  buttons = open_dialog("ok-dialog", 1);
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0].label, "OK");
  click(buttons[0]);
  EXPECT_EQ(host->wait_prefix("answer "), "answer First same-thread=1");

  host->send("close");
  EXPECT_EQ(host->wait_exit(), 0);
  EXPECT_EQ(host->error_output(), "");
}

}  // namespace
}  // namespace kelvara::test
