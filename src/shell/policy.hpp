#pragma once

// What the main window may show: the navigation, new-window and download policies and the hand-over
// of every other address to the desktop's default handler.

#include "platform/opener.hpp"
#include "platform/window_types.hpp"
#include "util/url.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::shell {

// The scheme under which the window's own packaged pages are served ("kelvara://app/index.html").
inline constexpr std::string_view ASSET_SCHEME = "kelvara";
inline constexpr std::string_view ASSET_HOST = "app";
// The first page of window "main".
inline constexpr std::string_view START_PAGE_URL = "kelvara://app/index.html";
// The query parameter of the start page that names the page to go back to once the server answers.
inline constexpr std::string_view RETURN_PARAMETER = "return";
// The query parameter ("stopped=1") of the start page that opens on its panel for a page whose web
// process kept ending: a pause before it tries again.
inline constexpr std::string_view STOPPED_PARAMETER = "stopped";
// After this many ends of the window's web process within platform::WEB_PROCESS_END_SPAN the window
// no longer loads the page again at once: a page that takes its process down as it loads would
// otherwise do so for ever.
inline constexpr int WEB_PROCESS_ENDS_BEFORE_PAUSE = 3;

using platform::DownloadFinished;
using platform::DownloadStarted;
using platform::NewWindowDecision;

// Writes one diagnostic line (without its line break) to standard error.
using DiagnosticSink = std::function<void(std::string_view line)>;
[[nodiscard]] DiagnosticSink stderr_sink();

class Policies {
 public:
  // `allowed_hosts`: the outside hosts shown in the window over https (the build's five by default).
  Policies(url::Url prod_url, platform::Opener& opener, DiagnosticSink diagnostics = stderr_sink(),
           std::vector<std::string> allowed_hosts = default_allowed_hosts());

  [[nodiscard]] static std::vector<std::string> default_allowed_hosts();

  // Asked for every navigation of the top-level page and of embedded frames.
  [[nodiscard]] bool allow_navigation(std::string_view url) const;
  // The same rules, but a refused address goes to the desktop only when the top-level document
  // asked for it: with a click, as the program's own load (or a redirect of it), or from the
  // production page's script, not as a redirect and not as the address of one of its embedded
  // frames (a widget of another host, say, loads on every page load without a click).
  [[nodiscard]] bool allow_navigation(const platform::NavigationRequest& request) const;
  [[nodiscard]] NewWindowDecision new_window_policy(std::string_view url) const;
  // The same rules, for a request made with a click or by the production page itself; any other
  // is denied without further action.
  [[nodiscard]] NewWindowDecision new_window_policy(const platform::NavigationRequest& request) const;
  // Start: allow with the proposed destination unchanged. The result of a finish event means nothing.
  bool download_policy(DownloadStarted& event) const;
  bool download_policy(const DownloadFinished& event) const;
  // The page shown in place of a top-level page that could not be loaded: the start page on its
  // offline panel, naming the failed address to go back to, when that address is on the production
  // origin and the server could not be reached (no connection, name not resolved, TLS, time-out).
  // Nothing otherwise: an HTTP error status is the server's answer and a load, not a failure.
  [[nodiscard]] std::optional<std::string> offline_page(const platform::LoadFailure& failure) const;
  // The page a new web process loads after the window's ended: the production address the window
  // was on (the page's own storage brings back what it held), or the start page when it was on
  // none. After WEB_PROCESS_ENDS_BEFORE_PAUSE ends in a short time, the start page on its "stopped"
  // panel, naming that production address to go back to. Each end becomes one diagnostic line.
  [[nodiscard]] std::string page_after_web_process_ended(const platform::WebProcessEnded& ended) const;

  // Hands the URL's serialisation to the desktop's default handler; a failure becomes one line
  // "gagal membuka {url}: {error}".
  void open_in_browser(const url::Url& url) const;

  [[nodiscard]] const url::Url& prod_url() const { return prod_url_; }

 private:
  // `request`: null for an address the program itself decides on.
  [[nodiscard]] bool decide_navigation(std::string_view url, const platform::NavigationRequest* request) const;
  void open_refused(const url::Url& target, const platform::NavigationRequest* request) const;

  url::Url prod_url_;
  url::Origin prod_origin_;
  platform::Opener& opener_;
  DiagnosticSink diagnostics_;
  std::vector<std::string> allowed_hosts_;
  // Answers that arrive after these policies are gone are dropped.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace kelvara::shell
