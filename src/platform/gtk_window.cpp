// A window of the web-view shell: a GTK toplevel holding one WebKit web view, with the navigation,
// new-window and download policies of its configuration.

#include "platform/gtk_shell.hpp"

#include "core/manifest.hpp"
#include "util/url.hpp"

namespace kelvara::platform::gtk {

namespace {

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
  if (!disposition) return false;
  while (*disposition == ' ' || *disposition == '\t') ++disposition;
  return g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

NavigationRequest request_of(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* address = webkit_uri_request_get_uri(request);
  NavigationRequest out;
  out.url = address ? address : "";
  out.user_gesture = webkit_navigation_action_is_user_gesture(action);
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    if (const char* referrer = soup_message_headers_get_one(headers, "Referer")) out.referrer = referrer;
  }
  return out;
}

// Addresses compared as the URL parser serialises them ("https://host" is "https://host/").
std::string normalised(std::string_view address) {
  const auto parsed = url::Url::parse(address);
  return parsed ? parsed->href() : std::string(address);
}

// The body of the function that asks the top-level document whether a frame holds an address.
std::string_view embedded_frame_check() { return embedded_text(embedded::platform_scripts, "frame_check.js"); }

// Runs an async function body in the top-level document of `view` (in `world`, or the page's own
// when null) and hands its result, or the error, to `done` on the main thread.
using FunctionDone = std::function<void(JSCValue* value, const GError* error)>;
void call_function(WebKitWebView* view, std::string_view body, GVariant* arguments, const char* world,
                   FunctionDone done) {
  webkit_web_view_call_async_javascript_function(
      view, body.data(), static_cast<gssize>(body.size()), arguments, world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<FunctionDone> callback(static_cast<FunctionDone*>(data));
        GError* raw = nullptr;
        GPtr<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw));
        GErrorPtr error(raw);
        (*callback)(value.get(), error.get());
      },
      new FunctionDone(std::move(done)));
}

// Asks `view`'s top-level document whether one of its frames holds `target`; true when unsure.
void ask_if_embedded(WebKitWebView* view, const std::string& target, std::function<void(bool)> done) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "target", g_variant_new_string(target.c_str()));
  call_function(view, embedded_frame_check(), g_variant_builder_end(&arguments), BRIDGE_WORLD,
                [done = std::move(done)](JSCValue* value, const GError* error) {
                  done(error || !value || !jsc_value_is_boolean(value) || jsc_value_to_boolean(value));
                });
}

// What the engine's error says about why a top-level load failed. The network process hands on
// the errors of GIO and libsoup unchanged ("Could not connect to localhost: Connection refused" is
// G_IO_ERROR_CONNECTION_REFUSED; a certificate it refuses, G_TLS_ERROR).
LoadFailureCause cause_of(const GError& error) {
  if (error.domain == G_RESOLVER_ERROR) return LoadFailureCause::NameNotResolved;
  if (error.domain == G_TLS_ERROR) return LoadFailureCause::Tls;
  if (error.domain == WEBKIT_NETWORK_ERROR) {
    if (error.code == WEBKIT_NETWORK_ERROR_CANCELLED) return LoadFailureCause::Cancelled;
    if (error.code == WEBKIT_NETWORK_ERROR_TRANSPORT) return LoadFailureCause::NoConnection;
    return LoadFailureCause::Other;
  }
  if (error.domain != G_IO_ERROR) return LoadFailureCause::Other;
  switch (error.code) {
    case G_IO_ERROR_CONNECTION_REFUSED:
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
    case G_IO_ERROR_CONNECTION_CLOSED:  // also reset by the peer
    case G_IO_ERROR_NOT_CONNECTED:
    case G_IO_ERROR_PARTIAL_INPUT:  // libsoup: "Connection terminated unexpectedly"
    case G_IO_ERROR_PROXY_FAILED:
      return LoadFailureCause::NoConnection;
    case G_IO_ERROR_HOST_NOT_FOUND:
      return LoadFailureCause::NameNotResolved;
    // The network stack also gives up on a TLS handshake that the server never answers (after
    // about ten seconds) by cancelling it; a load the window itself dropped for another comes as
    // WEBKIT_NETWORK_ERROR_CANCELLED instead.
    case G_IO_ERROR_TIMED_OUT:
    case G_IO_ERROR_CANCELLED:
      return LoadFailureCause::TimedOut;
    default:
      return LoadFailureCause::Other;
  }
}

// A toplevel with the window's title, default size, least size, placement and the program's icon.
GtkWidget* new_toplevel(const WindowConfig& config) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  const auto icon = manifest::window_icon_rgba();
  if (icon.size() == 32 * 32 * 4) {
    GBytesPtr pixels(g_bytes_new_static(icon.data(), icon.size()));
    GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
    gtk_window_set_icon(window, pixbuf.get());
  }
  return widget;
}

}  // namespace

std::string WindowImpl::uri() const {
  const char* address = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return address ? address : "";
}

void WindowImpl::load(std::string_view address) { load_from_program(std::string(address)); }

void WindowImpl::load_from_program(const std::string& address) {
  if (!view_) return;
  program_load_ = normalised(address);
  webkit_web_view_load_uri(view_, address.c_str());
}

bool WindowImpl::take_program_load(const std::string& address, bool redirect) {
  // A frame of the page being left may still navigate before the program's load is decided.
  if (!program_load_.empty() && normalised(address) == program_load_) {
    program_load_.clear();
    program_navigation_ = true;
    return true;
  }
  if (redirect) return program_navigation_;
  program_navigation_ = false;
  return false;
}

std::expected<bool, std::string> WindowImpl::is_fullscreen() {
  if (!window_) return std::unexpected("window is closed");
  return fullscreen_;
}

std::expected<void, std::string> WindowImpl::set_fullscreen(bool fullscreen) {
  if (!window_) return std::unexpected("window is closed");
  // A kiosk stays full screen; the request is answered as done, so a page's toggle works as always.
  if (config_.kiosk) fullscreen = true;
  // The window manager confirms later; remember the request so that a second toggle before the
  // confirmation flips back.
  fullscreen_ = fullscreen;
  if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
  else gtk_window_unfullscreen(GTK_WINDOW(window_));
  return {};
}

void WindowImpl::unminimize() {
  if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}

void WindowImpl::show() {
  if (window_) gtk_widget_show(window_);
}

void WindowImpl::set_focus() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}

void WindowImpl::close() {
  if (!window_) return;
  // A kiosk refuses close requests; the program's own close goes past them.
  if (config_.kiosk) gtk_widget_destroy(window_);
  else gtk_window_close(GTK_WINDOW(window_));
}

std::expected<void, std::string> WindowImpl::create(WebKitWebContext* context, WebKitWebView* related) {
  const AppConfig& app = app_.config();
  if (related == nullptr) {
    content_.reset(webkit_user_content_manager_new());
    auto add = [&](WebKitUserScript* script) {
      webkit_user_content_manager_add_script(content_.get(), script);
      webkit_user_script_unref(script);
    };
    // The command API in the page world of every frame, and its isolated counterpart that alone
    // holds the native handler.
    add(webkit_user_script_new(app.bridge_scripts.page.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    add(webkit_user_script_new_for_world(app.bridge_scripts.isolated.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, nullptr,
                                         nullptr));
    if (!config_.initialization_script.empty())
      add(webkit_user_script_new(config_.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    for (const auto& script : app.page_scripts)
      add(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    bridge_handler_ = app_.attach_bridge(content_.get(), *this);
    if (bridge_handler_ == 0) return std::unexpected("cannot register the command bridge");
  }

  // A pop-up shares the web process of the view that opened it, and WebKit gives it that view's
  // user content manager (scripts and bridge handler) whatever is passed here.
  GtkWidget* view =
      related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, nullptr))
              : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        content_.get(), nullptr));
  if (!view) return std::unexpected("cannot create the web view");
  view_ = WEBKIT_WEB_VIEW(view);

  // Settings of its own: a pop-up must not share (and change) those of its opener.
  GPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_hardware_acceleration_policy(settings.get(), app.hardware_acceleration
                                                                       ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                       : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Scripts may open windows without a click; the new-window policy asks for one where needed.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), app.console_to_stderr);
  // The bridge's isolated world tells a pop-up by this mark: the pop-up's own page cannot change
  // what that world reads, and messages of both arrive at one handler.
  if (related) {
    const std::string agent = std::string(webkit_settings_get_user_agent(settings.get())) + " " +
                              std::string(POPUP_AGENT_MARK);
    webkit_settings_set_user_agent(settings.get(), agent.c_str());
  }
  webkit_web_view_set_settings(view_, settings.get());

  window_ = new_toplevel(config_);
  gtk_container_add(GTK_CONTAINER(window_), view);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // A pop-up shares its opener's web process: the opener watches it.
  popup_ = related != nullptr;
  if (!popup_) g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  if (app.window_created) app.window_created(*this);
  if (config_.kiosk) {
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    fullscreen_ = true;
    gtk_window_fullscreen(GTK_WINDOW(window_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       return TRUE;  // kept open
                     }),
                     this);
  }

  if (related) {
    // Shown once WebKit has the pop-up's first page ready.
    g_signal_connect(view_, "ready-to-show", G_CALLBACK(on_ready_to_show), this);
  } else {
    load_from_program(config_.url);
    gtk_widget_show_all(window_);
  }
  return {};
}

GtkWindow* toplevel_of(Window& window) {
  auto* ours = dynamic_cast<WindowImpl*>(&window);
  return ours ? ours->toplevel() : nullptr;
}

WindowImpl::~WindowImpl() {
  stop_unresponsive_timer();
  // Pop-ups may keep the content manager alive: its handler must not reach this window any more.
  if (content_ && bridge_handler_) g_signal_handler_disconnect(content_.get(), bridge_handler_);
  if (window_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
}

void WindowImpl::on_ready_to_show(WebKitWebView*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  if (w->window_) gtk_widget_show_all(w->window_);
}

void WindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  w->stop_unresponsive_timer();
  g_signal_handlers_disconnect_by_data(w->view_, w);
  g_signal_handlers_disconnect_by_data(w->window_, w);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->app_.window_destroyed(w);
}

gboolean WindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    w->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
    w->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // Whoever took a kiosk out of full screen or out of sight (the window manager's keys, a page's
  // element leaving full screen, which WebKit passes on to the window), it goes back.
  if (w->config_.kiosk && w->window_) {
    if (!w->fullscreen_) {
      w->fullscreen_ = true;
      gtk_window_fullscreen(GTK_WINDOW(w->window_));
    }
    if (w->iconified_) gtk_window_deiconify(GTK_WINDOW(w->window_));
  }
  return FALSE;
}

gboolean WindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Every frame's navigation: about:blank, data:, blob:, srcdoc and the packaged scheme included.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      NavigationRequest request = request_of(action);
      if (w->reloading_after_end_) {
        w->reloading_after_end_ = false;
        // The page the process showed was a form's answer, and reloading it would send the form
        // again (a sale twice, say): the address is asked for anew instead. (The engine reports
        // this reload as an "other" navigation, not as a form resubmitted: its method tells.)
        const char* method = webkit_uri_request_get_http_method(webkit_navigation_action_get_request(action));
        if (method && g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0) {
          webkit_policy_decision_ignore(decision);
          w->load_from_program(request.url);
          return TRUE;
        }
      }
      request.redirect = webkit_navigation_action_is_redirect(action);
      request.from_program = w->take_program_load(request.url, request.redirect);
      std::shared_ptr<WebKitWebView> view(WEBKIT_WEB_VIEW(g_object_ref(w->view_)), g_object_unref);
      request.ask_if_embedded = [view, target = request.url](std::function<void(bool)> done) {
        ask_if_embedded(view.get(), target, std::move(done));
      };
      const bool allowed = !w->config_.navigation_policy || w->config_.navigation_policy(request);
      if (allowed) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The "create" signal that follows asks the new-window policy.
      webkit_policy_decision_use(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) || is_attachment(response))
        webkit_policy_decision_download(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* WindowImpl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  if (!w->config_.new_window_policy || w->config_.new_window_policy(request_of(action)) != NewWindowDecision::Allow)
    return nullptr;
  return GTK_WIDGET(w->app_.add_popup(*w));
}

gboolean WindowImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                    gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  // A response turned into a download, or a navigation the policy refused, ends the load with a
  // policy error: that is no failure to show.
  if (!error || error->domain == WEBKIT_POLICY_ERROR || !w->config_.load_failed) return TRUE;
  const LoadFailure failure{failing_uri ? failing_uri : "", cause_of(*error), error->message};
  if (const auto page = w->config_.load_failed(failure)) w->show_in_place_of(failure.url, *page);
  // Never the engine's own error page (English, and blank once reloaded): what the window showed
  // stays, unless a packaged page took the failed page's place.
  return TRUE;
}

bool WindowImpl::show_in_place_of(const std::string& replaced, const std::string& page) {
  const PackagedPages& packaged = app_.config().packaged;
  const auto address = url::Url::parse(page);
  if (!view_ || !address || packaged.scheme.empty() || address->scheme() != packaged.scheme ||
      address->hostname() != packaged.host || !packaged.lookup)
    return false;
  const auto bytes = packaged.lookup(address->pathname());
  if (!bytes) return false;
  // As the engine shows its own error page: the content takes the failed load's history entry
  // (a reload that failed adds none), and the window names the failed address. The document's
  // address, and with it its origin and rights, is the packaged page's. A reload of it loads the
  // packaged page again, not the failed address.
  const std::string html(bytes->begin(), bytes->end());
  webkit_web_view_load_alternate_html(view_, html.c_str(), replaced.c_str(), address->href().c_str());
  return true;
}

void WindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  WebProcessEndCause cause = WebProcessEndCause::Terminated;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      cause = WebProcessEndCause::Crashed;
      break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      cause = WebProcessEndCause::ExceededMemoryLimit;
      break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      cause = w->ending_unresponsive_ ? WebProcessEndCause::Unresponsive : WebProcessEndCause::Terminated;
      break;
  }
  w->ending_unresponsive_ = false;
  w->recover_from(cause);
}

void WindowImpl::recover_from(WebProcessEndCause cause) {
  stop_unresponsive_timer();
  if (!view_) return;
  if (popup_) {
    // Its opener lost the same process and starts over; the pop-up's page had that opener.
    close();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  while (!web_process_ends_.empty() && now - web_process_ends_.front() >= WEB_PROCESS_END_SPAN)
    web_process_ends_.pop_front();
  if (cause != WebProcessEndCause::Terminated) web_process_ends_.push_back(now);
  const WebProcessEnded ended{uri(), cause, static_cast<int>(web_process_ends_.size())};
  const std::string next = config_.web_process_ended ? config_.web_process_ended(ended) : config_.url;
  // Whatever the window showed is gone with the process: a view left as it is shows its last
  // picture and answers nothing. Loading starts a new web process.
  if (!ended.url.empty() && normalised(next) == normalised(ended.url)) {
    // The same page in its own history entry, as a reload does (a load would add one each time).
    reloading_after_end_ = true;
    webkit_web_view_reload(view_);
  } else if (ended.url.empty() || !show_in_place_of(ended.url, next)) {
    load_from_program(next);
  }
}

void WindowImpl::on_responsive_changed(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  if (!w->view_) return;
  if (webkit_web_view_get_is_web_process_responsive(w->view_)) {
    w->stop_unresponsive_timer();
  } else if (w->unresponsive_timer_ == 0) {
    w->unresponsive_timer_ = g_timeout_add(
        static_cast<guint>(std::chrono::milliseconds(WEB_PROCESS_UNRESPONSIVE_LIMIT).count()),
        on_unresponsive_too_long, w);
  }
}

gboolean WindowImpl::on_unresponsive_too_long(gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  if (!w->view_ || webkit_web_view_get_is_web_process_responsive(w->view_)) {
    w->unresponsive_timer_ = 0;
    return G_SOURCE_REMOVE;
  }
  // A window out of sight may be slowed down by the engine on purpose: it is judged once shown.
  if (!w->window_ || !gtk_widget_get_visible(w->window_) || w->iconified_) return G_SOURCE_CONTINUE;
  w->unresponsive_timer_ = 0;
  // The engine reports the end as terminated through its API; the window says why.
  w->ending_unresponsive_ = true;
  webkit_web_view_terminate_web_process(w->view_);
  return G_SOURCE_REMOVE;
}

void WindowImpl::stop_unresponsive_timer() {
  if (unresponsive_timer_ != 0) g_source_remove(unresponsive_timer_);
  unresponsive_timer_ = 0;
}

void WindowImpl::evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) {
  if (!view_) {
    done(std::unexpected("window is closed"));
    return;
  }
  call_function(view_, body, nullptr, nullptr, [done = std::move(done)](JSCValue* value, const GError* error) {
    if (error) done(std::unexpected(std::string(error->message)));
    else if (!value || jsc_value_is_undefined(value)) done(std::string("null"));
    else done(take_string(jsc_value_to_json(value, 0)));
  });
}

}  // namespace kelvara::platform::gtk
