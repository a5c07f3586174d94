// Downloads of a window's web view, decided and reported by the window's download policy.

#include "platform/gtk_shell.hpp"

namespace kelvara::platform::gtk {

namespace {

// Lives as long as the download; holds its own copy of the policy, since the window may close first.
struct DownloadState {
  std::function<void(const DownloadFinished&)> finished;
  bool failed = false;
};

constexpr const char* STATE_KEY = "kelvara-download";

void on_failed(WebKitDownload* download, GError*, gpointer) {
  static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), STATE_KEY))->failed = true;
}

void on_finished(WebKitDownload* download, gpointer) {
  const auto* state = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), STATE_KEY));
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* address = request ? webkit_uri_request_get_uri(request) : nullptr;
  const char* destination = webkit_download_get_destination(download);
  DownloadFinished end{address ? address : "", std::nullopt, !state->failed};
  if (!state->failed && destination) end.path = destination;
  if (state->finished) state->finished(end);
}

}  // namespace

void WindowImpl::download_started(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* address = request ? webkit_uri_request_get_uri(request) : nullptr;
  DownloadStarted start{address ? address : "", ""};
  if (config_.download_started && !config_.download_started(start)) {
    webkit_download_cancel(download);
    return;
  }
  if (!start.destination.empty()) webkit_download_set_destination(download, start.destination.c_str());
  g_object_set_data_full(G_OBJECT(download), STATE_KEY, new DownloadState{config_.download_finished},
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  // "finished" follows "failed" too, so the outcome is tracked here.
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace kelvara::platform::gtk
