#pragma once

// One side of window_bench's engine comparison, as a child process of the bench: the bare engine
// (bare_window) or the program (window_bench --program-side). Both wait for the till page the same
// way, then take their orders line by line on standard input and answer on standard output:
//   (loaded)        "side: loaded" once the main frame has finished loading ORIGIN/kasir
//   "round-trip"    loads ORIGIN/bench and answers "side: round-trip {json}": ROUND_TRIP_CALLS
//                   sequential calls from page script, timed in the page
//   "quit" or EOF   the side closes its window and ends.
// GTK and WebKitGTK only: bare_window links nothing else.

#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace kelvara::bench {

using namespace std::chrono_literals;

inline constexpr std::string_view LOADED_LINE = "side: loaded";
inline constexpr std::string_view ROUND_TRIP_LINE = "side: round-trip ";
inline constexpr int ROUND_TRIP_CALLS = 1000;

// The body of an async page function that times ROUND_TRIP_CALLS sequential `ipc.invoke(command, {})`
// calls; `ipc` is a page expression.
inline std::string round_trip_body(std::string_view ipc, std::string_view command) {
  const std::string n = std::to_string(ROUND_TRIP_CALLS);
  return "const ipc = " + std::string(ipc) + "; const t = [];"
         "for (let i = 0; i < " + n + "; i++) { const s = performance.now();"
         " await ipc.invoke('" + std::string(command) + "', {}); t.push(performance.now() - s); }"
         "t.sort((a, b) => a - b);"
         "return {isolated: self.crossOriginIsolated, p50: t[Math.floor(t.length * 0.5) - 1],"
         " p99: t[Math.floor(t.length * 0.99) - 1], max: t[t.length - 1],"
         " mean: t.reduce((a, b) => a + b, 0) / t.length};";
}

// Runs the default main context until `done` holds or `limit` passes (woken at least every 10 ms).
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

// Waits until the main frame of `view` has finished loading `uri`. Connects before looking, so call
// it right after starting the load, before the main loop runs again.
inline bool wait_for_load(WebKitWebView* view, const std::string& uri, std::chrono::milliseconds limit = 60s) {
  struct Wait {
    std::string uri;
    bool done = false;
  } wait{uri};
  const gulong handler = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        const char* now = webkit_web_view_get_uri(v);
        if (event == WEBKIT_LOAD_FINISHED && now && w->uri == now) w->done = true;
      }),
      &wait);
  const bool loaded = run_until([&] { return wait.done; }, limit);
  g_signal_handler_disconnect(view, handler);
  return loaded;
}

// Runs an async function body in the page's own world; its result as JSON, or none (a failure, or
// no result within `limit`).
inline std::optional<std::string> run_in_page(WebKitWebView* view, const std::string& body,
                                              std::chrono::milliseconds limit = 60s) {
  struct Result {
    bool done = false;
    std::optional<std::string> json;
  } result;
  GCancellable* cancel = g_cancellable_new();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, cancel,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          if (json) r->json = json;
          g_free(json);
          g_object_unref(value);
        } else {
          std::fprintf(stderr, "page script failed: %s\n", error ? error->message : "?");
        }
        if (error) g_error_free(error);
        r->done = true;
      },
      &result);
  if (!run_until([&] { return result.done; }, limit)) {
    // The callback still comes, with the cancellation, and writes into `result`.
    g_cancellable_cancel(cancel);
    run_until([&] { return result.done; }, 24h);
    result.json.reset();
  }
  g_object_unref(cancel);
  return result.json;
}

// Lines of standard input, read while the main loop runs.
class StdinLines {
 public:
  StdinLines() {
    source_ = g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                            [](gint fd, GIOCondition, gpointer self) -> gboolean {
                              auto* lines = static_cast<StdinLines*>(self);
                              char chunk[512];
                              const ssize_t n = read(fd, chunk, sizeof chunk);
                              if (n <= 0) {
                                lines->ended_ = true;
                                lines->source_ = 0;
                                return G_SOURCE_REMOVE;
                              }
                              lines->buffer_.append(chunk, static_cast<std::size_t>(n));
                              return G_SOURCE_CONTINUE;
                            },
                            this);
  }
  ~StdinLines() {
    if (source_) g_source_remove(source_);
  }
  StdinLines(const StdinLines&) = delete;
  StdinLines& operator=(const StdinLines&) = delete;

  // The next line, or none once the input has ended.
  std::optional<std::string> next() {
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (ended_) return std::nullopt;
      run_until([&] { return ended_ || buffer_.find('\n') != std::string::npos; }, 1h);
    }
  }

 private:
  guint source_ = 0;
  bool ended_ = false;
  std::string buffer_;
};

// What a side does beyond the shared steps: how it loads an address and which page object and
// command its round trip times.
struct Side {
  WebKitWebView* view = nullptr;
  std::function<void(const std::string&)> load;
  std::string ipc;
  std::string command;
};

inline void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The shared steps after the window is made and the till page requested; the exit status.
inline int serve_side(const Side& side, const std::string& origin) {
  if (!wait_for_load(side.view, origin + "/kasir")) {
    std::fputs("the till page did not load\n", stderr);
    return 1;
  }
  say(LOADED_LINE);
  StdinLines orders;
  while (auto order = orders.next()) {
    if (*order == "quit") break;
    if (*order != "round-trip") continue;
    side.load(origin + "/bench");
    if (!wait_for_load(side.view, origin + "/bench")) return 1;
    const auto timing = run_in_page(side.view, round_trip_body(side.ipc, side.command));
    say(std::string(ROUND_TRIP_LINE) + timing.value_or("null"));
  }
  return 0;
}

}  // namespace kelvara::bench
