/*
 * Reads the three page scripts embedded under shell_scripts and fills in their placeholders.
 * desktop_info_json builds the information object from the build's arch and platform, the
 * production URL and a version. build_bridge_script then places that JSON at DESKTOP_INFO_MARKER.
 * Any error from fill_placeholders is returned as the error text.
 */
#include "shell/bridge_script.hpp"

#include "core/bridge.hpp"
#include "core/build_config.hpp"
#include "platform/app.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kelvara::shell {

std::string_view bridge_script_template() { return embedded_text(embedded::shell_scripts, "bridge.js"); }
std::string_view ipc_page_script() { return embedded_text(embedded::shell_scripts, "ipc_page.js"); }
std::expected<std::string, std::string> ipc_isolated_script(std::string_view popup_mark) {
  // String values go through Json(...).dump(), so they arrive quoted and escaped as script string
  // literals. The two sizes go in as bare numbers.
  return fill_placeholders(embedded_text(embedded::shell_scripts, "ipc_isolated.js"),
                           {{"__HANDLER__", Json(platform::BRIDGE_HANDLER).dump()},
                            {"__MAX_MESSAGE__", std::to_string(MAX_MESSAGE_BYTES)},
                            {"__MESSAGE_PART__", std::to_string(MESSAGE_PART_CHARS)},
                            {"__POPUP_MARK__", Json(std::string(popup_mark)).dump()},
                            {"__TOO_LARGE__", Json(message_too_large_text()).dump()}});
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
  // The text is inserted without escaping, so the caller must pass valid JSON, such as the output
  // of desktop_info_json.
  return fill_placeholders(bridge_script_template(), {{DESKTOP_INFO_MARKER, std::string(info_json)}});
}

}  // namespace kelvara::shell
