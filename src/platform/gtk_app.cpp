// The web-view shell on GTK 3 and WebKitGTK (4.1 API): the application, its builder and the main loop.

#include "platform/gtk_shell.hpp"

#include "core/manifest.hpp"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace kelvara::platform {

namespace {
// Memory the network process may use before it starts giving some back, and how often it looks.
constexpr guint NETWORK_MEMORY_LIMIT_MB = 40;
constexpr double NETWORK_MEMORY_POLL_SECONDS = 2;
}  // namespace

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

namespace gtk {

AppImpl::AppImpl(AppConfig config, std::vector<std::unique_ptr<Facility>> facilities, Bridge* bridge,
                 SetupHook setup, GPtr<WebKitWebContext> context)
    : config_(std::move(config)),
      facilities_(std::move(facilities)),
      bridge_(bridge),
      setup_(std::move(setup)),
      context_(std::move(context)) {
  g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download_started), this);
}

AppImpl::~AppImpl() {
  *alive_ = false;
  for (guint source : signal_sources_) g_source_remove(source);
  g_signal_handlers_disconnect_by_data(context_.get(), this);
  windows_.clear();
}

std::expected<void, std::string> AppImpl::add_capability(Capability capability) {
  if (!bridge_) return std::unexpected("no command bridge");
  return bridge_->add_capability(std::move(capability));
}

Window* AppImpl::window(std::string_view label) {
  const auto found = std::ranges::find_if(windows_, [&](const auto& w) { return w->label() == label; });
  return found == windows_.end() ? nullptr : found->get();
}

WindowImpl* AppImpl::window_of(WebKitWebView* view) {
  const auto found = std::ranges::find_if(windows_, [&](const auto& w) { return w->view() == view; });
  return found == windows_.end() ? nullptr : found->get();
}

std::expected<Window*, std::string> AppImpl::create_window(WindowConfig config) {
  if (config.label.empty()) return std::unexpected("window label is empty");
  if (window(config.label)) return std::unexpected("a window with label `" + config.label + "` already exists");
  return add_window(std::move(config), nullptr);
}

std::expected<WindowImpl*, std::string> AppImpl::add_window(WindowConfig config, WebKitWebView* related) {
  auto created = std::make_unique<WindowImpl>(*this, std::move(config));
  if (auto made = created->create(context_.get(), related); !made) return std::unexpected(made.error());
  windows_.push_back(std::move(created));
  return windows_.back().get();
}

WebKitWebView* AppImpl::add_popup(WindowImpl& parent) {
  // Another window, not "main": no capability names it. It keeps the three policies of the window
  // that opened it, so it can load nothing that window could not.
  WindowConfig config;
  config.label = "popup-" + std::to_string(++popups_);
  config.title = std::string(manifest::PRODUCT_NAME);
  config.navigation_policy = parent.config().navigation_policy;
  config.new_window_policy = parent.config().new_window_policy;
  config.download_started = parent.config().download_started;
  config.download_finished = parent.config().download_finished;
  auto created = add_window(std::move(config), parent.view());
  return created ? (*created)->view() : nullptr;
}

void AppImpl::window_destroyed(WindowImpl* gone) {
  main_.post([this, gone, alive = alive_] {
    if (!*alive) return;
    std::erase_if(windows_, [&](const auto& w) { return w.get() == gone; });
    if (windows_.empty() && loop_) g_main_loop_quit(loop_.get());
  });
}

bool AppImpl::start() {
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

int AppImpl::run() {
  // SIGTERM and SIGINT end the program like a closed window, so what runs after the loop (the saved
  // window state) still runs; from the start, so that one arriving during set-up counts too.
  for (int signal : {SIGTERM, SIGINT}) {
    signal_sources_.push_back(g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          static_cast<AppImpl*>(self)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  if (!start()) return status_;
  if (windows_.empty() || exit_requested_) return status_;
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  g_main_loop_run(loop_.get());
  return status_;
}

void AppImpl::exit(int status) {
  status_ = status;
  exit_requested_ = true;
  if (loop_) g_main_loop_quit(loop_.get());
}

void AppImpl::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  auto* app = static_cast<AppImpl*>(self);
  if (WindowImpl* owner = app->window_of(webkit_download_get_web_view(download))) owner->download_started(download);
}

}  // namespace gtk

AppBuilder::AppBuilder(AppConfig config) : config_(std::move(config)) {}

AppBuilder& AppBuilder::plugin(std::unique_ptr<Facility> facility) {
  facilities_.push_back(std::move(facility));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(Bridge& bridge) {
  bridge_ = &bridge;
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

  // The network process checks its own memory only when given settings. One till page needs a few
  // megabytes there: past a fifth of this limit it gives back caches and free heap, past half it
  // does so harder; it is never killed for its size. Set before any data manager exists.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, NETWORK_MEMORY_LIMIT_MB);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.2);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(pressure, NETWORK_MEMORY_POLL_SECONDS);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  webkit_memory_pressure_settings_free(pressure);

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
  // One till page at a time: no page cache, small memory caches.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  gtk::register_packaged_pages(context.get(), config_.packaged);

  if (!config_.tls_certificate_pem.empty()) {
    GError* raw = nullptr;
    GPtr<GTlsCertificate> certificate(
        g_tls_certificate_new_from_pem(config_.tls_certificate_pem.c_str(), -1, &raw));
    GErrorPtr error(raw);
    if (!certificate) return std::unexpected("demo certificate: " + std::string(error ? error->message : "unreadable"));
    // Accepted for this one host only; every other certificate is checked as usual.
    webkit_web_context_allow_tls_certificate_for_host(context.get(), certificate.get(), config_.tls_host.c_str());
  }

  return std::make_unique<gtk::AppImpl>(std::move(config_), std::move(facilities_), bridge_, std::move(setup_),
                                         std::move(context));
}

}  // namespace kelvara::platform
