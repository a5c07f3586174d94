#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kelvara::platform {

// Which button closed a message dialog; None when it closed without an answer.
enum class DialogAnswer { First, Second, None };

struct MessageDialog {
  std::string title;
  std::string message;
  std::string first_label;                  // default position
  std::optional<std::string> second_label;  // cancel position; none: one button only
};

// Native informational message dialogs without a parent window.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // May be called from any thread; the dialog is shown on the main thread and `on_answer` is
  // called exactly once, on the main thread, when it closes. No thread blocks meanwhile.
  virtual void show(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer) = 0;
};

}  // namespace kelvara::platform
