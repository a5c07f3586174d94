// The update flow end to end on loopback: a real HTTP server, packages signed with Debian's
// minisign by a throwaway key, a real program folder that is (or is not) replaced, scripted dialogs.
#include "updater/updater.hpp"

#include "core/build_config.hpp"
#include "core/manifest.hpp"
#include "core/release.hpp"
#include "updater/commands.hpp"
#include "update_scene.hpp"
#include "updater_test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fnmatch.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kelvara::updater {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using platform::DialogAnswer;

// How the server answers for the manifest: Newer offers 0.3.2, Same offers the installed 0.3.1,
// Malformed leaves out the signature, Silent never answers, and Missing answers 404.
enum class Manifest { Newer, Same, Malformed, Silent, Missing };
// Replayed: a genuine older release offered as the newer one; Unnamed: signed with minisign's own
// comment, which names no version; OtherChannel, OtherPlatform: a genuine package of this version
// built for the beta channel, or for another platform, under this platform's file name.
enum class Package { Good, Tampered, OtherKey, Escaping, TooLarge, Replayed, OtherFile, Unnamed, OtherChannel, OtherPlatform };
// Refused: a roll-back here refused 0.3.2 (Refused032), or an older version (Refused030).
enum class Special { None, SecondCallWhileOpen, Timeout, SystemPackage, RunBefore, Refused032, Refused030 };

// One row of the flow table. Defaults: an interactive run with the standard URL, a newer manifest
// and a good package, ending with 0.3.1 still installed and nothing downloaded.
struct FlowCase {
  std::string name;
  // false starts the background check instead of the cashier's own check.
  bool interactive = true;
  std::optional<std::string> env_url{};  // "{base}" stands for the server; none: the variable is not set
  // Where serve() puts the manifest. The placeholder case moves it to the substituted path, so a
  // wrong substitution would get no manifest.
  std::string manifest_path = "/latest.json";
  Manifest manifest = Manifest::Newer;
  Package package = Package::Good;
  // Answers given to the dialogs in the order they appear. First postpones and Second installs.
  // std::nullopt keeps the dialog open until the test releases it.
  std::deque<std::optional<DialogAnswer>> answers{};
  Special special = Special::None;
  // Matched with fnmatch after fill(), so "*" can stand for a port or a key id.
  std::string status{};              // compact JSON or "restart" (shell patterns)
  std::vector<std::string> dialogs{};  // describe() of each dialog shown (shell patterns)
  std::vector<std::string> errors{};   // standard-error lines (shell patterns)
  // Expected content of `current` after the run, without the newline.
  std::string installed = "0.3.1";
  // Whether the package URL was requested at all.
  bool downloaded = false;
  // Only read by Special::SecondCallWhileOpen, for the second call made while the first dialog is
  // open.
  std::string second_status = "";  // Special::SecondCallWhileOpen
};

// The offer dialog in describe() form: title | message | buttons. The notes appear trimmed at both
// ends but keep their inner indentation.
constexpr std::string_view OFFER =
    "Pembaruan Kelvara POS | Kelvara POS versi 0.3.2 sudah tersedia (terpasang: 0.3.1).\n\nYang baru:\n"
    "Perbaikan struk\n  dan laci\n\nPerbarui sekarang? Aplikasi ditutup lalu dibuka lagi, keranjang tetap tersimpan. "
    "| Nanti, Perbarui sekarang";
// What an interactive check shows when the offered version is not newer than 0.3.1.
constexpr std::string_view LATEST = "Kelvara POS | Kelvara POS sudah versi terbaru (0.3.1). | OK";

// Shown instead of the offer when the installation's marker is missing; its only button is OK.
constexpr std::string_view SYSTEM_PACKAGE =
    "Pembaruan Kelvara POS | Kelvara POS versi 0.3.2 sudah tersedia (terpasang: 0.3.1).\n\nAplikasi ini dipasang lewat "
    "paket sistem, jadi tidak bisa memperbarui dirinya sendiri. Unduh installer terbaru di "
    "https://pos.example.test/pos/unduh | OK";

// The dialog after an install that failed: the short error, then the download page.
std::string failed_dialog(std::string_view error) {
  return "Pembaruan gagal | Pembaruan tidak bisa dipasang: " + std::string(error) + "\n\nUnduh installer terbaru di " +
         std::string(DOWNLOAD_PAGE) + " | OK";
}

bool matches(const std::string& pattern, const std::string& text) {
  // With flags 0, "*" also matches "/" and newlines, so one star can cover a whole URL or key id.
  // A literal '*', '?' or '[' in expected text would be read as a pattern.
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search starts again after the inserted text, so a replacement that itself contains `from`
  // is not replaced again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}


// The cases' table: each edge of the flow once.
std::vector<FlowCase> flow_cases() {
  // The first stderr line of a failed check, in the form the cashier also sees.
  const auto check_failed = [](std::string text) { return "pembaruan: tidak bisa memeriksa pembaruan: " + text + "\n"; };
  // The cashier reads the short text; the log has it and, on the next line, the details.
  const auto logged = [](std::string text, std::string detail) {
    // The cashier gets only the short text. Its detail follows in the log on the next line, behind
    // "rincian:".
    return std::vector<std::string>{"pembaruan: " + text + "\n", "pembaruan: rincian: " + detail + "\n"};
  };
  // The short text shared by every signature failure, whatever the detail line says.
  const std::string unsigned_package = "paket pembaruan rusak atau tanda tangannya tidak sah";
  // Every row runs in a new Scene, so no row depends on the rows before it. The refusal rows show
  // that a refused 0.3.2 is not offered again, while an older refusal (0.3.0) leaves 0.3.2
  // offered. The TooLarge row relies on the 65536-byte limit that run_case gives its Scene.
  return {
      {.name = "latest, asked by the cashier", .manifest = Manifest::Same, .status = R"({"status":"latest"})",
       .dialogs = {std::string(LATEST)}},
      {.name = "a version that went back is not offered again", .special = Special::Refused032,
       .status = R"({"status":"latest"})", .dialogs = {std::string(LATEST)}},
      {.name = "a newer version than the refused one is offered", .answers = {DialogAnswer::First},
       .special = Special::Refused030, .status = R"({"status":"postponed","version":"0.3.2"})",
       .dialogs = {std::string(OFFER)}},
      {.name = "latest, background", .interactive = false, .manifest = Manifest::Same, .status = R"({"status":"latest"})"},
      {.name = "offer postponed with Nanti", .answers = {DialogAnswer::First},
       .status = R"({"status":"postponed","version":"0.3.2"})", .dialogs = {std::string(OFFER)}},
      {.name = "offer postponed by closing the dialog, background", .interactive = false, .answers = {DialogAnswer::None},
       .status = R"({"status":"postponed","version":"0.3.2"})", .dialogs = {std::string(OFFER)}},
      {.name = "busy while the first dialog is open", .answers = {std::nullopt}, .special = Special::SecondCallWhileOpen,
       .status = R"({"status":"postponed","version":"0.3.2"})", .dialogs = {std::string(OFFER)},
       .second_status = R"({"status":"busy"})"},
      {.name = "a background run while another runs", .interactive = false, .special = Special::RunBefore,
       .status = R"({"status":"busy"})"},
      {.name = "placeholders substituted",
       .env_url = "{base}/{{target}}/{{arch}}/{{current_version}}/latest.json?kind={{bundle_type}}",
       .manifest_path = "/linux/x86_64/0.3.1/latest.json?kind=tar.gz", .manifest = Manifest::Same,
       .status = R"({"status":"latest"})", .dialogs = {std::string(LATEST)}},
      {.name = "empty update URL variable", .env_url = "", .status = R"({"status":"error","message":"relative URL without a base"})",
       .errors = {"pembaruan: relative URL without a base\n"}},
      {.name = "update URL that the updater refuses", .env_url = "ftp://127.0.0.1/latest.json",
       .status = R"({"status":"error","message":"unsupported URL scheme `ftp` of the update endpoint"})",
       .errors = {"pembaruan: unsupported URL scheme `ftp` of the update endpoint\n"}},
      {.name = "unreachable server", .interactive = false, .env_url = "http://127.0.0.1:{closed}/latest.json",
       .status = R"({"status":"error","message":"tidak bisa memeriksa pembaruan: tidak ada koneksi ke server pembaruan"})",
       .errors = {check_failed("tidak ada koneksi ke server pembaruan"),
                  "pembaruan: rincian: Failed to connect to 127.0.0.1 port {closed}*\n"}},
      {.name = "server that never answers", .manifest = Manifest::Silent, .special = Special::Timeout,
       .status = R"({"status":"error","message":"tidak bisa memeriksa pembaruan: server pembaruan tidak menjawab"})",
       .errors = {check_failed("server pembaruan tidak menjawab"),
                  "pembaruan: rincian: request timed out after 30 seconds\n"}},
      {.name = "manifest that is not there", .manifest = Manifest::Missing,
       .status = R"j({"status":"error","message":"tidak bisa memeriksa pembaruan: server pembaruan menjawab dengan kesalahan (HTTP 404)"})j",
       .errors = {check_failed("server pembaruan menjawab dengan kesalahan (HTTP 404)"),
                  "pembaruan: rincian: http://127.0.0.1:*/latest.json answered with status 404\n"}},
      {.name = "malformed manifest", .manifest = Manifest::Malformed,
       .status = R"({"status":"error","message":"tidak bisa memeriksa pembaruan: data pembaruan dari server rusak"})",
       .errors = {check_failed("data pembaruan dari server rusak"),
                  "pembaruan: rincian: invalid update manifest: missing field `signature` in `platforms.linux-x86_64`\n"}},
      {.name = "installed and restarted", .answers = {DialogAnswer::Second}, .status = "restart",
       .dialogs = {std::string(OFFER)}, .installed = "0.3.2", .downloaded = true},
      {.name = "tampered package", .package = Package::Tampered, .answers = {DialogAnswer::Second},
       .status = R"({"status":"error","message":"paket pembaruan rusak atau tanda tangannya tidak sah"})",
       .dialogs = {std::string(OFFER), failed_dialog(unsigned_package)},
       .errors = logged(unsigned_package, "invalid update signature: signature verification failed"), .downloaded = true},
      {.name = "signature from another key", .interactive = false, .package = Package::OtherKey,
       .answers = {DialogAnswer::Second},
       .status = R"({"status":"error","message":"paket pembaruan rusak atau tanda tangannya tidak sah"})",
       .dialogs = {std::string(OFFER), failed_dialog(unsigned_package)},
       .errors = logged(unsigned_package, "invalid update signature: signature key id * is not the key id * of the public key"),
       .downloaded = true},
      {.name = "a genuine older release offered as the newer one", .package = Package::Replayed,
       .answers = {DialogAnswer::Second},
       .status = R"({"status":"error","message":"paket pembaruan rusak atau tanda tangannya tidak sah"})",
       .dialogs = {std::string(OFFER), failed_dialog(unsigned_package)},
       .errors = logged(unsigned_package, "invalid update signature: the signed version 0.3.0 is not the offered version 0.3.2"),
       .downloaded = true},
      {.name = "a signature that names another file", .package = Package::OtherFile, .answers = {DialogAnswer::Second},
       .status = R"({"status":"error","message":"paket pembaruan rusak atau tanda tangannya tidak sah"})",
       .dialogs = {std::string(OFFER), failed_dialog(unsigned_package)},
       .errors = logged(unsigned_package, "invalid update signature: the signed file `other.tar.gz` is not the package `kelvara-pos-0.3.2.tar.gz`"),
       .downloaded = true},
      {.name = "a package signed for another channel", .package = Package::OtherChannel, .answers = {DialogAnswer::Second},
       .status = R"({"status":"error","message":"paket pembaruan rusak atau tanda tangannya tidak sah"})",
       .dialogs = {std::string(OFFER), failed_dialog(unsigned_package)},
       .errors = logged(unsigned_package, "invalid update signature: the signed channel `beta` is not `" +
                                              std::string(release::channel()) + "`"),
       .downloaded = true},
      {.name = "a package signed for another platform", .interactive = false, .package = Package::OtherPlatform,
       .answers = {DialogAnswer::Second},
       .status = R"({"status":"error","message":"paket pembaruan rusak atau tanda tangannya tidak sah"})",
       .dialogs = {std::string(OFFER), failed_dialog(unsigned_package)},
       .errors = logged(unsigned_package, "invalid update signature: the signed platform `linux-aarch64` is not `linux-x86_64`"),
       .downloaded = true},
      {.name = "a signature that names no version", .package = Package::Unnamed, .answers = {DialogAnswer::Second},
       .status = R"({"status":"error","message":"paket pembaruan rusak atau tanda tangannya tidak sah"})",
       .dialogs = {std::string(OFFER), failed_dialog(unsigned_package)},
       .errors = logged(unsigned_package, "invalid update signature: the signed comment names no version"), .downloaded = true},
      {.name = "package with a path that leaves the folder", .package = Package::Escaping, .answers = {DialogAnswer::Second},
       .status = R"({"status":"error","message":"paket pembaruan rusak"})",
       .dialogs = {std::string(OFFER), failed_dialog("paket pembaruan rusak")},
       .errors = logged("paket pembaruan rusak", "invalid update package: entry `../evil` leaves the program folder"),
       .downloaded = true},
      {.name = "package larger than the limit", .package = Package::TooLarge, .answers = {DialogAnswer::Second},
       .status = R"({"status":"error","message":"paket pembaruan terlalu besar"})",
       .dialogs = {std::string(OFFER), failed_dialog("paket pembaruan terlalu besar")},
       .errors = logged("paket pembaruan terlalu besar", "response larger than 65536 bytes"), .downloaded = true},
      {.name = "system package", .answers = {DialogAnswer::First}, .special = Special::SystemPackage,
       .status = R"({"status":"error","message":"aplikasi ini tidak bisa memperbarui dirinya sendiri"})",
       .dialogs = {std::string(SYSTEM_PACKAGE)},
       .errors = logged("aplikasi ini tidak bisa memperbarui dirinya sendiri",
                        "cannot update {prefix}: it was installed by a system package; install the new version "
                        "with the system's package manager")},
  };
}


class UpdateFlow : public TwoKeys {
 protected:

  // Puts the case's manifest and package, signed as the case says, on the scene's server.
  static void serve(Scene& scene, const FlowCase& c, const Packages& packages) {
    // The file name matches the last segment of the package URL below, so only the Package rows
    // that change the comment fail on the file name.
    const std::string file = "kelvara-pos-0.3.2.tar.gz";
    const std::string comment = release_comment("0.3.2", file);
    std::vector<std::uint8_t> package = packages.good;
    // By default the good package is signed by the trusted key with a comment naming 0.3.2 and its
    // file.
    std::string signature = key_->sign_base64(packages.good, comment);
    // The package is swapped but the signature over the good package is kept, so verification
    // fails.
    if (c.package == Package::Tampered) package = packages.tampered;
    // A valid signature over the right bytes, made by the second key that the Scene does not
    // trust.
    if (c.package == Package::OtherKey) signature = other_->sign_base64(packages.good, comment);
    // Re-signed, so the signature is valid and the failure has to come from the unpacker.
    if (c.package == Package::Escaping) package = packages.escaping, signature = key_->sign_base64(packages.escaping, comment);
    // Re-signed as well, so the failure has to come from the download size limit.
    if (c.package == Package::TooLarge) package = packages.large, signature = key_->sign_base64(packages.large, comment);
    // A genuine signature over the older package. It must fail on the comparison of versions, not
    // on the key.
    if (c.package == Package::Replayed) {
      package = packages.older;
      signature = key_->sign_base64(packages.older, release_comment("0.3.0", "kelvara-pos-0.3.0.tar.gz"));
    }
    // The right bytes and version, but the comment names a different file.
    if (c.package == Package::OtherFile) signature = key_->sign_base64(packages.good, release_comment("0.3.2", "other.tar.gz"));
    // No comment passed, so minisign's own comment is used, which names no version.
    if (c.package == Package::Unnamed) signature = key_->sign_base64(packages.good);
    if (c.package == Package::OtherChannel || c.package == Package::OtherPlatform) {
      // This build's target with one field changed; the other two still match.
      ReleaseTarget target = ReleaseTarget::this_build();
      (c.package == Package::OtherChannel ? target.channel : target.platform) =
          c.package == Package::OtherChannel ? "beta" : "linux-aarch64";
      // A genuine signature in every other respect, so only the changed target field can cause a
      // refusal.
      signature = key_->sign_base64(packages.good, release_comment("0.3.2", file, target));
    }
    // The package is always served, so `downloaded` shows whether the flow asked for it.
    scene.server.serve("/kelvara-pos-0.3.2.tar.gz", {200, text_of(package), {}});
    // Same offers the installed 0.3.1 and so gets "latest". The notes carry outer white space and
    // blank lines that OFFER shows trimmed.
    Json manifest = {{"version", c.manifest == Manifest::Same ? "0.3.1" : "0.3.2"},
                     {"notes", "\n  Perbaikan struk\n  dan laci \n\n"},
                     {"pub_date", "2024-05-01T00:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", scene.server.base() + "/kelvara-pos-0.3.2.tar.gz"}, {"signature", signature}}}}}};
    // Only the linux-x86_64 signature is removed, which the reader reports as a missing field in
    // that entry.
    if (c.manifest == Manifest::Malformed) manifest["platforms"]["linux-x86_64"].erase("signature");
    // Missing still has a body, so the 404 alone must fail the check.
    Served served{c.manifest == Manifest::Missing ? 404 : 200, to_compact(manifest), {}};
    // The server accepts the request and never answers, which lets the fake clock run the timeout.
    served.hang = c.manifest == Manifest::Silent;
    scene.server.serve(c.manifest_path, served);
  }

  // Runs one case from the start of the run to the checks of what it left.
  static void run_case(const FlowCase& c, const Packages& packages) {
    // Arguments: the scripted answers, the trusted key, and the package size limit, which is
    // lowered to 65536 only for TooLarge.
    Scene scene(c.answers, key_->public_key_setting(), c.package == Package::TooLarge ? 65536 : MAX_PACKAGE_BYTES);
    const std::string base = scene.server.base();
    // A port with nothing listening, for the row of the unreachable server.
    const std::string closed = std::to_string(closed_port());
    // Puts the server address, the closed port and the install prefix into the row's URL and
    // expected texts.
    const auto fill = [&](std::string text) {
      text = replace_all(std::move(text), "{base}", base);
      text = replace_all(std::move(text), "{closed}", closed);
      return replace_all(std::move(text), "{prefix}", scene.prefix.string());
    };
    // Only rows that set env_url change the Scene's variable.
    if (c.env_url) scene.env_url = fill(*c.env_url);
    // Without the marker the installation counts as a system package.
    if (c.special == Special::SystemPackage) fs::remove(scene.marker());
    if (c.special == Special::Refused032) write_text(scene.prefix / "refused", "0.3.2\n");
    if (c.special == Special::Refused030) write_text(scene.prefix / "refused", "0.3.0\n");
    serve(scene, c, packages);

    // Another run appears to hold the flag, so this run must answer busy without clearing it.
    if (c.special == Special::RunBefore) scene.updater.check_running().store(true);
    auto run = scene.start(c.interactive);
    if (c.special == Special::SecondCallWhileOpen) {
      // The first run's dialog is open and unanswered (its answer is std::nullopt) when the second
      // call is made.
      ASSERT_TRUE(scene.dialogs.wait_for_shown(1));
      auto second = scene.start(true);
      // An interactive second call while the first is running returns busy and shows no dialog of
      // its own.
      EXPECT_EQ(scene.outcome(second), c.second_status);
      EXPECT_EQ(scene.dialogs.shown().size(), 1u);
      // First postpones, so the first run ends with status postponed.
      scene.dialogs.release(DialogAnswer::First);
    }
    if (c.special == Special::Timeout) {
      // Waits until the manifest request has reached the silent server before moving the clock.
      ASSERT_TRUE(scene.server.wait_for_requests(1));
      // 31 s is past the 30-second request limit named in that row's log line.
      scene.clock.advance(31s);
    }
    // Waits for the run's status: compact JSON, or "restart" after an install.
    const std::string status = scene.outcome(run);
    if (c.special == Special::RunBefore) {
      EXPECT_TRUE(scene.updater.check_running().load());  // the busy run does not touch the other run's flag
      scene.updater.check_running().store(false);
    }

    EXPECT_PRED2(matches, fill(c.status), status);
    const auto shown = scene.dialogs.shown();
    // The counts are compared first, so the indexed loop below cannot run past the dialogs that
    // were shown.
    ASSERT_EQ(shown.size(), c.dialogs.size());
    for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_PRED2(matches, fill(c.dialogs[i]), describe(shown[i]));
    {
      // Error lines are taken under the Scene's mutex, as they are throughout this file.
      std::lock_guard lock(scene.mutex);
      ASSERT_EQ(scene.errors.size(), c.errors.size());
      for (std::size_t i = 0; i < c.errors.size(); ++i) EXPECT_PRED2(matches, fill(c.errors[i]), scene.errors[i]);
    }
    EXPECT_EQ(scene.installed_version(), c.installed);
    // An offer that was postponed, refused or not made must not fetch the package.
    EXPECT_EQ(scene.server.requested("/kelvara-pos-0.3.2.tar.gz"), c.downloaded);
    if (c.manifest_path != "/latest.json") {
      EXPECT_TRUE(scene.server.requested(c.manifest_path));
    }
    for (const auto& r : scene.server.requests()) {
      if (r.target == "/kelvara-pos-0.3.2.tar.gz") {
        // Each package request asks for application/octet-stream.
        EXPECT_EQ(r.accept, "application/octet-stream");
      }
    }
    // Checks the folder and the flag against the final status.
    check_what_is_left(scene, status);
  }

  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    // Includes hidden names such as ".lock".
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Sorted, so the lists compare equal regardless of directory order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The installation and the flag, after the run.
  static void check_what_is_left(Scene& scene, const std::string& status) {
    // Nothing lands outside the installation; a new version only beside the old one, after which
    // the launcher starts it on probation.
    std::vector<std::string> files = names_in(scene.prefix);
    // The refusal rows write this file themselves, so it is left out of the comparison.
    std::erase(files, "refused");  // put there by the case itself
    const bool installed = status == "restart";
    using Names = std::vector<std::string>;
    // Only an install adds the lock file and a probation file. Every other outcome leaves exactly
    // bin, current and versions.
    const Names expected_files = installed ? Names{".lock", "bin", "current", "probation", "versions"}
                                           : Names{"bin", "current", "versions"};
    const Names expected_versions = installed ? Names{"0.3.1", "0.3.2"} : Names{"0.3.1"};
    EXPECT_EQ(files, expected_files);
    EXPECT_EQ(names_in(scene.prefix / "versions"), expected_versions);
    // `current` names the new version only after an install.
    EXPECT_EQ(read_file(scene.prefix / "current").value_or(""), installed ? "0.3.2\n" : "0.3.1\n");
    if (installed) {
      // The probation line names the new version first and the version it replaced last.
      EXPECT_EQ(read_file(scene.prefix / "probation").value_or(""), "0.3.2 0 0.3.1\n");
    }
    // The escaping package aimed at a path outside the prefix; nothing may have landed there.
    EXPECT_FALSE(fs::exists(scene.root.path() / "opt/evil"));
    if (status == "restart") {
      // The restart goes through the launcher in the prefix, not straight into the new version.
      EXPECT_EQ(*scene.restarted, scene.prefix / "bin/kelvara-pos");
      EXPECT_TRUE(scene.updater.check_running().load());  // a run that restarts never gives the flag back
    }
    // Every outcome except restart must give the flag back. A new background run against a
    // same-version manifest must then answer latest, not busy.
    if (status != "restart") {
      // The flag is free again: a new run can start.
      scene.env_url.reset();
      // Replaces whatever the case served at this path, including a 404 or a hanging answer.
      scene.server.serve("/latest.json", {200, R"({"version":"0.3.1","url":"https://x/p","signature":"s"})", {}});
      auto again = scene.start(false);
      EXPECT_EQ(scene.outcome(again), R"({"status":"latest"})");
    }
  }

};

TEST_F(UpdateFlow, Cases) {
  // The test packages are built once and shared by every row.
  const Packages packages;
  for (const auto& c : flow_cases()) {
    // The row's name is attached to every failure inside run_case.
    SCOPED_TRACE(c.name);
    run_case(c, packages);
  }
}

// What scripts/release made (scripts/release-check points here): its manifest and archive, served on
// loopback, install over an older program folder through the whole flow.
TEST(ReleaseOutput, InstallsThroughTheUpdater) {
  // Both variables point at the output of a real release. Without them the test is skipped.
  const char* dir = std::getenv("KELVARA_RELEASE_DIR");
  const char* pub = std::getenv("KELVARA_RELEASE_PUBKEY");
  if (!dir || !pub) GTEST_SKIP() << "run by scripts/release-check (KELVARA_RELEASE_DIR, KELVARA_RELEASE_PUBKEY)";
  const fs::path out = dir;
  // The archive's file name is the last segment of the package URL in the release manifest.
  auto manifest = parse_json(read_file(out / "latest.json").value()).value();
  const std::string url = manifest["platforms"]["linux-x86_64"]["url"];
  const std::string archive = url.substr(url.rfind('/') + 1);
  const auto package = read_file(out / archive).value();

  // The public key file is passed base64-encoded as the key setting, and the one dialog is
  // answered Second (install).
  Scene scene({DialogAnswer::Second}, base64_encode(bytes_of(read_file(pub).value())));
  // The package URL is moved to loopback; the archive keeps its name, so the name check in the
  // signed comment still holds.
  manifest["platforms"]["linux-x86_64"]["url"] = scene.server.base() + "/pos-desktop/" + archive;
  scene.server.serve("/latest.json", {200, to_compact(manifest), {}});
  scene.server.serve("/pos-desktop/" + archive, {200, package, {}});

  const auto started = std::chrono::steady_clock::now();
  // A background run, which still shows the offer and takes the scripted answer.
  auto run = scene.start(false);
  ASSERT_EQ(scene.outcome(run), "restart");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // `restarted` points at the launcher in the prefix.
  EXPECT_EQ(*scene.restarted, scene.prefix / "bin/kelvara-pos");  // the launcher
  const std::string version = manifest["version"];
  EXPECT_EQ(read_file(scene.prefix / "current").value_or(""), version + "\n");
  const fs::path folder = scene.prefix / "versions" / version;
  const auto program = read_file(folder / "bin/kelvara-pos").value();
  // The unpacked program starts with the ELF magic.
  EXPECT_TRUE(program.starts_with("\x7f" "ELF"));
  // The new version carries the marker, so it counts as self-updating.
  EXPECT_TRUE(fs::exists(folder / SELF_UPDATE_MARKER));
  EXPECT_TRUE(fs::exists(folder / "bin/kelvara-pos-launcher"));  // for a first installation
  EXPECT_TRUE(fs::exists(folder / "share/icons/hicolor/256x256/apps/com.kelvarahouse.pos.desktop.png"));
  // Only the first 39 characters are compared, so the release's version number does not matter
  // here.
  EXPECT_EQ(describe(scene.dialogs.shown().at(0)).substr(0, 39), "Pembaruan Kelvara POS | Kelvara POS ver");
  // Prints the package size and how long the whole run on loopback took.
  std::printf("package %zu bytes; manifest, download, verification and installation on loopback: %lld ms\n",
              package.size(), static_cast<long long>(took.count()));
}

// A program's updater is set up from its build: the release's version and key, the build's update
// URL and production origin.
TEST(UpdaterSettings, FromTheBuild) {
  const Settings settings = Settings::from_build();
  // The version, key and URL all come from the build's own manifest and release data.
  EXPECT_EQ(settings.current_version, manifest::version().to_string());
  EXPECT_EQ(settings.pubkey, release::update_pubkey());
  EXPECT_EQ(settings.default_update_url, manifest::default_update_url());
  EXPECT_EQ(settings.download_page_url, download_page_url(build::PROD_URL));
  EXPECT_EQ(settings.user_agent, "kelvara-pos-desktop/" + settings.current_version);
  // prefix is an expected value that holds an error here, because the test binary is not
  // installed.
  EXPECT_FALSE(settings.prefix);  // this test program is not an installed one
  // The scheme, host and port are kept and the path becomes /pos/unduh: ":8443/kasir" turns into
  // ":8443/pos/unduh".
  EXPECT_EQ(download_page_url("https://pos.example.test:8443/kasir"), "https://pos.example.test:8443/pos/unduh");
}

// A version of an installation started past the launcher is started again through it, so that the
// launcher counts the starts of a version on probation; a start by the launcher runs.
TEST(BeginStart, AStartPastTheLauncherGoesThroughIt) {
  TempDir root;
  // An executable file at the launcher's place in the prefix.
  write_text(root.path() / "bin/kelvara-pos", "launcher", fs::perms(0755));
  Settings settings;
  settings.prefix = root.path();
  unsetenv("KELVARA_POS_LAUNCHER");
  // Started without the variable, so the start has to go through this launcher.
  EXPECT_EQ(begin_start(settings), root.path() / "bin/kelvara-pos");
  setenv("KELVARA_POS_LAUNCHER", (root.path() / "bin/kelvara-pos").c_str(), 1);
  // The variable names this launcher, so the start was made by it and runs on.
  EXPECT_EQ(begin_start(settings), std::nullopt);
  unsetenv("KELVARA_POS_LAUNCHER");
  // Without execute permission the launcher is not used, and the program runs on.
  fs::permissions(root.path() / "bin/kelvara-pos", fs::perms(0644));  // a launcher that could not start
  EXPECT_EQ(begin_start(settings), std::nullopt);
  // When the prefix is an error rather than an installation, nothing is relaunched.
  settings.prefix = std::unexpected(std::string("not an installation"));
  EXPECT_EQ(begin_start(settings), std::nullopt);
}

// The page's command: resolves with the status object, also for an update problem.
TEST_F(UpdateFlow, UpdateCheckCommandResolvesWithTheStatus) {
  // A same-version manifest, so the command's check finds nothing newer; the dialog answer None
  // just closes the message.
  Scene scene({DialogAnswer::None}, key_->public_key_setting());
  scene.server.serve("/latest.json", {200, R"({"version":"0.3.1","url":"https://x/p","signature":"s"})", {}});
  QueuedMainThread main;
  Dispatcher dispatcher(scene.runtime, main);
  register_update_commands(dispatcher, scene.updater);
  const auto call = [&](std::optional<std::string> env) {
    // std::nullopt uses the default URL and "" sets an empty one, as in the flow table.
    scene.env_url = std::move(env);
    std::optional<CommandResult> reply;
    // A call from the main window at the local page origin.
    const Caller page{"main", "https://localhost:8443/kasir", "https://localhost:8443", false};
    EXPECT_TRUE(dispatcher.dispatch_command(Call{"update_check", "{}", page, Reply([&](CommandResult r) { reply = std::move(r); })}));
    // Runs the main-thread queue for up to 600 × 100 ms = 60 s until the reply arrives.
    for (int i = 0; i < 600 && !reply; ++i) main.wait_and_drain(100ms);
    if (!reply) return std::string("no reply");
    // A successful reply prints as its compact JSON and a failure as "ERR " plus its text, so the
    // second check below shows that an update error still arrives as a successful reply carrying
    // an error status.
    return *reply ? to_compact(**reply) : "ERR " + reply->error();
  };
  EXPECT_EQ(call(std::nullopt), R"({"status":"latest"})");
  EXPECT_EQ(call(""), R"({"status":"error","message":"relative URL without a base"})");
  // The command's check is interactive, so the latest dialog is shown.
  EXPECT_EQ(describe(scene.dialogs.shown().at(0)), LATEST);
}

TEST_F(UpdateFlow, ReleaseNotesSection) {
  // std::nullopt, empty text and white space, including U+00A0 and U+3000, give no section. Other
  // notes are trimmed at both ends, keep their inner indentation, and follow "\n\nYang baru:\n".
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {" \n\t\r\n ", ""},
      {"\u00a0\u3000", ""},  // Unicode white space counts too
      {"\n\nBaru\n  dua \n\n", "\n\nYang baru:\nBaru\n  dua"},
      {"x", "\n\nYang baru:\nx"},
  };
  for (const auto& [notes, expected] : cases) EXPECT_EQ(release_notes_section(notes), expected);
}

TEST_F(UpdateFlow, StatusShapes) {
  // Each status serializes with "status" first, followed by at most one more field.
  EXPECT_EQ(to_compact(UpdateStatus::latest().to_json()), R"({"status":"latest"})");
  EXPECT_EQ(to_compact(UpdateStatus::busy().to_json()), R"({"status":"busy"})");
  EXPECT_EQ(to_compact(UpdateStatus::postponed("0.3.2").to_json()), R"({"status":"postponed","version":"0.3.2"})");
  EXPECT_EQ(to_compact(UpdateStatus::error("x").to_json()), R"({"status":"error","message":"x"})");
}

TEST_F(UpdateFlow, BackgroundLoopWaitsThenChecksWithoutOverlapping) {
  // Records the loop's pauses instead of sleeping; at most three are recorded.
  RecordedPauses pauses(3);
  Scene scene({}, key_->public_key_setting());
  scene.server.serve("/latest.json", {200, R"({"version":"0.3.1","url":"https://x/p","signature":"s"})", {}});
  scene.sleep = pauses.sleeper();
  // A fleet offset of 0 makes the second pause 0 s.
  write_text(scene.fleet_file(), R"({"checkOffsetSeconds": 0, "rolloutNumber": 0.25})");
  scene.updater.spawn_update_loop();  // returns at once
  // This installation's offset after the first check is 0 (fleet_test: other offsets).
  EXPECT_EQ(pauses.all(), (std::vector<std::chrono::seconds>{10s, 0s, 21600s}));
  EXPECT_EQ(scene.server.requests().size(), 2u);  // one check after each of the first two pauses
  EXPECT_TRUE(scene.dialogs.shown().empty());     // nothing to say in the background
  // The flag is free again after the background checks.
  EXPECT_FALSE(scene.updater.check_running().load());
}

// A program the package manager installed learns at the check, not after "Perbarui sekarang",
// that it cannot replace itself; the background check says so once per version.
TEST_F(UpdateFlow, ASystemPackagePointsToTheDownloadPageOncePerVersion) {
  const Packages packages;
  // Two First answers: one for the single background dialog, one for the cashier's own check.
  Scene scene({DialogAnswer::First, DialogAnswer::First}, key_->public_key_setting());
  // Without the marker the installation counts as a system package.
  fs::remove(scene.marker());
  // A row with every field at its default: 0.3.2 with a good package.
  serve(scene, FlowCase{.name = "offer"}, packages);
  for (int i = 0; i < 3; ++i) {
    auto run = scene.start(false);
    EXPECT_EQ(scene.outcome(run), R"({"status":"error","message":"aplikasi ini tidak bisa memperbarui dirinya sendiri"})");
  }
  // Three background runs gave three error statuses but only one dialog, since the message is
  // shown once per version.
  ASSERT_EQ(scene.dialogs.shown().size(), 1u);
  EXPECT_EQ(describe(scene.dialogs.shown()[0]), SYSTEM_PACKAGE);
  auto asked = scene.start(true);  // the cashier's own check always answers
  (void)scene.outcome(asked);
  // The cashier's check shows the dialog again, even for a version already reported.
  EXPECT_EQ(scene.dialogs.shown().size(), 2u);
  // A system package never downloads the package.
  EXPECT_FALSE(scene.server.requested("/kelvara-pos-0.3.2.tar.gz"));
}

// The HTTP library is loaded at the first check: one that cannot be loaded is a check that found
// no connection, told as such, and the details are in the log.
TEST_F(UpdateFlow, AnHttpLibraryThatCannotBeLoadedFailsTheCheckLikeNoConnection) {
  for (const bool interactive : {false, true}) {
    // The fourth argument names an HTTP library that cannot be loaded.
    Scene scene({}, key_->public_key_setting(), MAX_PACKAGE_BYTES, "libkelvara-no-such-curl.so.4");
    scene.server.serve("/latest.json", {200, R"({"version":"0.3.2","url":"https://x/p","signature":"s"})", {}});
    // Both kinds of run fail the same way.
    auto run = scene.start(interactive);
    EXPECT_EQ(scene.outcome(run),
              R"({"status":"error","message":"tidak bisa memeriksa pembaruan: tidak ada koneksi ke server pembaruan"})");
    // Not even the interactive run shows a dialog for this failure.
    EXPECT_TRUE(scene.dialogs.shown().empty());
    // Nothing reached the server, since no request could be made.
    EXPECT_TRUE(scene.server.requests().empty());
    std::lock_guard lock(scene.mutex);
    ASSERT_EQ(scene.errors.size(), 2u);
    EXPECT_EQ(scene.errors[0], "pembaruan: tidak bisa memeriksa pembaruan: tidak ada koneksi ke server pembaruan\n");
    // The second line starts with the library name and then carries the loader's own reason.
    EXPECT_TRUE(scene.errors[1].starts_with("pembaruan: rincian: cannot load libkelvara-no-such-curl.so.4: ")) << scene.errors[1];
  }
}

TEST_F(UpdateFlow, AskDialogShowsTheGivenButtons) {
  Scene scene({DialogAnswer::Second, DialogAnswer::None}, key_->public_key_setting());
  // The promise carries both answers from the coroutine back to the test thread.
  std::promise<std::pair<DialogAnswer, DialogAnswer>> done;
  asio::co_spawn(
      scene.runtime.tasks(),
      [&]() -> asio::awaitable<void> {
        // Two buttons, answered Second; then one button, answered None (the dialog was closed).
        const auto a = co_await ask_dialog(scene.dialogs, "T", "M", "Nanti", "Perbarui sekarang");
        const auto b = co_await ask_dialog(scene.dialogs, "T2", "M2", "OK");
        done.set_value({a, b});
      },
      asio::detached);
  auto answers = done.get_future();
  // Waits at most a minute, so a dialog that never resolves fails the test instead of blocking it.
  ASSERT_EQ(answers.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(answers.get(), std::make_pair(DialogAnswer::Second, DialogAnswer::None));
  const auto shown = scene.dialogs.shown();
  ASSERT_EQ(shown.size(), 2u);
  // describe() joins the title, the message and the button labels, with ", " between labels.
  EXPECT_EQ(describe(shown[0]), "T | M | Nanti, Perbarui sekarang");
  EXPECT_EQ(describe(shown[1]), "T2 | M2 | OK");
}

}  // namespace
}  // namespace kelvara::updater
