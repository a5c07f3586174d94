#pragma once

// Message dialogs backed by GtkMessageDialog.

#include "platform/app.hpp"
#include "platform/dialogs.hpp"

namespace kelvara::platform {

class GtkDialogs final : public Dialogs {
 public:
  // Any thread: the dialog is built and shown from the GLib main loop of the default context.
  void show(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer) override;

 private:
  GtkMainThread main_thread_;
};

}  // namespace kelvara::platform
