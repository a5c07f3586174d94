// Start at login and kiosk mode as installation choices: the settings file, where it is looked for,
// the autostart entry, and the command line that writes both. No display needed.

#include "app/install_options.hpp"

#include "support/temp_dir.hpp"
#include "util/paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace kelvara::testing {
namespace {

using app::InstallChoice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Creates the parent folders first. Binary mode writes the text byte for byte.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Turns a read failure into text, so an EXPECT_EQ on the file shows the failure's cause in its
// diff instead of stopping the test.
std::string read(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : "unreadable: " + text.error();
}

TEST(KioskSetting, ReadsTheEnabledMemberAndNamesWhatIsWrong) {
  struct Case {
    std::string text;
    std::optional<bool> enabled;
    std::string error;
  };
  // Unknown members are ignored. Every error is matched as a substring, so only its key words are
  // checked.
  const Case cases[] = {
      {R"({"enabled": true})", true, ""},
      {R"({"enabled": false})", false, ""},
      {R"({"note": "till 2", "enabled": true})", true, ""},
      {"{}", std::nullopt, "missing field `enabled`"},
      {R"({"enabled": "yes"})", std::nullopt, R"(invalid type: string "yes", expected a boolean)"},
      {"[true]", std::nullopt, "invalid type: sequence, expected an object"},
      {R"({"enabled": tru)", std::nullopt, "syntax error"},
      {"", std::nullopt, "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = app::parse_kiosk_setting(c.text);
    if (c.enabled) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.enabled);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_THAT(parsed.error(), HasSubstr(c.error));
    }
  }
  // The text the program writes for "on" must read back as true.
  EXPECT_EQ(app::parse_kiosk_setting(app::kiosk_setting_text(true)), true);
}

TEST(KioskSetting, AnyFileOrTheBuildSwitchesItOnAndADamagedFileOnlyLeavesALine) {
  TempDir dir;
  const fs::path user = dir.path() / "user";
  const fs::path system = dir.path() / "system";
  // User folder first, then each system folder, each under the desktop id subfolder.
  const auto files = app::kiosk_setting_files(user, {system});
  ASSERT_THAT(files, ElementsAre(user / "com.kelvarahouse.pos.desktop/kiosk.json",
                                 system / "com.kelvarahouse.pos.desktop/kiosk.json"));
  const fs::path user_file = files[0], system_file = files[1];

  struct Case {
    std::string name;
    bool built_in;
    std::optional<std::string> user_text, system_text;
    bool kiosk;
    std::string reason;
    std::size_t problems;
  };
  const std::string on = R"({"enabled": true})", off = R"({"enabled": false})";
  // The build flag wins, and its reason is a fixed text. Any system file that is on wins over the
  // user's off, and its path becomes the reason. A damaged or over-large file counts as off and
  // adds one problem line; the 5000-byte padding is what makes it too large.
  const Case cases[] = {
      {"nothing anywhere", false, std::nullopt, std::nullopt, false, "", 0},
      {"a kiosk build", true, std::nullopt, std::nullopt, true, "dibangun dengan KELVARA_KIOSK", 0},
      {"a kiosk build with the user's file off", true, off, std::nullopt, true, "dibangun dengan KELVARA_KIOSK", 0},
      {"the user's file", false, on, std::nullopt, true, user_file.string(), 0},
      {"the user's file cannot undo every user's", false, off, on, true, system_file.string(), 0},
      {"both off", false, off, off, false, "", 0},
      {"damaged: off, one line", false, "{enabled: true}", std::nullopt, false, "", 1},
      {"damaged beside every user's on", false, "", on, true, system_file.string(), 1},
      {"too large", false, R"({"enabled": true, "pad": ")" + std::string(5000, 'x') + "\"}", std::nullopt, false,
       "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are cleared so that no case sees the files of the one before it.
    fs::remove_all(user);
    fs::remove_all(system);
    if (c.user_text) write(user_file, *c.user_text);
    if (c.system_text) write(system_file, *c.system_text);
    const auto decision = app::decide_kiosk(c.built_in, files);
    EXPECT_EQ(decision.kiosk, c.kiosk);
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_EQ(decision.problems.size(), c.problems);
    // In every case here only the user's file is damaged, so each problem must name it.
    for (const auto& problem : decision.problems) EXPECT_THAT(problem, StartsWith(user_file.string() + ": "));
  }

  // Not a regular file: left aside with a line, never opened.
  fs::remove_all(user);
  // A directory at the file's path.
  fs::create_directories(user_file);
  const auto decision = app::decide_kiosk(false, files);
  EXPECT_FALSE(decision.kiosk);
  EXPECT_THAT(decision.problems, ElementsAre(user_file.string() + ": not a regular file"));
}

TEST(KioskSetting, SystemFoldersComeFromXdgConfigDirsOrEtcXdg) {
  const char* old = std::getenv("XDG_CONFIG_DIRS");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // Relative and empty entries are dropped; only absolute folders are kept, in order.
  setenv("XDG_CONFIG_DIRS", "/etc/xdg/xdg-kasir:relative::/etc/xdg", 1);
  EXPECT_THAT(app::system_config_bases(), ElementsAre("/etc/xdg/xdg-kasir", "/etc/xdg"));
  unsetenv("XDG_CONFIG_DIRS");
  EXPECT_THAT(app::system_config_bases(), ElementsAre("/etc/xdg"));
  // When the variable was unset at the start, it stays unset after the earlier unsetenv.
  if (saved) setenv("XDG_CONFIG_DIRS", saved->c_str(), 1);
}

TEST(Autostart, TheEntryStartsTheProgramTheDesktopStartsWithoutArguments) {
  EXPECT_EQ(app::autostart_entry_text("/opt/kelvara-pos/bin/kelvara-pos"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.5\n"
            "Name=Kelvara POS\n"
            "Exec=/opt/kelvara-pos/bin/kelvara-pos\n"
            "TryExec=/opt/kelvara-pos/bin/kelvara-pos\n"
            "Icon=com.kelvarahouse.pos.desktop\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Quoted for Exec as the desktop entry's own Exec is; TryExec is a plain string value.
  const auto spaced = app::autostart_entry_text("/home/toko/Kasir Satu/bin/kelvara-pos");
  // Paths with spaces still produce an entry. A newline in the path, as below, gives no entry,
  // since it would end the Exec line.
  ASSERT_TRUE(spaced);
  EXPECT_THAT(*spaced, HasSubstr("\nExec=\"/home/toko/Kasir Satu/bin/kelvara-pos\"\n"));
  EXPECT_THAT(*spaced, HasSubstr("\nTryExec=/home/toko/Kasir Satu/bin/kelvara-pos\n"));
  EXPECT_FALSE(app::autostart_entry_text("/opt/kelvara\npos"));
  // The autostart file name is the desktop id followed by ".desktop".
  EXPECT_EQ(app::autostart_entry_path("/etc/xdg"), "/etc/xdg/autostart/com.kelvarahouse.pos.desktop.desktop");
}

TEST(InstallChoice, TheCommandLineIsReadOnlyWhenItAsksForAChoice) {
  using What = InstallChoice::What;
  struct Case {
    std::vector<std::string_view> args;
    bool asks;
    std::optional<InstallChoice> choice;  // none: the usage line
  };
  // No arguments, or a deep link, are not an install request and give no value. Once --autostart
  // or --kiosk appears, any wrong value, unknown or repeated flag, or missing value gives the
  // usage text.
  const Case cases[] = {
      {{}, false, std::nullopt},
      {{"kelvarapos://auth/callback?code=1"}, false, std::nullopt},
      {{"--autostart", "on"}, true, InstallChoice{What::Autostart, true, false}},
      {{"--autostart", "off", "--all-users"}, true, InstallChoice{What::Autostart, false, true}},
      {{"--kiosk", "on", "--all-users"}, true, InstallChoice{What::Kiosk, true, true}},
      {{"--kiosk", "off"}, true, InstallChoice{What::Kiosk, false, false}},
      {{"--kiosk"}, true, std::nullopt},
      {{"--autostart", "yes"}, true, std::nullopt},
      {{"--kiosk", "on", "--everyone"}, true, std::nullopt},
      {{"--kiosk", "on", "--all-users", "--all-users"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : std::string(c.args[0]) + " ... " + std::to_string(c.args.size()));
    const auto parsed = app::parse_install_choice(c.args);
    // The outer optional says whether an install choice was asked for; the inner expected holds
    // the choice or the usage text.
    ASSERT_EQ(parsed.has_value(), c.asks);
    if (!c.asks) continue;
    if (!c.choice) {
      ASSERT_FALSE(*parsed);
      EXPECT_EQ(parsed->error(), app::INSTALL_USAGE);
      continue;
    }
    ASSERT_TRUE(*parsed);
    EXPECT_EQ((*parsed)->what, c.choice->what);
    EXPECT_EQ((*parsed)->on, c.choice->on);
    EXPECT_EQ((*parsed)->all_users, c.choice->all_users);
  }
}

TEST(InstallChoice, WritesAndRemovesTheFilesForOneUserOrForEveryUser) {
  using What = InstallChoice::What;
  TempDir dir;
  // Every path is under the temporary folder, and the system folder to write and the one read for
  // kiosk are the same.
  app::InstallPlaces places{.user_config = dir.path() / "home/.config",
                            .system_config = dir.path() / "etc/xdg",
                            .system_dirs = {dir.path() / "etc/xdg"},
                            .program = "/usr/bin/kelvara-pos",
                            .built_kiosk = false};
  const fs::path user_entry = places.user_config / "autostart/com.kelvarahouse.pos.desktop.desktop";
  const fs::path system_entry = places.system_config / "autostart/com.kelvarahouse.pos.desktop.desktop";

  // On success the returned text, in Indonesian, names the file that was written.
  EXPECT_EQ(app::apply_install_choice({What::Autostart, true, false}, places),
            "mulai saat masuk: aktif (" + user_entry.string() + ")");
  EXPECT_EQ(read(user_entry), app::autostart_entry_text("/usr/bin/kelvara-pos"));
  EXPECT_EQ(app::apply_install_choice({What::Autostart, true, true}, places),
            "mulai saat masuk: aktif (" + system_entry.string() + ")");
  EXPECT_EQ(read(system_entry), read(user_entry));
  // Off for the user says what still starts it for every user.
  EXPECT_EQ(app::apply_install_choice({What::Autostart, false, false}, places),
            "mulai saat masuk: nonaktif (" + user_entry.string() + " dihapus); untuk semua pengguna masih aktif: " +
                system_entry.string());
  EXPECT_FALSE(fs::exists(user_entry));
  EXPECT_TRUE(app::apply_install_choice({What::Autostart, false, true}, places));
  // Removing an entry that is already gone still succeeds.
  EXPECT_TRUE(app::apply_install_choice({What::Autostart, false, true}, places));  // already gone: fine
  EXPECT_FALSE(fs::exists(system_entry));

  const auto files = app::kiosk_setting_files(places.user_config, places.system_dirs);
  // "All users" writes the file in the system folder, and decide_kiosk reads it through the same
  // file list.
  EXPECT_TRUE(app::apply_install_choice({What::Kiosk, true, true}, places));
  EXPECT_TRUE(app::decide_kiosk(false, files).kiosk);
  EXPECT_TRUE(app::apply_install_choice({What::Kiosk, true, false}, places));
  // The user's off leaves every user's on, and says so.
  EXPECT_EQ(app::apply_install_choice({What::Kiosk, false, false}, places),
            "mode kios: masih aktif (" + files[1].string() + ")");
  EXPECT_EQ(app::apply_install_choice({What::Kiosk, false, true}, places),
            "mode kios: nonaktif (" + files[1].string() + " dihapus)");
  EXPECT_FALSE(app::decide_kiosk(false, files).kiosk);
  // With the build flag set, no file can turn kiosk off, and the message gives the build as the
  // reason.
  places.built_kiosk = true;
  EXPECT_EQ(app::apply_install_choice({What::Kiosk, false, false}, places),
            "mode kios: masih aktif (dibangun dengan KELVARA_KIOSK)");

  // A folder that cannot be made: the file and the system's words, nothing claimed.
  write(dir.path() / "blocked", "");
  places.user_config = dir.path() / "blocked";
  const auto failed = app::apply_install_choice({What::Autostart, true, false}, places);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("gagal menulis " + (places.user_config / "autostart").string()));
}

}  // namespace
}  // namespace kelvara::testing
