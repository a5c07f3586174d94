/*
 * Looks up the two page scripts by file name among the embedded facility scripts and returns views
 * of that embedded text, opener first, then dialog.
 */
#include "platform/facilities/page_adaptations.hpp"

#include "util/embedded.hpp"

namespace kelvara::embedded {
extern const std::span<const EmbeddedFile> facility_scripts;
}  // namespace kelvara::embedded

namespace kelvara::platform {

std::string_view dialog_adaptation_script() { return embedded_text(embedded::facility_scripts, "dialog.js"); }

std::string_view opener_adaptation_script() { return embedded_text(embedded::facility_scripts, "opener.js"); }

std::array<std::string_view, 2> page_adaptation_scripts() {
  return {opener_adaptation_script(), dialog_adaptation_script()};
}

}  // namespace kelvara::platform
