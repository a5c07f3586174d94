#include "platform/facilities/single_instance.hpp"

#include "platform/gobject_ptr.hpp"

namespace kelvara::platform {

std::string lone_instance_message(std::string_view reason) {
  return "instans tunggal tidak tersedia: " + std::string(reason);
}

SingleInstance::SingleInstance(std::string application_id, DeepLinks& deep_links)
    : app_(g_application_new(application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE)), deep_links_(deep_links) {
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
}

SingleInstance::~SingleInstance() {
  g_signal_handlers_disconnect_by_data(app_, this);
  g_object_unref(app_);
}

int SingleInstance::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& self = *static_cast<SingleInstance*>(data);
  int argc = 0;
  GStrvPtr argv(g_application_command_line_get_arguments(command_line, &argc));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv.get()[i]);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  self.deep_links_.receive_args(args);
  if (self.on_second_start_) self.on_second_start_(args, cwd ? cwd : "");
  return 0;
}

std::expected<InstanceClaim, std::string> SingleInstance::claim(int argc, char** argv, std::FILE* diagnostics) {
  const auto go_alone = [&](std::string_view reason) {
    std::fprintf(diagnostics, "%s\n", lone_instance_message(reason).c_str());
    std::fflush(diagnostics);
    g_application_set_flags(app_, GApplicationFlags(g_application_get_flags(app_) | G_APPLICATION_NON_UNIQUE));
  };
  // GApplication runs on without a word when there is no bus, so ask for it first.
  GError* raw = nullptr;
  if (GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw)); !bus) {
    GErrorPtr error(raw);
    go_alone(error ? error->message : "no session bus");
  }
  raw = nullptr;
  if (!g_application_register(app_, nullptr, &raw)) {
    GErrorPtr error(raw);
    const std::string reason = error ? error->message : "registration failed";
    if (g_application_get_flags(app_) & G_APPLICATION_NON_UNIQUE) return std::unexpected(reason);
    go_alone(reason);
    raw = nullptr;
    if (!g_application_register(app_, nullptr, &raw)) {
      GErrorPtr again(raw);
      return std::unexpected(again ? std::string(again->message) : reason);
    }
  }
  if (g_application_get_is_remote(app_)) {
    // Sends the arguments and the working directory over, and waits for the running one's answer.
    return InstanceClaim{false, g_application_run(app_, argc, argv)};
  }
  std::vector<std::string> own;
  for (int i = 1; i < argc; ++i) own.emplace_back(argv[i]);
  deep_links_.receive_args(own);
  return InstanceClaim{true, 0};
}

}  // namespace kelvara::platform
