// The program updating itself, as a shop would see it: version 0.3.1 installed beside the launcher
// finds 0.3.2 on the update server, the cashier answers the real dialog from the keyboard, and the
// program installs the package beside itself and starts again, through the launcher, as 0.3.2. An
// installation killed half-way leaves 0.3.1 starting as before, and a new version that cannot start
// goes back to the old one.
#include "harness.hpp"

#include "../updater/updater_test_support.hpp"
#include "core/release.hpp"
#include "updater/http.hpp"
#include "updater/probation.hpp"

#include <gmock/gmock.h>

#include <poll.h>
#include <sys/inotify.h>

namespace kelvara::testing {
namespace {

namespace fs = std::filesystem;
using updater::testing::Entry;
using updater::testing::LoopbackHttpServer;
using updater::testing::MinisignKey;
using updater::testing::Served;

const fs::path RELEASES = KELVARA_RELEASES;

// The program of a release without its debugging sections: what a package carries.
std::string program_of(const std::string& version) {
  TempDir dir;
  const fs::path out = dir.path() / "kelvara-pos";
  (void)run_command({"strip", "--strip-debug", "-o", out.string(), (RELEASES / ("kelvara-pos-" + version)).string()});
  return kelvara::read_file(out).value_or("");
}

std::vector<Entry> program_folder(const std::string& program, std::vector<Entry> more = {}) {
  using namespace updater::testing;
  std::vector<Entry> entries = {folder("bin"), file("bin/kelvara-pos", program, 0755), folder("share"),
                                folder("share/kelvara-pos"), file("share/kelvara-pos/self-update", "")};
  entries.insert(entries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return entries;
}

// The user agent of the program's update checks, which names its version.
std::string agent(const std::string& version) { return "kelvara-pos-desktop/" + version; }

class UpdateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVARA_REQUIRE_DISPLAY();
    old_program_ = program_of("0.3.1");
    new_program_ = program_of("0.3.2");
    ASSERT_TRUE(old_program_.starts_with("\x7f" "ELF") && new_program_.starts_with("\x7f" "ELF"));
    // Installed as the release script's installation archive would be: the launcher, 0.3.1, current.
    fs::create_directories(prefix_ / "bin");
    fs::copy_file(fs::path(KELVARA_BINARY_DIR) / "tools/launcher/kelvara-pos-launcher", prefix_ / "bin/kelvara-pos");
    install_version("0.3.1", old_program_);
    updater::testing::write_text(prefix_ / "current", "0.3.1\n");
    setenv("KELVARA_POS_UPDATE_URL", (server_.base() + "/latest.json").c_str(), 1);
  }
  void TearDown() override { unsetenv("KELVARA_POS_UPDATE_URL"); }

  void install_version(const std::string& version, const std::string& program) {
    for (const auto& e : program_folder(program)) {
      const fs::path path = prefix_ / "versions" / version / e.name;
      if (e.kind == Entry::Kind::Folder) fs::create_directories(path);
      else updater::testing::write_text(path, e.content, fs::perms(e.mode));
    }
  }

  // Puts `package` on the server as release 0.3.2, signed with the key both releases trust.
  void offer(const std::vector<std::uint8_t>& package) {
    const Json manifest = {
        {"version", "0.3.2"},
        {"notes", "Struk lebih tajam"},
        {"pub_date", "2026-12-16T08:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"signature", key_.sign_base64(package, updater::testing::release_comment("0.3.2", "kelvara-pos-0.3.2.tar.gz"))}, {"url", server_.base() + "/kelvara-pos-0.3.2.tar.gz"}}}}}};
    server_.serve("/latest.json", {200, manifest.dump(), {}});
    server_.serve("/kelvara-pos-0.3.2.tar.gz", {200, std::string(package.begin(), package.end()), {}});
  }

  ChildProcess start() { return ChildProcess({(prefix_ / "bin/kelvara-pos").string()}); }

  // Waits for an update check from the program of `version` (the first comes 10 s after a start).
  bool wait_for_check_by(const std::string& version) {
    for (std::size_t seen = 0;; ++seen) {
      if (!server_.wait_for_requests(seen + 1)) return false;
      if (server_.requests()[seen].user_agent == agent(version) && server_.requests()[seen].target == "/latest.json")
        return true;
    }
  }

  // The update dialog's window, once it is shown within `limit`.
  static std::string dialog_window(std::chrono::seconds limit = 60s) {
    for (int i = 0; i < limit.count() * 10; ++i) {
      const auto ids = run_command({"xdotool", "search", "--onlyvisible", "--name", "^Pembaruan Kelvara POS$"});
      if (!ids.empty()) return ids.substr(0, ids.find('\n'));
      (void)platform::iterate_until([] { return false; }, 100ms);
    }
    return {};
  }

  // "Perbarui sekarang" from the keyboard: the dialog opens with "Nanti" focused, the button to its
  // right is one Tab away.
  static void answer_update_now(const std::string& dialog) {
    (void)run_command({"xdotool", "windowactivate", "--sync", dialog});
    (void)run_command({"xdotool", "key", "Tab", "Return"});
  }

  // The requests the server had, for a failure's message.
  [[nodiscard]] std::string seen() {
    std::string out;
    for (const auto& r : server_.requests()) out += r.target + " (" + r.user_agent + ")\n";
    return out;
  }

  // The program of the version the launcher starts.
  [[nodiscard]] std::string installed_program() const {
    const std::string current = kelvara::read_file(prefix_ / "current").value_or("\n");
    return kelvara::read_file(prefix_ / "versions" / current.substr(0, current.find('\n')) / "bin/kelvara-pos")
        .value_or("");
  }
  [[nodiscard]] std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  [[nodiscard]] std::vector<std::string> versions() const { return names_in(prefix_ / "versions"); }

  RecordingBrowser browser_;
  TempDir root_;
  const fs::path prefix_ = root_.path() / "kelvara-pos";  // the installation
  LoopbackHttpServer server_;
  MinisignKey key_{RELEASES};
  std::string old_program_, new_program_;
};

TEST_F(UpdateWindow, UpdateNowInstallsRestartsAndTheNewVersionRuns) {
  offer(updater::testing::make_package(program_folder(new_program_)));
  ChildProcess program = start();
  const pid_t pid = program.pid();
  ASSERT_TRUE(wait_for_check_by("0.3.1"));
  const std::string dialog = dialog_window();
  ASSERT_FALSE(dialog.empty());
  screenshot("update-offer");
  answer_update_now(dialog);
  screenshot("update-answered");

  // Installed, and the same process became the launcher again, which started the new program: its
  // own check names 0.3.2.
  ASSERT_TRUE(wait_for_check_by("0.3.2")) << seen();
  EXPECT_EQ(installed_program(), new_program_);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), prefix_ / "bin/kelvara-pos");
  EXPECT_TRUE(fs::exists(prefix_ / "versions/0.3.2/share/kelvara-pos/self-update"));
  // The old version stays beside it while the new one is on probation; once the new one has shown
  // its page for a while it is healthy, and the old version goes. Nothing else was left.
  EXPECT_THAT(names_in(prefix_), ::testing::ElementsAre(".lock", "bin", "current", "probation", "versions"));
  EXPECT_THAT(versions(), ::testing::ElementsAre("0.3.1", "0.3.2"));
  EXPECT_TRUE(platform::iterate_until([&] { return versions() == std::vector<std::string>{"0.3.2"}; },
                                      updater::HEALTHY_AFTER + 30s))
      << ::testing::PrintToString(versions());
  EXPECT_THAT(names_in(prefix_), ::testing::ElementsAre(".lock", "bin", "current", "versions"));
  EXPECT_EQ(program.stop(), 0);
  EXPECT_THAT(browser_.urls(), ::testing::IsEmpty());
}

TEST_F(UpdateWindow, AnInstallationKilledHalfWayLeavesTheOldProgramStarting) {
  // A package big enough to be caught unpacking.
  offer(updater::testing::make_package(
      program_folder(new_program_, {updater::testing::file("share/kelvara-pos/filler", std::string(std::size_t{64} << 20, '\0'))})));
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (prefix_ / "versions").c_str(), IN_CREATE), 0);

  ChildProcess program = start();
  ASSERT_TRUE(wait_for_check_by("0.3.1"));
  const std::string dialog = dialog_window();
  ASSERT_FALSE(dialog.empty());
  answer_update_now(dialog);
  // Killed as soon as the unpack folder appears beside the installed version.
  bool unpacking = false;
  alignas(inotify_event) char events[4096];
  while (!unpacking) {
    pollfd ready{watch, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 60'000), 1) << "no installation started";
    const ssize_t n = read(watch, events, sizeof events);
    ASSERT_GT(n, 0);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if (e->len && std::string_view(e->name).starts_with(".update-")) unpacking = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  const int status = program.stop(SIGKILL);
  close(watch);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(installed_program(), old_program_);
  EXPECT_THAT(versions(), ::testing::Contains(::testing::StartsWith(".update-")));

  // The old program starts as before, and clears what the killed installation left.
  server_.serve("/latest.json", {200, R"({"version":"0.3.1","url":"https://x/p","signature":"s"})", {}});
  ChildProcess again = start();
  const std::size_t before = server_.requests().size();
  ASSERT_TRUE(server_.wait_for_requests(before + 1));
  EXPECT_EQ(server_.requests()[before].user_agent, agent("0.3.1"));
  EXPECT_THAT(versions(), ::testing::ElementsAre("0.3.1"));
  EXPECT_EQ(again.stop(), 0);
}

// A new version that cannot start: the launcher starts it MAX_FAILED_STARTS times, then goes back
// to the previous version, which runs and does not offer the refused one again.
TEST_F(UpdateWindow, AVersionThatCannotStartGoesBackToThePreviousOne) {
  // As an installation leaves it: 0.3.2 beside 0.3.1, current and on probation.
  install_version("0.3.2", new_program_);
  updater::testing::write_text(prefix_ / "current", "0.3.2\n");
  updater::testing::write_text(prefix_ / "probation", "0.3.2 0 0.3.1\n");
  offer(updater::testing::make_package(program_folder(new_program_)));

  ChildOptions options;
  options.env[release::TEST_EXIT_AT_START_VARIABLE] = "0.3.2";
  options.pipe_stderr = true;
  ChildProcess program = ChildProcess({(prefix_ / "bin/kelvara-pos").string()}, options);
  ASSERT_TRUE(wait_for_check_by("0.3.1")) << seen();
  EXPECT_EQ(installed_program(), old_program_);
  EXPECT_TRUE(dialog_window(3s).empty()) << "0.3.2 was offered again";
  EXPECT_THAT(names_in(prefix_), ::testing::ElementsAre(".lock", "bin", "current", "refused", "versions"));
  EXPECT_THAT(versions(), ::testing::ElementsAre("0.3.1"));
  EXPECT_EQ(program.stop(), 0);
  EXPECT_THAT(program.error_output(),
              ::testing::HasSubstr("pembaruan: versi 0.3.2 tidak berjalan dengan baik; kembali ke versi sebelumnya\n"));
}

// A development build fetches updates from its demo origin: the demo certificate is trusted for
// the production host alone, and nothing else changes in the certificate checks.
TEST(UpdateDownload, TheDemoCertificateIsTrustedForItsHostOnly) {
  DemoOrigin demo;
  const updater::HttpRequest request{demo.prod() + "/kasir", "text/html", 1 << 20, 10s, {}};
  const auto with = [&](std::optional<updater::PinnedCertificate> pinned) {
    return updater::CurlHttpClient(updater::steady_clock(), "kelvara-pos", std::move(pinned)).get(request);
  };
  const auto pinned = with(updater::PinnedCertificate{"localhost", demo.cert_pem});
  ASSERT_TRUE(pinned) << pinned.error().text;
  EXPECT_EQ(pinned->status, 200);
  for (const auto& other : {std::optional<updater::PinnedCertificate>{},
                            std::optional<updater::PinnedCertificate>{{"pos.example.test", demo.cert_pem}}}) {
    const auto refused = with(other);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text, ::testing::HasSubstr("certificate"));
  }
}

}  // namespace
}  // namespace kelvara::testing
