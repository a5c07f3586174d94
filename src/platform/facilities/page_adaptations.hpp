#pragma once

// Page scripts that the dialog and opener facilities add to every page of a window: each goes in
// at document start of the top-level document, in the page's own world, after the command API.

#include <array>
#include <string_view>

namespace kelvara::platform {

// The facilities' own command names. No capability of the application grants them, so the
// bridge's access check refuses every such request.
inline constexpr std::string_view DIALOG_MESSAGE_COMMAND = "plugin:dialog|message";
inline constexpr std::string_view DIALOG_CONFIRM_COMMAND = "plugin:dialog|confirm";
inline constexpr std::string_view OPENER_OPEN_URL_COMMAND = "plugin:opener|open_url";

// window.alert and window.confirm as bridge requests.
[[nodiscard]] std::string_view dialog_adaptation_script();
// Cancels new-window link clicks and asks the opener through the bridge.
[[nodiscard]] std::string_view opener_adaptation_script();

// Both, in the order in which the facilities are registered (opener, then dialogs).
[[nodiscard]] std::array<std::string_view, 2> page_adaptation_scripts();

}  // namespace kelvara::platform
