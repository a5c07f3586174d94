#include "lib/startup.hpp"

#include "lib/acl.hpp"
#include "lib/build_config.hpp"
#include "lib/dispatch.hpp"
#include "lib/manifest.hpp"
#include "lib/runtime.hpp"
#include "platform/facilities/shell_facilities.hpp"
#include "print/commands.hpp"
#include "shell/bridge_script.hpp"
#include "shell/commands.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelvara::startup {

ShellOptions default_options() {
  return {std::string(build::PROD_URL), shell::Policies::default_allowed_hosts(), {}};
}

Shell::Shell(platform::Opener& opener, ShellOptions options) : opener_(opener), options_(std::move(options)) {}

std::expected<void, std::string> Shell::setup_shell(platform::App& app) {
  // 1. The production origin; a build setting that must parse.
  auto prod_url = url::Url::parse(options_.prod_url);
  if (!prod_url) {
    std::fputs("PROD_URL valid\n", stderr);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }

  // 2. The one capability: every command for window "main" on the production origin.
  if (auto added = app.add_capability(pos_remote_capability(*prod_url)); !added) return added;

  // 3. and 4. Sign-in state and the sign-in deep-link handler: wired here when the sign-in lands.
  // TODO(sign-in): register AuthState{*prod_url} as managed state and its deep-link handler.

  // 5. The version as text.
  const std::string version = manifest::version().to_string();

  // 6. Window "main" with the desktop bridge script and the three policies.
  auto script = shell::build_bridge_script(shell::desktop_info_json(*prod_url, version));
  if (!script) return std::unexpected(script.error());
  policies_ = std::make_unique<shell::Policies>(*prod_url, opener_, shell::stderr_sink(), options_.allowed_hosts);
  const shell::Policies& policies = *policies_;

  platform::WindowConfig main;
  main.label = "main";
  main.url = std::string(shell::START_PAGE_URL);
  main.title = std::string(manifest::PRODUCT_NAME);
  main.width = 1280;
  main.height = 800;
  main.min_width = 1024;
  main.min_height = 640;
  main.centered = true;
  main.initialization_script = std::move(*script);
  main.navigation_policy = options_.navigation_override
                               ? options_.navigation_override
                               : std::function<bool(std::string_view)>(
                                     [&policies](std::string_view u) { return policies.allow_navigation(u); });
  main.new_window_policy = [&policies](std::string_view u) { return policies.new_window_policy(u); };
  main.download_started = [&policies](shell::DownloadStarted& e) { return policies.download_policy(e); };
  main.download_finished = [&policies](const shell::DownloadFinished& e) { (void)policies.download_policy(e); };
  if (auto window = app.create_window(std::move(main)); !window) return std::unexpected(window.error());

  // 7. The background update task: started here when the updater lands, never awaited.
  // TODO(updater): spawn_update_loop(app) on the async runtime.
  return {};
}

void focus_main_window(platform::App& app, const std::vector<std::string>&, const std::string&) {
  platform::Window* window = app.window("main");
  if (!window) return;
  window->unminimize();
  window->show();
  window->set_focus();
}

namespace {

// Placeholder for a facility whose implementation has not landed yet: starts and does nothing.
class PendingFacility final : public platform::Facility {
 public:
  explicit PendingFacility(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  std::expected<void, std::string> start(platform::App&) override { return {}; }

 private:
  std::string_view name_;
};

}  // namespace

int run_program(int argc, char** argv) {
  // One process per session: a later start hands its arguments (and deep links) to the running
  // one and ends here, before it opens the display.
  platform::DeepLinks deep_links{std::string(manifest::DEEP_LINK_SCHEME)};
  platform::SingleInstance instance{std::string(manifest::IDENTIFIER), deep_links};
  const auto claim = instance.claim(argc, argv);
  if (!claim) {
    std::fprintf(stderr, "gagal menjalankan Kelvara POS: %s\n", claim.error().c_str());
    return EXIT_FAILURE;
  }
  if (!claim->primary) return claim->exit_status;

  auto single_instance = std::make_unique<platform::SingleInstanceFacility>(instance, focus_main_window);
  auto deep_link = std::make_unique<platform::DeepLinkFacility>(deep_links);
  auto window_state = std::make_unique<platform::WindowStateFacility>();
  auto opener_facility = std::make_unique<platform::OpenerFacility>();
  auto dialogs = std::make_unique<platform::DialogFacility>();
  platform::WindowStateFacility& state = *window_state;
  platform::Opener& opener = opener_facility->opener();

  Runtime runtime;
  platform::GtkMainThread main_thread;
  Dispatcher dispatcher(runtime, main_thread);
  platform::App* app = nullptr;

  shell::register_shell_commands(dispatcher, {opener, [&app](const Caller& caller) -> shell::ShellWindow* {
                                                return app ? app->window(caller.window_label) : nullptr;
                                              }});
  print::register_print_commands(dispatcher, runtime);

  platform::AppConfig config;
  config.tls_certificate_pem = std::string(build::DEMO_TLS_CERT);
  if (!config.tls_certificate_pem.empty()) {
    if (auto prod = url::Url::parse(build::PROD_URL)) config.tls_host = prod->hostname();
  }
  config.page_scripts = {std::string(opener_facility->page_script()), std::string(dialogs->page_script())};
  config.window_created = [&state](platform::Window& window) { state.window_created(window); };

  Shell shell(opener, default_options());

  // 1. The builder; 2. the six facilities in order; 3. the command handler; 4. the start-up hook.
  platform::AppBuilder builder(std::move(config));
  builder.plugin(std::move(single_instance));
  builder.plugin(std::move(deep_link));
  builder.plugin(std::move(window_state));
  builder.plugin(std::move(opener_facility));
  builder.plugin(std::move(dialogs));
  builder.plugin(std::make_unique<PendingFacility>(FACILITY_ORDER[5]));  // the updater, when it lands
  builder.invoke_handler(dispatcher, runtime);
  builder.setup([&shell](platform::App& a) { return shell.setup_shell(a); });

  // 5. Build and run.
  auto built = builder.build();
  if (!built) {
    std::fprintf(stderr, "gagal menjalankan Kelvara POS: %s\n", built.error().c_str());
    return EXIT_FAILURE;
  }
  app = built->get();
  const int status = (*built)->run();
  state.stopped();
  app = nullptr;
  return status;
}

}  // namespace kelvara::startup
