// The web-view shell on GTK 3 and WebKitGTK (4.1 API).

#include "platform/app.hpp"

#include "lib/manifest.hpp"
#include "platform/gobject_ptr.hpp"
#include "shell/bridge_script.hpp"
#include "util/embedded.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

#include <asio/post.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace kelvara::platform {

void GtkMainThread::post(std::function<void()> work) {
  auto* closure = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      closure, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wake at least every 10 ms to look at the deadline, even when nothing is pending.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

namespace {

// Name of the native message handler, registered for the bridge's isolated world only.
constexpr const char* IPC_HANDLER = "kelvaraIpc";
constexpr const char* IPC_WORLD = "kelvara-bridge";
// Argument texts of async commands longer than this are parsed on a worker, not on the main thread.
constexpr std::size_t OFF_THREAD_PARSE_BYTES = 64 * 1024;

const char* mime_type_for(std::string_view path) {
  struct Entry {
    std::string_view extension;
    const char* mime;
  };
  static constexpr Entry table[] = {{".html", "text/html"},          {".png", "image/png"},
                                    {".js", "text/javascript"},      {".css", "text/css"},
                                    {".ico", "image/vnd.microsoft.icon"}, {".svg", "image/svg+xml"}};
  for (const auto& e : table)
    if (path.ends_with(e.extension)) return e.mime;
  return "application/octet-stream";
}

void finish_not_found(WebKitURISchemeRequest* request, const char* path) {
  GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no packaged page %s", path));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Serves the packaged pages at kelvara://app/<key>.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto address = url::Url::parse(webkit_uri_scheme_request_get_uri(request));
  if (!path || !address || address->hostname() != shell::ASSET_HOST) {
    finish_not_found(request, path ? path : "");
    return;
  }
  auto bytes = embedded_file(embedded::dist_assets, path);
  if (!bytes) {
    finish_not_found(request, path);
    return;
  }
  auto* owned = new std::vector<std::uint8_t>(std::move(*bytes));
  const auto size = static_cast<gint64>(owned->size());
  GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                            owned);
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
  g_bytes_unref(data);
  webkit_uri_scheme_request_finish(request, stream.get(), size, mime_type_for(path));
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  GPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  return take_string(jsc_value_to_string(value.get()));
}

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
  if (!disposition) return false;
  while (*disposition == ' ' || *disposition == '\t') ++disposition;
  return g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

class AppImpl;

class WindowImpl final : public Window {
 public:
  WindowImpl(AppImpl& app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  ~WindowImpl() override;
  WindowImpl(const WindowImpl&) = delete;
  WindowImpl& operator=(const WindowImpl&) = delete;

  // `related`: the web view that asked for this window (popups share its web process).
  [[nodiscard]] std::expected<void, std::string> create(WebKitWebContext* context, WebKitWebView* related);
  [[nodiscard]] WebKitWebView* view() const { return view_; }

  const std::string& label() const override { return config_.label; }
  std::string uri() const override {
    const char* address = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return address ? address : "";
  }
  void load(std::string_view address) override {
    if (view_) webkit_web_view_load_uri(view_, std::string(address).c_str());
  }
  std::expected<bool, std::string> is_fullscreen() override {
    if (!window_) return std::unexpected("window is closed");
    return fullscreen_;
  }
  std::expected<void, std::string> set_fullscreen(bool fullscreen) override {
    if (!window_) return std::unexpected("window is closed");
    // The window manager confirms later; remember the request so that a second toggle before the
    // confirmation flips back.
    fullscreen_ = fullscreen;
    if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
    else gtk_window_unfullscreen(GTK_WINDOW(window_));
    return {};
  }
  void unminimize() override {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
  }
  void show() override {
    if (window_) gtk_widget_show(window_);
  }
  void set_focus() override {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  }
  void close() override {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
  }
  void* native_handle() const override { return window_; }
  void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) override;

  void download_started(WebKitDownload* download);

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer);
  static gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_ready_to_show(WebKitWebView*, gpointer self);
  static void on_download_failed(WebKitDownload* download, GError*, gpointer);
  static void on_download_finished(WebKitDownload* download, gpointer);

  void handle_ipc(JSCValue* message, WebKitScriptMessageReply* reply);

  AppImpl& app_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;  // owned by GTK as a toplevel; null once destroyed
  WebKitWebView* view_ = nullptr;
  GPtr<WebKitUserContentManager> content_;
  bool fullscreen_ = false;
};

class AppImpl final : public App {
 public:
  AppImpl(AppConfig config, std::vector<std::unique_ptr<Facility>> facilities, Dispatcher* dispatcher,
          Runtime* runtime, SetupHook setup, GPtr<WebKitWebContext> context)
      : config_(std::move(config)),
        facilities_(std::move(facilities)),
        dispatcher_(dispatcher),
        runtime_(runtime),
        setup_(std::move(setup)),
        context_(std::move(context)) {
    g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download_started), this);
  }

  ~AppImpl() override {
    *alive_ = false;
    g_signal_handlers_disconnect_by_data(context_.get(), this);
    windows_.clear();
    if (loop_) g_main_loop_unref(loop_);
  }

  MainThread& main_thread() override { return main_; }

  std::expected<void, std::string> add_capability(Capability capability) override {
    return acl_.add(std::move(capability));
  }

  Window* window(std::string_view label) override {
    const auto found = std::ranges::find_if(windows_, [&](const auto& w) { return w->label() == label; });
    return found == windows_.end() ? nullptr : found->get();
  }

  std::expected<Window*, std::string> create_window(WindowConfig config) override {
    if (config.label.empty()) return std::unexpected("window label is empty");
    if (window(config.label)) return std::unexpected("a window with label `" + config.label + "` already exists");
    return add_window(std::move(config), nullptr);
  }

  std::expected<WindowImpl*, std::string> add_window(WindowConfig config, WebKitWebView* related) {
    auto created = std::make_unique<WindowImpl>(*this, std::move(config));
    if (auto made = created->create(context_.get(), related); !made) return std::unexpected(made.error());
    windows_.push_back(std::move(created));
    return windows_.back().get();
  }

  // A popup of `parent`, allowed by its new-window policy.
  WebKitWebView* add_popup(WebKitWebView* parent) {
    WindowConfig config;
    config.label = "popup-" + std::to_string(++popups_);
    config.title = std::string(manifest::PRODUCT_NAME);
    auto created = add_window(std::move(config), parent);
    return created ? (*created)->view() : nullptr;
  }

  // Called from the window's destroy signal: forget it once the signal is over.
  void window_destroyed(WindowImpl* gone) {
    main_.post([this, gone, alive = alive_] {
      if (!*alive) return;
      std::erase_if(windows_, [&](const auto& w) { return w.get() == gone; });
      if (windows_.empty() && loop_) g_main_loop_quit(loop_);
    });
  }

  bool start() override {
    if (started_) return status_ == 0;
    started_ = true;
    for (auto& facility : facilities_) {
      if (auto started = facility->start(*this); !started) {
        std::fprintf(stderr, "gagal menjalankan Kelvara POS: %s: %s\n", std::string(facility->name()).c_str(),
                     started.error().c_str());
        status_ = 1;
        return false;
      }
    }
    if (setup_) {
      if (auto done = setup_(*this); !done) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", done.error().c_str());
        std::fflush(stderr);
        status_ = 1;
        windows_.clear();
        return false;
      }
    }
    return true;
  }

  int run() override {
    if (!start()) return status_;
    if (windows_.empty()) return status_;
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    return status_;
  }

  void exit(int status) override {
    status_ = status;
    if (loop_) g_main_loop_quit(loop_);
  }

  // The command bridge: access check of the window, the calling frame's origin and the web view's
  // current page, then the dispatcher.
  void receive_call(const WindowImpl& from, std::string command, const std::string& stamped_origin,
                    std::string args_text, Reply reply) {
    const Caller page{from.label(), from.uri(), is_packaged(from.uri())};
    const bool stamped_packaged = stamped_origin == packaged_origin();
    const Caller frame{from.label(), stamped_packaged ? std::string(shell::START_PAGE_URL) : stamped_origin + "/",
                       stamped_packaged};
    if (!dispatcher_ || !acl_.allows(command, frame) || !acl_.allows(command, page)) {
      reply(std::unexpected(not_allowed_message(command)));
      return;
    }
    const CommandSpec* spec = find_command(command);
    if (spec && spec->runs_on == RunsOn::AsyncTask && args_text.size() > OFF_THREAD_PARSE_BYTES && runtime_) {
      // A receipt picture can be megabytes of base64: keep the parse off the main thread.
      asio::post(runtime_->blocking(), [this, alive = alive_, page, command = std::move(command),
                                        text = std::move(args_text), reply]() mutable {
        auto parsed = parse_json(text);
        main_.post([this, alive, page, command = std::move(command), parsed = std::move(parsed), reply]() mutable {
          if (!*alive) return;
          dispatch(std::move(command), std::move(parsed), page, reply);
        });
      });
      return;
    }
    dispatch(std::move(command), parse_json(args_text), page, reply);
  }

 private:
  static bool is_packaged(std::string_view address) {
    const auto parsed = url::Url::parse(address);
    return parsed && parsed->scheme() == shell::ASSET_SCHEME && parsed->hostname() == shell::ASSET_HOST;
  }
  // location.origin of a packaged page as the web view reports it.
  static std::string packaged_origin() {
    return std::string(shell::ASSET_SCHEME) + "://" + std::string(shell::ASSET_HOST);
  }

  void dispatch(std::string command, std::expected<Json, std::string> args, const Caller& caller, Reply reply) {
    if (!args) {
      reply(std::unexpected("invalid IPC payload: " + args.error()));
      return;
    }
    handle_call(acl_, *dispatcher_, Call{std::move(command), std::move(*args), caller, std::move(reply)});
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    static_cast<AppImpl*>(self)->on_download(download);
  }
  void on_download(WebKitDownload* download) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    const auto owner = std::ranges::find_if(windows_, [&](const auto& w) { return w->view() == view; });
    if (owner != windows_.end()) (*owner)->download_started(download);
  }

  AppConfig config_;
  std::vector<std::unique_ptr<Facility>> facilities_;
  Dispatcher* dispatcher_;
  Runtime* runtime_;
  SetupHook setup_;
  GPtr<WebKitWebContext> context_;
  GtkMainThread main_;
  AccessControl acl_;
  std::vector<std::unique_ptr<WindowImpl>> windows_;
  GMainLoop* loop_ = nullptr;
  int status_ = 0;
  bool started_ = false;
  int popups_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  const AppConfig& config() const { return config_; }
};

std::expected<void, std::string> WindowImpl::create(WebKitWebContext* context, WebKitWebView* related) {
  content_.reset(webkit_user_content_manager_new());
  if (related == nullptr) {
    auto add = [&](WebKitUserScript* script) {
      webkit_user_content_manager_add_script(content_.get(), script);
      webkit_user_script_unref(script);
    };
    // The command API in the page world of every frame, and its isolated counterpart that alone
    // holds the native handler and stamps each call with the frame's origin.
    add(webkit_user_script_new(std::string(shell::ipc_page_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    add(webkit_user_script_new_for_world(std::string(shell::ipc_isolated_script()).c_str(),
                                         WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, IPC_WORLD, nullptr, nullptr));
    if (!config_.initialization_script.empty())
      add(webkit_user_script_new(config_.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    for (const auto& script : app_.config().page_scripts)
      add(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), IPC_HANDLER,
                                                                                IPC_WORLD))
      return std::unexpected("cannot register the command bridge");
    g_signal_connect(content_.get(), (std::string("script-message-with-reply-received::") + IPC_HANDLER).c_str(),
                     G_CALLBACK(on_ipc_message), this);
  }

  // Popups share the web process (and so the web context) of the view that opened them.
  GtkWidget* view =
      related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                        content_.get(), nullptr))
              : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        content_.get(), nullptr));
  if (!view) return std::unexpected("cannot create the web view");
  view_ = WEBKIT_WEB_VIEW(view);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_hardware_acceleration_policy(settings, app_.config().hardware_acceleration
                                                                 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, app_.config().console_to_stderr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config_.title.c_str());
  gtk_window_set_default_size(window, config_.width, config_.height);
  if (config_.min_width > 0 || config_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config_.min_width;
    hints.min_height = config_.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config_.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  const auto icon = manifest::window_icon_rgba();
  if (icon.size() == 32 * 32 * 4) {
    GBytes* pixels = g_bytes_new_static(icon.data(), icon.size());
    GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
    g_bytes_unref(pixels);
    gtk_window_set_icon(window, pixbuf.get());
  }
  gtk_container_add(GTK_CONTAINER(window_), view);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  if (app_.config().window_created) app_.config().window_created(*this);

  if (related) {
    // Shown once WebKit has the popup's first page ready.
    g_signal_connect(view_, "ready-to-show", G_CALLBACK(on_ready_to_show), this);
  } else {
    webkit_web_view_load_uri(view_, config_.url.c_str());
    gtk_widget_show_all(window_);
  }
  return {};
}

WindowImpl::~WindowImpl() {
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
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
  g_signal_handlers_disconnect_by_data(w->view_, w);
  g_signal_handlers_disconnect_by_data(w->window_, w);
  if (w->content_) g_signal_handlers_disconnect_by_data(w->content_.get(), w);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->app_.window_destroyed(w);
}

gboolean WindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    static_cast<WindowImpl*>(self)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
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
      const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const bool allowed = !w->config_.navigation_policy || w->config_.navigation_policy(address ? address : "");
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

GtkWidget* WindowImpl::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!w->config_.new_window_policy ||
      w->config_.new_window_policy(address ? address : "") != shell::NewWindowDecision::Allow)
    return nullptr;
  return GTK_WIDGET(w->app_.add_popup(view));
}

gboolean WindowImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
  // A response turned into a download, or a navigation the policy refused, ends the load with a
  // policy error: that is no failure to show.
  return error && error->domain == WEBKIT_POLICY_ERROR;
}

gboolean WindowImpl::on_ipc_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) {
  static_cast<WindowImpl*>(self)->handle_ipc(message, reply);
  return TRUE;
}

void WindowImpl::handle_ipc(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
  // The reply outlives this signal: async commands answer later, from the main thread.
  struct Pending {
    Pending(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~Pending() { webkit_script_message_reply_unref(reply); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    WebKitScriptMessageReply* reply;
    GPtr<JSCContext> context;
  };
  auto pending = std::make_shared<Pending>(raw_reply, jsc_value_get_context(message));
  Reply reply([pending](CommandResult result) {
    std::string text = result ? "r" + to_compact(*result) : "e" + result.error();
    GPtr<JSCValue> value(jsc_value_new_string_from_bytes(
        pending->context.get(), g_bytes_new_take(g_memdup2(text.data(), text.size()), text.size())));
    webkit_script_message_reply_return_value(pending->reply, value.get());
  });

  if (!jsc_value_is_object(message)) {
    reply(std::unexpected("invalid IPC message"));
    return;
  }
  auto origin = string_property(message, "origin");
  auto command = string_property(message, "command");
  auto args = string_property(message, "args");
  if (!origin || !command || !args) {
    reply(std::unexpected("invalid IPC message"));
    return;
  }
  app_.receive_call(*this, std::move(*command), *origin, std::move(*args), std::move(reply));
}

void WindowImpl::evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) {
  if (!view_) {
    done(std::unexpected("window is closed"));
    return;
  }
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> callback(static_cast<Done*>(data));
        GError* raw = nullptr;
        GPtr<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw));
        GErrorPtr error(raw);
        if (error) {
          (*callback)(std::unexpected(std::string(error->message)));
          return;
        }
        if (!value || jsc_value_is_undefined(value.get())) {
          (*callback)(std::string("null"));
          return;
        }
        (*callback)(take_string(jsc_value_to_json(value.get(), 0)));
      },
      new Done(std::move(done)));
}

// Lives as long as the download; holds its own copy of the policy, since the window may close first.
struct DownloadState {
  std::function<void(const shell::DownloadFinished&)> finished;
  bool failed = false;
};

void WindowImpl::on_download_failed(WebKitDownload* download, GError*, gpointer) {
  static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), "kelvara-download"))->failed = true;
}

void WindowImpl::on_download_finished(WebKitDownload* download, gpointer) {
  const auto* state = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), "kelvara-download"));
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* address = request ? webkit_uri_request_get_uri(request) : nullptr;
  const char* destination = webkit_download_get_destination(download);
  shell::DownloadFinished end{address ? address : "", std::nullopt, !state->failed};
  if (!state->failed && destination) end.path = destination;
  if (state->finished) state->finished(end);
}

void WindowImpl::download_started(WebKitDownload* download) {
  using State = DownloadState;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* address = request ? webkit_uri_request_get_uri(request) : nullptr;
  shell::DownloadStarted start{address ? address : "", ""};
  if (config_.download_started && !config_.download_started(start)) {
    webkit_download_cancel(download);
    return;
  }
  if (!start.destination.empty()) webkit_download_set_destination(download, start.destination.c_str());
  auto* state = new State{config_.download_finished};
  g_object_set_data_full(G_OBJECT(download), "kelvara-download", state,
                         [](gpointer p) { delete static_cast<State*>(p); });
  // "finished" follows "failed" too, so the outcome is tracked here.
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

}  // namespace

AppBuilder::AppBuilder(AppConfig config) : config_(std::move(config)) {}

AppBuilder& AppBuilder::plugin(std::unique_ptr<Facility> facility) {
  facilities_.push_back(std::move(facility));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(Dispatcher& dispatcher, Runtime& runtime) {
  dispatcher_ = &dispatcher;
  runtime_ = &runtime;
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> AppBuilder::build() {
  if (!g_get_prgname()) g_set_prgname(std::string(manifest::PACKAGE_NAME).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(std::string("cannot open display: ") + (display ? display : ""));
  }

  GPtr<WebKitWebsiteDataManager> data;
  if (config_.ephemeral) {
    data.reset(webkit_website_data_manager_new_ephemeral());
  } else {
    const std::string id(manifest::IDENTIFIER);
    GChars data_dir(g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr));
    GChars cache_dir(g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr));
    data.reset(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                        data_dir.get(), "base-cache-directory", cache_dir.get(),
                                                        nullptr)));
  }
  GPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));

  webkit_web_context_register_uri_scheme(context.get(), std::string(shell::ASSET_SCHEME).c_str(), serve_asset,
                                         nullptr, nullptr);
  // Packaged pages are a secure context, so they may probe the production origin.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context.get()),
                                                        std::string(shell::ASSET_SCHEME).c_str());

  if (!config_.tls_certificate_pem.empty()) {
    GError* raw = nullptr;
    GPtr<GTlsCertificate> certificate(
        g_tls_certificate_new_from_pem(config_.tls_certificate_pem.c_str(), -1, &raw));
    GErrorPtr error(raw);
    if (!certificate) return std::unexpected("demo certificate: " + std::string(error ? error->message : "unreadable"));
    // Accepted for this one host only; every other certificate is checked as usual.
    webkit_web_context_allow_tls_certificate_for_host(context.get(), certificate.get(), config_.tls_host.c_str());
  }

  return std::make_unique<AppImpl>(std::move(config_), std::move(facilities_), dispatcher_, runtime_,
                                    std::move(setup_), std::move(context));
}

}  // namespace kelvara::platform
