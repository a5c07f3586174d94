// The bare engine, for window_bench's comparison: a plain WebKitGTK window with the program's engine
// settings (memory pressure settings of the network process, no website data on disk, the document
// viewer cache model, the demo certificate accepted for localhost, hardware acceleration as asked)
// showing the till page, and the smallest command bridge of the program's shape: page script calls
// window.__BARE_ECHO__.invoke(command, args), the call travels as a DOM event to an isolated world
// that alone holds a script message handler with reply, and the native side answers with the
// argument text. The orders it takes are those of bench_side.hpp.
//   bare_window ORIGIN CERT_PEM_FILE [--hardware-acceleration]      (needs DISPLAY)

#include "bench_side.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* ECHO_WORLD = "bare-echo";
constexpr const char* ECHO_HANDLER = "bareEcho";

// Page world: the same event protocol as the program's command API, without its checks.
constexpr const char* PAGE_SCRIPT = R"js((function () {
  if (window.__BARE_ECHO__) return;
  var pending = new Map();
  var nextId = 1;
  window.addEventListener('bare-echo-reply', function (event) {
    var detail = event.detail;
    var cut = detail.indexOf('\n');
    var id = Number(detail.slice(0, cut));
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    var body = detail.slice(cut + 1);
    if (body.charAt(0) === 'r') entry.resolve(JSON.parse(body.slice(1)));
    else entry.reject(body.slice(1));
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var text = JSON.stringify(args === undefined ? {} : args);
      window.dispatchEvent(new CustomEvent('bare-echo-call',
        { detail: id + '\n' + JSON.stringify(String(command)) + '\n' + text }));
    });
  }
  Object.defineProperty(window, '__BARE_ECHO__', { value: Object.freeze({ invoke: invoke }) });
})();)js";

// Isolated world: hands each call to the native handler, stamped with the document's origin and address.
constexpr const char* ISOLATED_SCRIPT = R"js((function () {
  var handler = window.webkit.messageHandlers.bareEcho;
  window.addEventListener('bare-echo-call', function (event) {
    var detail = event.detail;
    var first = detail.indexOf('\n');
    var second = detail.indexOf('\n', first + 1);
    var id = detail.slice(0, first);
    var message = { origin: self.origin, url: location.href,
                    command: JSON.parse(detail.slice(first + 1, second)), args: detail.slice(second + 1) };
    handler.postMessage(message).then(function (reply) {
      window.dispatchEvent(new CustomEvent('bare-echo-reply', { detail: id + '\n' + String(reply) }));
    });
  });
})();)js";

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Answers every call with "r" and its own argument text.
gboolean echo(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* args = jsc_value_object_get_property(message, "args");
  char* text = args && jsc_value_is_string(args) ? jsc_value_to_string(args) : nullptr;
  const std::string answer = text ? "r" + std::string(text) : "einvalid message";
  g_free(text);
  if (args) g_object_unref(args);
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

// The program's engine settings, before any data manager exists.
WebKitWebContext* make_context(const std::string& cert_pem) {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 40);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.2);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 2);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  webkit_memory_pressure_settings_free(pressure);

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(cert_pem.c_str(), -1, &error);
  if (certificate) {
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, "localhost");
    g_object_unref(certificate);
  } else {
    std::fprintf(stderr, "certificate: %s\n", error ? error->message : "unreadable");
    if (error) g_error_free(error);
  }
  return context;
}

WebKitUserContentManager* make_content() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* page = webkit_user_script_new(PAGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* isolated =
      webkit_user_script_new_for_world(ISOLATED_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, ECHO_WORLD, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_content_manager_add_script(content, isolated);
  webkit_user_script_unref(page);
  webkit_user_script_unref(isolated);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, ECHO_HANDLER, ECHO_WORLD);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + ECHO_HANDLER).c_str(),
                   G_CALLBACK(echo), nullptr);
  return content;
}

// The program's window and view settings.
GtkWidget* make_window(WebKitWebView* view, bool acceleration) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(
      settings, acceleration ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_web_view_set_settings(view, settings);
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GdkGeometry hints{};
  hints.min_width = 1024;
  hints.min_height = 640;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: bare_window ORIGIN CERT_PEM_FILE [--hardware-acceleration]\n", stderr);
    return 2;
  }
  const std::string origin = argv[1];
  const bool acceleration = argc > 3 && std::string(argv[3]) == "--hardware-acceleration";
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("bare_window: cannot open the display\n", stderr);
    return 2;
  }
  WebKitWebContext* context = make_context(read_file(argv[2]));
  WebKitUserContentManager* content = make_content();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = make_window(view, acceleration);
  webkit_web_view_load_uri(view, (origin + "/kasir").c_str());
  gtk_widget_show_all(window);

  kelvara::bench::Side side;
  side.view = view;
  side.load = [view](const std::string& address) { webkit_web_view_load_uri(view, address.c_str()); };
  side.ipc = "window.__BARE_ECHO__";
  side.command = "echo";
  const int status = kelvara::bench::serve_side(side, origin);

  gtk_widget_destroy(window);
  g_object_unref(content);
  g_object_unref(context);
  return status;
}
