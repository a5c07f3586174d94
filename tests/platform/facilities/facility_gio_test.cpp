// The system opener and the scheme registration against GIO's real lookup of desktop entries and
// mimeapps.list, in XDG directories of the test's own (set before GIO reads them).

#include "platform/facilities/deep_link_desktop.hpp"
#include "platform/facilities/desktop_entry.hpp"
#include "platform/facilities/system_opener.hpp"
#include "platform/gobject_ptr.hpp"
#include "shell/policy.hpp"
#include "util/paths.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelvara::platform {
namespace {

namespace fs = std::filesystem;

fs::path g_root;

// A program that appends its arguments, one per line, to `log`.
fs::path write_recorder(const fs::path& script, const fs::path& log) {
  fs::create_directories(script.parent_path());
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << "'; done\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::string read_when_written(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = read_file(file); text && !text->empty() && text->back() == '\n') return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST(SchemeRegistration, RegistersTheProgramOnceAndTheDesktopThenHandsItTheLink) {
  const auto log = g_root / "deep-link.log";
  // A blank in the path: the Exec line must quote it.
  const auto program = write_recorder(g_root / "Kelvara POS" / "kelvara-pos", log);

  auto first = register_scheme_handler(program);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, SchemeRegistration::Registered);
  const auto entry = read_file(g_root / "data" / "applications" / desktop_file_id());
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("Exec=\"" + program.string() + "\" %u\n"), std::string::npos) << *entry;
  const auto mimeapps = read_file(g_root / "config" / "mimeapps.list");
  ASSERT_TRUE(mimeapps);
  EXPECT_NE(mimeapps->find("x-scheme-handler/kelvarapos=" + desktop_file_id()), std::string::npos) << *mimeapps;

  // GIO learns of the new entry from its own file monitor, a moment after it was written (seen
  // late under the sanitizers): the second start is one the desktop already knows.
  const auto known = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!GPtr<GAppInfo>(g_app_info_get_default_for_uri_scheme("kelvarapos")) && std::chrono::steady_clock::now() < known)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = register_scheme_handler(program);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, SchemeRegistration::AlreadyHandled);

  // What a browser does with the sign-in link: the desktop starts the program with that URL.
  const std::string link = "kelvarapos://auth?code=AbCdEf0123456789&state=xyz";
  GError* raw = nullptr;
  ASSERT_TRUE(g_app_info_launch_default_for_uri(link.c_str(), nullptr, &raw)) << (raw ? raw->message : "");
  EXPECT_EQ(read_when_written(log), link + "\n");
}

TEST(SystemOpener, HandsTheUrlToTheDefaultHandler) {
  const auto log = g_root / "browser.log";
  const auto browser = write_recorder(g_root / "bin" / "browser", log);
  const auto apps = g_root / "data" / "applications";
  fs::create_directories(apps);
  std::ofstream(apps / "test-browser.desktop") << "[Desktop Entry]\nType=Application\nName=Browser\nExec="
                                               << browser.string() << " %u\nMimeType=x-scheme-handler/https;\n";
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename((apps / "test-browser.desktop").c_str());
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(g_app_info_set_as_default_for_type(G_APP_INFO(info), "x-scheme-handler/https", nullptr));
  g_object_unref(info);

  SystemOpener opener;
  auto opened = opener.open_url("https://kasir.example.com/laporan?hari=ini");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(read_when_written(log), "https://kasir.example.com/laporan?hari=ini\n");
}

TEST(SystemOpener, FailureIsOneLineOnStandardErrorAndNothingElse) {
  SystemOpener opener;
  auto failed = opener.open_url("tel:+62211234567");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());

  auto prod = url::Url::parse("https://kasir.example.com");
  ASSERT_TRUE(prod);
  shell::Policies policies(*prod, opener);
  const auto captured = g_root / "stderr.txt";
  fflush(stderr);
  const int saved = dup(2);
  const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  EXPECT_FALSE(policies.allow_navigation("tel:+62211234567"));
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  EXPECT_EQ(read_file(captured).value_or(""), "gagal membuka tel:+62211234567: " + failed.error() + "\n");
}

}  // namespace
}  // namespace kelvara::platform

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  namespace fs = std::filesystem;
  kelvara::platform::g_root = fs::temp_directory_path() / ("kelvara-gio-" + std::to_string(getpid()));
  const auto& root = kelvara::platform::g_root;
  for (const char* d : {"data", "config", "dirs", "confdirs", "home"}) fs::create_directories(root / d);
  // Before GIO's first lookup: no handler of the machine may take part.
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_DIRS", (root / "dirs").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root / "confdirs").c_str(), 1);
  setenv("HOME", (root / "home").c_str(), 1);
  unsetenv("XDG_CURRENT_DESKTOP");
  unsetenv("DISPLAY");
  const int status = RUN_ALL_TESTS();
  fs::remove_all(root);
  return status;
}
