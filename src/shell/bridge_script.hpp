#pragma once

// The desktop information object and the page scripts of the main window.

#include "util/embedded.hpp"
#include "util/url.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace kelvara::embedded {
extern const std::span<const EmbeddedFile> shell_scripts;  // "bridge.js", "ipc_page.js", "ipc_isolated.js"
}  // namespace kelvara::embedded

namespace kelvara::shell {

// The point in BRIDGE_SCRIPT_TEMPLATE where the serialised information object goes, inside the
// argument list of Object.freeze(...).
inline constexpr std::string_view DESKTOP_INFO_MARKER = "__DESKTOP_INFO__";

// The desktop bridge script with its one insertion point.
[[nodiscard]] std::string_view bridge_script_template();
// Page-world command API and its isolated-world counterpart.
[[nodiscard]] std::string_view ipc_page_script();
// With the handler's name, the message size limits and the mark by which a pop-up's view is told
// apart filled in.
[[nodiscard]] std::expected<std::string, std::string> ipc_isolated_script(std::string_view popup_mark);

// "target": the serialised production URL with every trailing "/" removed.
[[nodiscard]] std::string desktop_target(const url::Url& prod_url);

// Compact JSON with the members "arch", "platform", "target", "version", in that order.
[[nodiscard]] std::string desktop_info_json(const url::Url& prod_url, std::string_view version);

// BRIDGE_SCRIPT_TEMPLATE with `info_json` inserted unchanged.
[[nodiscard]] std::expected<std::string, std::string> build_bridge_script(std::string_view info_json);

}  // namespace kelvara::shell
