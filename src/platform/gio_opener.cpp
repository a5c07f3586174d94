/*
 * Opens a URL in the desktop's default handler through GIO and reports failure as the GError text.
 */
#include "platform/gio_opener.hpp"

#include "platform/gobject_ptr.hpp"

#include <gio/gio.h>

namespace kelvara::platform {

std::expected<void, std::string> GioOpener::open_url(std::string_view url) {
  GError* raw = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &raw);
  // Owning the error here frees it on both the success and failure paths.
  GErrorPtr error(raw);
  if (!launched) return std::unexpected(error ? std::string(error->message) : std::string("cannot open"));
  return {};
}

}  // namespace kelvara::platform
