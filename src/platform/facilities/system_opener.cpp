#include "platform/facilities/system_opener.hpp"

#include "platform/gobject_ptr.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>

namespace kelvara::platform {

std::expected<void, std::string> SystemOpener::open_url(std::string_view url) {
  const std::string text(url);
  // With a display, the launch context gives the browser startup notification and focus.
  GPtr<GAppLaunchContext> context;
  if (GdkDisplay* display = gdk_display_get_default())
    context.reset(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)));
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), context.get(), &raw)) {
    GErrorPtr error(raw);
    return std::unexpected(error ? std::string(error->message) : std::string("unknown error"));
  }
  return {};
}

}  // namespace kelvara::platform
