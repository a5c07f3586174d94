#pragma once

// Values that cross between a window of the web-view shell and the policies that decide for it.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace kelvara::platform {

enum class NewWindowDecision { Allow, Deny };

// A navigation or new-window request as the web view reports it.
struct NavigationRequest {
  std::string url;
  bool user_gesture = false;  // started by a click or key press, not by script alone
  bool from_program = false;  // a load the program itself asked the window for
  bool redirect = false;      // a server sent the loader here from the address first asked for
  std::string referrer;       // the requesting document's address as its referrer policy gives it; may be empty
  // The web view does not say which frame navigates. This asks the window's top-level document,
  // after the decision, whether one of its embedded frames has `url` as its address; the answer
  // comes later on the main thread (true as well when the window is gone). Empty for new windows.
  std::function<void(std::function<void(bool embedded)>)> ask_if_embedded;
};

// Why a load of the top-level page failed, as the engine reports it.
enum class LoadFailureCause {
  NoConnection,     // refused, unreachable, or the connection broke before the answer was whole
  NameNotResolved,  // the host name did not resolve
  Tls,              // the TLS handshake or the server's certificate failed
  TimedOut,         // the server did not answer in time
  Cancelled,        // another load took its place, or it was stopped
  Other,            // anything else (an unknown scheme, a missing packaged page, ...)
};

struct LoadFailure {
  std::string url;  // the address that failed
  LoadFailureCause cause = LoadFailureCause::Other;
  std::string description;  // the engine's own words, for diagnostics
};

// Why a window's web process, the one that runs its page, ended.
enum class WebProcessEndCause {
  Crashed,
  ExceededMemoryLimit,  // the engine ended it for using too much memory
  Unresponsive,         // it stopped answering and the window ended it
  Terminated,           // ended through the engine's API for another reason
};

// How long a shown window waits for a web process that stopped answering before it ends it. The
// engine itself calls a process unresponsive once it has not answered for three seconds.
inline constexpr std::chrono::seconds WEB_PROCESS_UNRESPONSIVE_LIMIT{5};

// How far back the window counts the ends of its web process (`WebProcessEnded::recent`).
inline constexpr std::chrono::seconds WEB_PROCESS_END_SPAN{60};

struct WebProcessEnded {
  std::string url;  // the address the window was on; may be empty
  WebProcessEndCause cause = WebProcessEndCause::Crashed;
  // Ends within the last WEB_PROCESS_END_SPAN that the page may have caused, this one included:
  // all but those ended through the engine's API for a reason other than not answering.
  int recent = 1;
};

struct DownloadStarted {
  std::string url;
  std::string destination;  // proposed by the web view; the policy may change it
};

struct DownloadFinished {
  std::string url;
  std::optional<std::string> path;
  bool success = false;
};

// What commands may do to the window that called them.
class FullscreenControl {
 public:
  virtual ~FullscreenControl() = default;
  [[nodiscard]] virtual std::expected<bool, std::string> is_fullscreen() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_fullscreen(bool fullscreen) = 0;
};

}  // namespace kelvara::platform
