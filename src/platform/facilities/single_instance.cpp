/*
 * SingleInstance keeps its GApplication in a State whose command-line handler runs in the primary
 * process for each later start. It passes that start's arguments, minus the program name, first to
 * the deep links and then to the second-start handler. claim registers on the session bus and
 * falls back to a non-unique lone instance when the bus is missing or refuses. It then either
 * forwards this process's arguments to the running process or hands them to the deep links itself.
 */
#include "platform/facilities/single_instance.hpp"

#include "platform/gobject_ptr.hpp"

#include <gio/gio.h>

namespace kelvara::platform {

struct SingleInstance::State {
  State(const std::string& application_id, DeepLinks& links)
      : app(g_application_new(application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE)), deep_links(links) {
    // The handler receives `this`, and the destructor disconnects it, so a later signal cannot
    // reach a freed State.
    g_signal_connect(app.get(), "command-line", G_CALLBACK(on_command_line), this);
  }
  ~State() { g_signal_handlers_disconnect_by_data(app.get(), this); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data);

  GPtr<GApplication> app;
  DeepLinks& deep_links;
  SecondStartHandler on_second_start;
};

std::string lone_instance_message(std::string_view reason) {
  return "instans tunggal tidak tersedia: " + std::string(reason);
}

SingleInstance::SingleInstance(std::string application_id, DeepLinks& deep_links)
    : state_(std::make_unique<State>(application_id, deep_links)) {}

SingleInstance::~SingleInstance() = default;

void SingleInstance::on_second_start(SecondStartHandler handler) { state_->on_second_start = std::move(handler); }

int SingleInstance::State::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& self = *static_cast<State*>(data);
  int argc = 0;
  GStrvPtr argv(g_application_command_line_get_arguments(command_line, &argc));
  std::vector<std::string> args;
  // Index 0 is the program name, so an argv of {"prog", "url"} yields args {"url"}.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv.get()[i]);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  self.deep_links.receive_args(args);
  if (self.on_second_start) self.on_second_start(args, cwd ? cwd : "");
  // Zero becomes the exit status of the later start, which receives it from g_application_run in
  // its own claim.
  return 0;
}

std::expected<InstanceClaim, std::string> SingleInstance::claim(int argc, char** argv, std::FILE* diagnostics) {
  GApplication* app = state_->app.get();
  const auto go_alone = [&](std::string_view reason) {
    std::fprintf(diagnostics, "%s\n", lone_instance_message(reason).c_str());
    std::fflush(diagnostics);
    // The NON_UNIQUE flag makes the next registration skip owning the name on the bus, so this
    // process runs alone.
    g_application_set_flags(app, GApplicationFlags(g_application_get_flags(app) | G_APPLICATION_NON_UNIQUE));
  };
  // GApplication runs on without a word when there is no bus, so ask for it first.
  GError* raw = nullptr;
  if (GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw)); !bus) {
    GErrorPtr error(raw);
    go_alone(error ? error->message : "no session bus");
  }
  raw = nullptr;
  if (!g_application_register(app, nullptr, &raw)) {
    GErrorPtr error(raw);
    const std::string reason = error ? error->message : "registration failed";
    // A failure while already non-unique (because the bus was missing) leaves nothing different to
    // try, so it is an error. Otherwise registration is retried once as a lone instance.
    if (g_application_get_flags(app) & G_APPLICATION_NON_UNIQUE) return std::unexpected(reason);
    go_alone(reason);
    raw = nullptr;
    if (!g_application_register(app, nullptr, &raw)) {
      GErrorPtr again(raw);
      return std::unexpected(again ? std::string(again->message) : reason);
    }
  }
  if (g_application_get_is_remote(app)) {
    // Sends the arguments and the working directory over, and waits for the running one's answer.
    return InstanceClaim{false, g_application_run(app, argc, argv)};
  }
  std::vector<std::string> own;
  for (int i = 1; i < argc; ++i) own.emplace_back(argv[i]);
  state_->deep_links.receive_args(own);
  return InstanceClaim{true, 0};
}

}  // namespace kelvara::platform
