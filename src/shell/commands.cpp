/*
 * Implements the shell's three commands and registers them with the dispatcher under their page
 * names. Each returns Json null on success, or error text. Errors from the window or the opener
 * are passed on unchanged.
 */
#include "shell/commands.hpp"

#include "core/build_config.hpp"
#include "core/manifest.hpp"
#include "util/url.hpp"

namespace kelvara::shell {

Json to_json(const AppInfo& info) {
  Json out = Json::object();
  out["version"] = info.version;
  out["platform"] = info.platform;
  out["arch"] = info.arch;
  return out;
}

AppInfo app_info() {
  return {manifest::version().to_string(), std::string(build::PLATFORM), std::string(build::ARCH)};
}

CommandResult toggle_fullscreen(ShellWindow* window) {
  if (!window) return std::unexpected(std::string(WINDOW_NOT_FOUND));
  // The current state is read first. If reading it fails, that error is returned and nothing is
  // changed. If it reads false, fullscreen is set to true.
  const auto now = window->is_fullscreen();
  if (!now) return std::unexpected(now.error());
  if (auto set = window->set_fullscreen(!*now); !set) return std::unexpected(set.error());
  return Json(nullptr);
}

CommandResult open_external(platform::Opener& opener, std::string_view text) {
  const auto parsed = url::Url::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  // A "mailto:" address is refused here with "hanya tautan http/https". The opener receives the
  // parser's href, not the raw page text.
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::unexpected("hanya tautan http/https");
  if (auto opened = opener.open_url(parsed->href()); !opened) return std::unexpected(opened.error());
  return Json(nullptr);
}

std::expected<OpenExternalArgs, std::string> OpenExternalArgs::decode(ArgReader& reader) {
  auto url = reader.string("url");
  // The reader's error, for example for an absent "url", is passed through as it is.
  if (!url) return std::unexpected(std::move(url.error()));
  return OpenExternalArgs{std::move(*url)};
}

void register_shell_commands(Dispatcher& dispatcher, ShellDeps deps) {
  dispatcher.register_main<NoArgs>("app_info", [](const Caller&, NoArgs) -> CommandResult { return to_json(app_info()); });
  // An empty calling_window function counts as no window, so the call fails with WINDOW_NOT_FOUND.
  dispatcher.register_main<NoArgs>("toggle_fullscreen", [find = deps.calling_window](const Caller& caller, NoArgs) {
    return toggle_fullscreen(find ? find(caller) : nullptr);
  });
  // This binds to the Opener that deps refers to, so that Opener must outlive every dispatch of
  // open_external.
  dispatcher.register_main<OpenExternalArgs>("open_external", [&opener = deps.opener](const Caller&, OpenExternalArgs args) {
    return open_external(opener, args.url);
  });
}

}  // namespace kelvara::shell
