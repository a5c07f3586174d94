#include "platform/facilities/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace kelvara::platform {

namespace {

struct Request {
  MessageDialog dialog;
  std::function<void(DialogAnswer)> on_answer;
  bool answered = false;
};

// GTK 3 writes a g_message whenever a dialog maps without a transient parent. These dialogs have
// none on purpose (they may come up while no window of ours is in front), and the program writes
// nothing else to standard error, so exactly that message is dropped; everything else goes on.
constexpr const char* NO_PARENT_NAG = "GtkDialog mapped without a transient parent. This is discouraged.";

void filter_gtk_messages(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  if (message && std::strcmp(message, NO_PARENT_NAG) == 0) return;
  g_log_default_handler(domain, level, message, data);
}

void install_nag_filter() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_handler("Gtk", G_LOG_LEVEL_MESSAGE, filter_gtk_messages, nullptr); });
}

void answer(Request& request, DialogAnswer value) {
  if (request.answered) return;
  request.answered = true;
  if (request.on_answer) request.on_answer(value);
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& request = *static_cast<Request*>(data);
  switch (response) {
    case GTK_RESPONSE_OK: answer(request, DialogAnswer::First); break;
    case GTK_RESPONSE_CANCEL: answer(request, DialogAnswer::Second); break;
    default: answer(request, DialogAnswer::None); break;  // closed, Escape
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The dialog owns its request; it ends with the widget, and a dialog destroyed without a
// response (the program quitting) still answers once.
void on_destroy(GtkWidget*, gpointer data) {
  auto* request = static_cast<Request*>(data);
  answer(*request, DialogAnswer::None);
  delete request;
}

void add_button(GtkWidget* dialog, const std::string& label, gint response) {
  // A plain label: the texts are shown as given, without mnemonic underscores.
  GtkWidget* button = gtk_button_new_with_label(label.c_str());
  gtk_widget_set_can_default(button, TRUE);
  gtk_widget_show(button);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response);
}

// The request passes to the dialog, which frees it when it is destroyed.
void show_on_main_thread(std::unique_ptr<Request> owned) {
  auto* request = owned.release();
  install_nag_filter();
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                             request->dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request->dialog.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Left to right in the order given: the first label in the default position, then the second.
  add_button(dialog, request->dialog.first_label, GTK_RESPONSE_OK);
  if (request->dialog.second_label) add_button(dialog, *request->dialog.second_label, GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), request);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void GtkDialogs::show(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer) {
  // A loop that ends before the dialog is shown frees the request with the posted work.
  main_thread_.post([request = std::make_shared<std::unique_ptr<Request>>(
                         std::make_unique<Request>(Request{std::move(dialog), std::move(on_answer)}))] {
    show_on_main_thread(std::move(*request));
  });
}

}  // namespace kelvara::platform
