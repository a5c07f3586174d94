#include "shell/bridge_script.hpp"

#include "core/bridge.hpp"
#include "core/build_config.hpp"
#include "util/json.hpp"

namespace kelvara::shell {

std::string_view bridge_script_template() { return embedded_text(embedded::shell_scripts, "bridge.js"); }
std::string_view ipc_page_script() { return embedded_text(embedded::shell_scripts, "ipc_page.js"); }
std::string ipc_isolated_script(std::string_view popup_mark) {
  std::string script(embedded_text(embedded::shell_scripts, "ipc_isolated.js"));
  auto replace = [&](std::string_view marker, const std::string& value) {
    if (const auto at = script.find(marker); at != std::string::npos) script.replace(at, marker.size(), value);
  };
  replace("__MAX_MESSAGE__", std::to_string(MAX_MESSAGE_BYTES));
  replace("__MESSAGE_PART__", std::to_string(MESSAGE_PART_CHARS));
  replace("__POPUP_MARK__", Json(std::string(popup_mark)).dump());
  replace("__TOO_LARGE__", Json(message_too_large_text()).dump());
  return script;
}

std::string desktop_target(const url::Url& prod_url) {
  std::string target = prod_url.href();
  while (!target.empty() && target.back() == '/') target.pop_back();
  return target;
}

std::string desktop_info_json(const url::Url& prod_url, std::string_view version) {
  // Built in the serialised order; ordered_json keeps it.
  Json info = Json::object();
  info["arch"] = build::ARCH;
  info["platform"] = build::PLATFORM;
  info["target"] = desktop_target(prod_url);
  info["version"] = version;
  return to_compact(info);
}

std::expected<std::string, std::string> build_bridge_script(std::string_view info_json) {
  std::string script(bridge_script_template());
  const auto at = script.find(DESKTOP_INFO_MARKER);
  if (at == std::string::npos || script.find(DESKTOP_INFO_MARKER, at + 1) != std::string::npos)
    return std::unexpected("bridge script template needs exactly one insertion point");
  script.replace(at, DESKTOP_INFO_MARKER.size(), info_json);
  return script;
}

}  // namespace kelvara::shell
