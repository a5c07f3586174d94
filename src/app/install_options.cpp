/*
 * Decides kiosk mode and writes or removes the files behind the two install-time choices.
 * parse_install_choice reads the command line, current_install_places gathers the environment's
 * configuration bases and the program path, and apply_install_choice writes or removes an
 * autostart entry or a kiosk.json under the user's or the system's base. decide_kiosk combines the
 * build flag with every kiosk.json that kiosk_setting_files lists, and apply_install_choice reuses
 * it after a removal to report whether kiosk mode stays on. Failures travel as std::expected
 * strings that name the file.
 */
#include "app/install_options.hpp"

#include "core/manifest.hpp"
#include "platform/facilities/deep_link_desktop.hpp"
#include "platform/facilities/desktop_entry.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace kelvara::app {

namespace {

// A kiosk.json holds one member; anything near this size is not ours.
constexpr std::size_t MAX_KIOSK_FILE_BYTES = 4096;

constexpr std::string_view KIOSK_BUILD_REASON = "dibangun dengan KELVARA_KIOSK";

// Lookup and writing both use this join, so they agree: a base of /etc/xdg gives
// /etc/xdg/<IDENTIFIER>/kiosk.json.
std::filesystem::path kiosk_file_in(const std::filesystem::path& config_base) {
  return config_base / std::string(manifest::IDENTIFIER) / std::string(KIOSK_SETTINGS_FILE);
}

// A desktop entry's string value: backslashes doubled (control characters never get here).
std::string entry_string(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // A program path such as /opt/a\b becomes /opt/a\\b; every other byte passes through
    // unchanged.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Parent folders are created first, since the autostart or identifier folder may not exist yet; a
// failure in either step becomes one message that names the path.
std::expected<void, std::string> write_choice_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("gagal menulis " + path.string() + ": " + ec.message());
  if (auto written = write_file_atomic(path, text); !written)
    return std::unexpected("gagal menulis " + path.string() + ": " + written.error());
  return {};
}

std::expected<void, std::string> remove_choice_file(const std::filesystem::path& path) {
  if (auto removed = remove_file(path); !removed)
    return std::unexpected("gagal menghapus " + path.string() + ": " + removed.error());
  return {};
}

}  // namespace

// KELVARA_KIOSK_BUILD is a compile-time macro; any nonzero value counts as a kiosk build.
bool kiosk_build() { return KELVARA_KIOSK_BUILD != 0; }

// The checks run in order (valid JSON, an object, an "enabled" member, a boolean), and the first
// failure's text is returned, so {"enabled": "yes"} gives a type mismatch rather than false.
std::expected<bool, std::string> parse_kiosk_setting(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(type_mismatch(*json, "an object"));
  const auto enabled = json->find("enabled");
  if (enabled == json->end()) return std::unexpected("missing field `enabled`");
  if (!enabled->is_boolean()) return std::unexpected(type_mismatch(*enabled, "a boolean"));
  return enabled->get<bool>();
}

std::string kiosk_setting_text(bool enabled) { return to_pretty(Json{{"enabled", enabled}}); }

KioskDecision decide_kiosk(bool built_in, const std::vector<std::filesystem::path>& files) {
  KioskDecision decision;
  if (built_in) {
    decision.kiosk = true;
    decision.reason = std::string(KIOSK_BUILD_REASON);
  }
  // Every file is read, even once one said yes: a damaged one is worth a line in the log.
  for (const auto& file : files) {
    // An error from the read becomes a problem, and the loop moves on to the next file.
    const auto text = read_settings_file(file, MAX_KIOSK_FILE_BYTES);
    if (!text) {
      decision.problems.push_back(file.string() + ": " + text.error());
      continue;
    }
    // An empty result means there is nothing to read, and it says nothing either way.
    if (!*text) continue;
    const auto enabled = parse_kiosk_setting(**text);
    if (!enabled) {
      decision.problems.push_back(file.string() + ": " + enabled.error());
    } else if (*enabled && !decision.kiosk) {
      decision.kiosk = true;
      decision.reason = file.string();
    }
  }
  return decision;
}

std::vector<std::filesystem::path> kiosk_setting_files(const std::filesystem::path& user_config,
                                                       const std::vector<std::filesystem::path>& system_dirs) {
  std::vector<std::filesystem::path> files;
  // The user file comes first, so it is the reported reason when it and a system file both say
  // yes; an empty user base adds nothing.
  if (!user_config.empty()) files.push_back(kiosk_file_in(user_config));
  for (const auto& dir : system_dirs) files.push_back(kiosk_file_in(dir));
  return files;
}

std::filesystem::path user_config_base() {
  // Only absolute values count. An unset or relative XDG_CONFIG_HOME falls back to $HOME/.config,
  // and without an absolute HOME the result is empty, which current_install_places turns into an
  // error.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') return config;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".config";
  return {};
}

std::vector<std::filesystem::path> system_config_bases() {
  std::vector<std::filesystem::path> dirs;
  const char* listed = std::getenv("XDG_CONFIG_DIRS");
  // An unset or empty XDG_CONFIG_DIRS falls back to SYSTEM_CONFIG_DIR.
  std::string_view rest = listed && listed[0] ? listed : SYSTEM_CONFIG_DIR;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty and relative pieces are dropped. For example, "/etc/xdg::rel:/opt/x" yields /etc/xdg,
    // skips "" and "rel", then takes /opt/x when no colon is left.
    if (dir.starts_with('/')) dirs.emplace_back(dir);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return dirs;
}

std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& program) {
  auto exec = platform::exec_argument(program.string());
  // When exec_argument refuses the path, no entry text exists, and apply_install_choice prefixes
  // this error with the program path.
  if (!exec) return std::unexpected(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.5\n"
         "Name=" + std::string(manifest::PRODUCT_NAME) + "\n"
         "Exec=" + *exec + "\n"
         "TryExec=" + entry_string(program.string()) + "\n"
         "Icon=" + std::string(manifest::IDENTIFIER) + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::filesystem::path autostart_entry_path(const std::filesystem::path& config_base) {
  return config_base / "autostart" / platform::desktop_file_id();
}

std::optional<std::expected<InstallChoice, std::string>> parse_install_choice(
    const std::vector<std::string_view>& args) {
  // std::nullopt only when the first argument is neither flag. After that, any other shape returns
  // the usage text, e.g. "--kiosk on --all-users" is accepted and "--kiosk yes" is not.
  if (args.empty() || (args[0] != "--autostart" && args[0] != "--kiosk")) return std::nullopt;
  const auto usage = std::unexpected(std::string(INSTALL_USAGE));
  InstallChoice choice;
  choice.what = args[0] == "--kiosk" ? InstallChoice::What::Kiosk : InstallChoice::What::Autostart;
  if (args.size() < 2 || args.size() > 3) return usage;
  if (args[1] != "on" && args[1] != "off") return usage;
  choice.on = args[1] == "on";
  if (args.size() == 3) {
    if (args[2] != "--all-users") return usage;
    choice.all_users = true;
  }
  return choice;
}

std::expected<InstallPlaces, std::string> current_install_places() {
  InstallPlaces places;
  places.user_config = user_config_base();
  if (places.user_config.empty()) return std::unexpected("HOME tidak diketahui");
  places.system_config = std::string(SYSTEM_CONFIG_DIR);
  places.system_dirs = system_config_bases();
  auto program = platform::current_executable();
  if (!program) return std::unexpected(program.error());
  places.program = std::move(*program);
  places.built_kiosk = kiosk_build();
  return places;
}

std::expected<std::string, std::string> apply_install_choice(const InstallChoice& choice,
                                                              const InstallPlaces& places) {
  // --all-users picks the system base for both kinds of choice.
  const std::filesystem::path& base = choice.all_users ? places.system_config : places.user_config;
  if (choice.what == InstallChoice::What::Autostart) {
    const auto entry = autostart_entry_path(base);
    if (choice.on) {
      auto text = autostart_entry_text(places.program);
      if (!text) return std::unexpected(places.program.string() + ": " + text.error());
      if (auto written = write_choice_file(entry, *text); !written) return std::unexpected(written.error());
      return "mulai saat masuk: aktif (" + entry.string() + ")";
    }
    if (auto removed = remove_choice_file(entry); !removed) return std::unexpected(removed.error());
    std::string answer = "mulai saat masuk: nonaktif (" + entry.string() + " dihapus)";
    // A shared entry would still start the program at login, so the answer names it; this is
    // skipped for --all-users, because that file was just removed.
    if (const auto shared = autostart_entry_path(places.system_config);
        !choice.all_users && std::filesystem::exists(shared))
      answer += "; untuk semua pengguna masih aktif: " + shared.string();
    return answer;
  }

  const auto file = kiosk_file_in(base);
  if (choice.on) {
    if (auto written = write_choice_file(file, kiosk_setting_text(true)); !written)
      return std::unexpected(written.error());
    return "mode kios: aktif (" + file.string() + ")";
  }
  if (auto removed = remove_choice_file(file); !removed) return std::unexpected(removed.error());
  // Another file, or the build, may still keep it on: say so rather than claim it is off.
  auto dirs = places.system_dirs;
  // system_config may be missing from the environment's XDG_CONFIG_DIRS, so it is added to make
  // the check see what --all-users wrote.
  if (std::ranges::find(dirs, places.system_config) == dirs.end()) dirs.push_back(places.system_config);
  const auto after = decide_kiosk(places.built_kiosk, kiosk_setting_files(places.user_config, dirs));
  if (after.kiosk) return "mode kios: masih aktif (" + after.reason + ")";
  return "mode kios: nonaktif (" + file.string() + " dihapus)";
}

}  // namespace kelvara::app
