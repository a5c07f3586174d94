#include "shell/policy.hpp"

#include "core/build_config.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <cstdio>

namespace kelvara::shell {

DiagnosticSink stderr_sink() {
  return [](std::string_view line) { log_line(line); };
}

Policies::Policies(url::Url prod_url, platform::Opener& opener, DiagnosticSink diagnostics,
                   std::vector<std::string> allowed_hosts)
    : prod_url_(std::move(prod_url)),
      prod_origin_(prod_url_.origin()),
      opener_(opener),
      diagnostics_(std::move(diagnostics)),
      allowed_hosts_(std::move(allowed_hosts)) {}

std::vector<std::string> Policies::default_allowed_hosts() {
  return {build::ALLOWED_EXTERNAL_HOSTS.begin(), build::ALLOWED_EXTERNAL_HOSTS.end()};
}

bool Policies::allow_navigation(std::string_view text) const { return decide_navigation(text, nullptr); }

bool Policies::allow_navigation(const platform::NavigationRequest& request) const {
  return decide_navigation(request.url, &request);
}

bool Policies::decide_navigation(std::string_view text, const platform::NavigationRequest* request) const {
  const auto parsed = url::Url::parse(text);
  if (!parsed) return false;
  const auto& scheme = parsed->scheme();

  if (scheme == "about" || scheme == "blob" || scheme == "data") return true;
  if (scheme == ASSET_SCHEME) return true;
  if (scheme == "http" || scheme == "https") {
    const std::string host = parsed->hostname();
    if (parsed->origin().same_origin(prod_origin_)) return true;
    // Byte-for-byte: subdomains and parent domains do not match.
    if (scheme == "https" && std::ranges::find(allowed_hosts_, host) != allowed_hosts_.end()) return true;
    open_refused(*parsed, request);
    return false;
  }
  if (scheme == "tel" || scheme == "mailto" || scheme == "whatsapp") open_refused(*parsed, request);
  return false;
}

void Policies::open_refused(const url::Url& target, const platform::NavigationRequest* request) const {
  if (!request || request->user_gesture || request->from_program) {
    open_in_browser(target);
    return;
  }
  // Without a click, only the production page's own document hands addresses to the desktop.
  // A redirect's address is held by no frame element, so whose it is cannot be told: it stays.
  if (request->redirect) return;
  // Another host's frame names itself (or nothing) as referrer.
  const auto referrer = url::Url::parse(request->referrer);
  if (!referrer || !referrer->origin().same_origin(prod_origin_) || !request->ask_if_embedded) return;
  // The production page's frames name it as referrer too: an address one of them holds is theirs.
  request->ask_if_embedded([this, alive = std::weak_ptr<const bool>(alive_), target](bool embedded) {
    if (!embedded && !alive.expired()) open_in_browser(target);
  });
}

NewWindowDecision Policies::new_window_policy(const platform::NavigationRequest& request) const {
  // Script of an embedded outside frame (a video player, say) gets nothing without a click; the
  // production page itself keeps its scripted windows. The requesting document shows only in the
  // referrer, which script cannot forge; without one the request counts as an outside frame's.
  if (!request.user_gesture) {
    const auto referrer = url::Url::parse(request.referrer);
    if (!referrer || !referrer->origin().same_origin(prod_origin_)) return NewWindowDecision::Deny;
  }
  return new_window_policy(request.url);
}

NewWindowDecision Policies::new_window_policy(std::string_view text) const {
  const auto parsed = url::Url::parse(text);
  if (!parsed) return NewWindowDecision::Deny;
  if (parsed->origin().same_origin(prod_origin_)) return NewWindowDecision::Allow;
  if (parsed->scheme() == "http" || parsed->scheme() == "https") open_in_browser(*parsed);
  return NewWindowDecision::Deny;
}

bool Policies::download_policy(DownloadStarted&) const { return true; }

bool Policies::download_policy(const DownloadFinished& event) const {
  if (!event.success) diagnostics_("unduhan gagal: " + event.url);
  return true;
}

std::optional<std::string> Policies::offline_page(const platform::LoadFailure& failure) const {
  using Cause = platform::LoadFailureCause;
  switch (failure.cause) {
    case Cause::NoConnection:
    case Cause::NameNotResolved:
    case Cause::Tls:
    case Cause::TimedOut:
      break;
    case Cause::Cancelled:
    case Cause::Other:
      return std::nullopt;
  }
  // Only the production origin: the start page would go back to nothing else, and the address
  // must never become a way to send the window elsewhere.
  const auto failed = url::Url::parse(failure.url);
  if (!failed || !failed->origin().same_origin(prod_origin_)) return std::nullopt;
  return std::string(START_PAGE_URL) + "?" +
         url::form_urlencoded_serialize({{std::string(RETURN_PARAMETER), failed->href()}});
}

namespace {

std::string_view describe(platform::WebProcessEndCause cause) {
  using Cause = platform::WebProcessEndCause;
  switch (cause) {
    case Cause::Crashed:
      return "mogok";
    case Cause::ExceededMemoryLimit:
      return "melebihi batas memori";
    case Cause::Unresponsive:
      return "tidak menjawab, dihentikan";
    case Cause::Terminated:
      return "dihentikan";
  }
  return "?";
}

}  // namespace

std::string Policies::page_after_web_process_ended(const platform::WebProcessEnded& ended) const {
  // Only an address of the production origin is loaded again: the till is the page worth coming
  // back to, and another page's address must not outlive the process that showed it.
  std::optional<std::string> production;
  if (const auto address = url::Url::parse(ended.url); address && address->origin().same_origin(prod_origin_))
    production = address->href();
  std::string line = "proses halaman berakhir (" + std::string(describe(ended.cause)) + ") di " +
                     (ended.url.empty() ? std::string("(tanpa alamat)") : ended.url);
  if (ended.cause != platform::WebProcessEndCause::Terminated && ended.recent >= WEB_PROCESS_ENDS_BEFORE_PAUSE) {
    std::vector<std::pair<std::string, std::string>> query;
    if (production) query.emplace_back(std::string(RETURN_PARAMETER), *production);
    query.emplace_back(std::string(STOPPED_PARAMETER), "1");
    diagnostics_(line + ": " + std::to_string(ended.recent) + " kali dalam " +
                 std::to_string(platform::WEB_PROCESS_END_SPAN.count()) + " detik, jeda sebelum mencoba lagi");
    return std::string(START_PAGE_URL) + "?" + url::form_urlencoded_serialize(query);
  }
  const std::string next = production.value_or(std::string(START_PAGE_URL));
  diagnostics_(line + ": memuat " + next);
  return next;
}

void Policies::open_in_browser(const url::Url& target) const {
  const std::string text = target.href();
  if (auto opened = opener_.open_url(text); !opened) diagnostics_("gagal membuka " + text + ": " + opened.error());
}

}  // namespace kelvara::shell
