#pragma once

// Values that cross between a window of the web-view shell and the policies that decide for it.

#include <expected>
#include <optional>
#include <string>

namespace kelvara::platform {

enum class NewWindowDecision { Allow, Deny };

// A navigation or new-window request as the web view reports it.
struct NavigationRequest {
  std::string url;
  bool main_frame = true;     // the top-level document navigates (not an embedded frame)
  bool user_gesture = false;  // started by a click or key press, not by script alone
  std::string referrer;       // the requesting document's address as its referrer policy gives it; may be empty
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
