/*
 * Computes the manifest's values at run time. The version is parsed once, the update manifest's
 * address is chosen from the build settings, the allow and deny permissions come from the command
 * table, and configuration files are found under the application identifier. The permission list
 * is built once on first use, and `find_permission` searches it in order.
 */
#include "core/manifest.hpp"

#include "util/paths.hpp"

#include "core/build_config.hpp"
#include "core/commands.hpp"
#include "core/release.hpp"
#include "util/embedded.hpp"
#include "util/url.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace kelvara::manifest {

const SemVer& version() {
  static const SemVer parsed = [] {
    auto v = SemVer::parse(release::version());
    if (!v) std::abort();  // a wrong build setting, caught by the tests
    return *v;
  }();
  return parsed;
}

std::string default_update_url(std::string_view prod_url, std::string_view update_host) {
  constexpr std::string_view path = "/pos-desktop/latest.json";
  // An update host named by the build wins over every origin rule.
  if (!update_host.empty()) return "https://" + std::string(update_host) + std::string(path);
  const auto prod = url::Url::parse(prod_url);
  const auto demo = url::Url::parse(DEMO_ORIGIN);
  if (prod && demo && prod->origin().same_origin(demo->origin())) return prod->origin().serialize() + std::string(path);
  return "https://" + std::string(MAKER_UPDATE_HOST) + std::string(path);
}

std::string default_update_url() { return default_update_url(build::PROD_URL, build::UPDATE_HOST); }

std::string allow_permission(std::string_view command) {
  std::string id = "allow-" + std::string(command);
  std::ranges::replace(id, '_', '-');
  return id;
}

std::span<const Permission> permissions() {
  // Built once and never freed, so returned spans and `find_permission` pointers stay valid for
  // the whole program.
  static const std::vector<Permission> all = [] {
    std::vector<Permission> list;
    for (const auto& command : COMMANDS) {
      std::string allow = allow_permission(command.name);
      // Drops the six characters of "allow-", so "allow-app-info" becomes "deny-app-info".
      std::string deny = "deny-" + allow.substr(6);
      list.push_back({std::move(allow), command.name, true});
      list.push_back({std::move(deny), command.name, false});
    }
    return list;
  }();
  return all;
}

const Permission* find_permission(std::string_view identifier) {
  const auto all = permissions();
  const auto it = std::ranges::find(all, identifier, &Permission::identifier);
  return it == all.end() ? nullptr : &*it;
}

std::span<const std::uint8_t> window_icon_rgba() { return embedded::window_icon.front().data; }

std::expected<std::filesystem::path, std::string> config_file(std::string_view name) {
  return app_config_file(IDENTIFIER, name);
}

}  // namespace kelvara::manifest
