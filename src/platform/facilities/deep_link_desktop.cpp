/*
 * Registers this program with GIO as the default handler of the application's deep-link scheme.
 * current_executable picks the path the desktop entry will start, and register_scheme_handler
 * writes that entry into the user's applications directory and makes it the default for the
 * scheme's MIME type.
 */
#include "platform/facilities/deep_link_desktop.hpp"

#include "core/build_config.hpp"
#include "platform/facilities/desktop_entry.hpp"
#include "platform/gobject_ptr.hpp"
#include "util/paths.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdlib>
#include <system_error>

namespace kelvara::platform {

std::expected<std::filesystem::path, std::string> current_executable() {
  // Only an absolute launcher path is used; a relative one falls back to the running binary.
  if (const char* launcher = std::getenv("KELVARA_POS_LAUNCHER"); launcher && launcher[0] == '/') return launcher;
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

std::expected<SchemeRegistration, std::string> register_scheme_handler(const std::filesystem::path& executable) {
  const std::string scheme(build::DEEP_LINK_SCHEME);
  // When any application already handles the scheme, nothing is written and it stays the handler.
  if (GPtr<GAppInfo> handler(g_app_info_get_default_for_uri_scheme(scheme.c_str())); handler)
    return SchemeRegistration::AlreadyHandled;

  auto text = desktop_entry_text(executable);
  if (!text) return std::unexpected(text.error());
  const auto dir = std::filesystem::path(g_get_user_data_dir()) / "applications";
  std::error_code ec;
  // An existing directory is no error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const auto file = dir / desktop_file_id();
  if (auto written = write_file_atomic(file, *text); !written) return std::unexpected(written.error());

  // Loaded from its file: GIO's list of installed applications may not have seen it yet.
  GPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(file.c_str()));
  // Loading from the file needs only the file just written, not a refreshed application list.
  if (!info) return std::unexpected("desktop entry " + file.string() + " could not be loaded");
  GError* raw = nullptr;
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), scheme_mime_type().c_str(), &raw)) {
    GErrorPtr error(raw);
    // GIO's own message is used when it supplied one.
    return std::unexpected(error ? std::string(error->message) : std::string("could not set the default handler"));
  }
  return SchemeRegistration::Registered;
}

}  // namespace kelvara::platform
