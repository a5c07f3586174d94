#include "app/startup.hpp"

#include "app/install_options.hpp"

#include "auth/commands.hpp"
#include "core/build_config.hpp"
#include "core/manifest.hpp"
#include "core/release.hpp"
#include "platform/process.hpp"
#include "print/commands.hpp"
#include "shell/bridge_script.hpp"
#include "shell/commands.hpp"
#include "updater/commands.hpp"
#include "util/embedded.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kelvara::app {

namespace {

constexpr std::string_view PROD_URL_INVALID = "PROD_URL valid";

// At the end, work still running (a receipt on its way) gets this long to finish; then the helper
// programs still running (lp, lpoptions) are killed, and their workers get a moment to return.
constexpr std::chrono::seconds WORK_END_PATIENCE{3};
constexpr std::chrono::seconds KILLED_WORK_PATIENCE{1};

// The updater as the sixth facility: at start it clears what an earlier update left behind.
class UpdaterFacility final : public platform::Facility {
 public:
  explicit UpdaterFacility(updater::Updater& updater) : updater_(updater) {}
  std::string_view name() const override { return "updater"; }
  std::expected<void, std::string> start(platform::App&) override {
    updater_.start();
    return {};
  }

 private:
  updater::Updater& updater_;
};

}  // namespace

Options default_options() {
  Options options;
  options.prod_url = std::string(build::PROD_URL);
  options.allowed_hosts = shell::Policies::default_allowed_hosts();
  options.tls_certificate_pem = std::string(build::DEMO_TLS_CERT);
  if (auto prod = url::Url::parse(build::PROD_URL)) options.tls_host = prod->hostname();
  options.kiosk = kiosk_build();
  return options;
}

void focus_main_window(platform::App& app) {
  platform::Window* window = app.window("main");
  if (!window) return;
  window->unminimize();
  window->show();
  window->set_focus();
}

Program::Program(Options options, platform::DeepLinks& deep_links, platform::SingleInstance* instance)
    : options_(std::move(options)),
      deep_links_(deep_links),
      instance_(instance),
      dispatcher_(runtime_, main_thread_),
      bridge_(dispatcher_, std::string(shell::ASSET_SCHEME) + "://" + std::string(shell::ASSET_HOST)) {
  // 1. The facilities that commands and windows use.
  auto window_state = std::make_unique<platform::WindowStateFacility>();
  auto opener = std::make_unique<platform::OpenerFacility>();
  auto dialogs = std::make_unique<platform::DialogFacility>();
  window_state_ = window_state.get();
  opener_ = opener.get();
  dialogs_ = dialogs.get();

  // 2. The commands.
  shell::register_shell_commands(dispatcher_, {opener_->opener(), [this](const Caller& caller) -> shell::ShellWindow* {
                                                  return app_ ? app_->window(caller.window_label) : nullptr;
                                                }});
  print::register_print_commands(dispatcher_, runtime_, till_, print::program_journal());
  // An installed update restarts the program through its normal exit, on the main thread.
  updater_ = std::make_unique<updater::Updater>(
      runtime_, dialogs_->dialogs(), updater::Settings::from_build(), [this](std::filesystem::path program) {
        main_thread_.post([this, program = std::move(program)] {
          restart_program_ = program;
          if (app_) app_->exit(0);
        });
      },
      updater::Hooks{.till = &till_});
  updater::register_update_commands(dispatcher_, *updater_);

  // 3. The shell: packaged pages, the bridge's and the facilities' page scripts, the web engine's settings.
  platform::AppConfig config;
  config.packaged = {std::string(shell::ASSET_SCHEME), std::string(shell::ASSET_HOST),
                     [](std::string_view path) { return embedded_file(embedded::dist_assets, path); }};
  auto isolated = shell::ipc_isolated_script(platform::POPUP_AGENT_MARK);
  if (!isolated) build_error_ = isolated.error();
  config.bridge_scripts = {std::string(shell::ipc_page_script()), std::move(isolated).value_or("")};
  config.tls_certificate_pem = options_.tls_certificate_pem;
  config.tls_host = options_.tls_host;
  config.ephemeral = options_.ephemeral;
  config.console_to_stderr = options_.console_to_stderr;
  config.hardware_acceleration = options_.hardware_acceleration;
  config.page_scripts = {std::string(opener_->page_script()), std::string(dialogs_->page_script())};
  // A kiosk window's state is its own: a saved one would not show, and it must not be kept for a
  // later start without kiosk mode (full screen without decorations, no way to leave it).
  if (!options_.kiosk)
    config.window_created = [this](platform::Window& window) { window_state_->window_created(window); };

  // 4. The facilities in their fixed order: single instance, deep link, window state, opener,
  // dialogs, updater.
  builder_ = std::make_unique<platform::AppBuilder>(std::move(config));
  if (instance_) builder_->plugin(std::make_unique<platform::SingleInstanceFacility>(*instance_, focus_main_window));
  builder_->plugin(std::make_unique<platform::DeepLinkFacility>(deep_links_));
  builder_->plugin(std::move(window_state));
  builder_->plugin(std::move(opener));
  builder_->plugin(std::move(dialogs));
  builder_->plugin(std::make_unique<UpdaterFacility>(*updater_));
  // 5. The command handler; 6. the start-up hook.
  builder_->invoke_handler(bridge_);
  builder_->setup([this](platform::App& a) { return setup_shell(a); });
}

Program::~Program() {
  // Work still running on the pools may reach the windows, the dialogs or the facilities: it ends
  // before any of them goes. (A program whose work was left behind is never destroyed.)
  if (!left_work_behind_) runtime_.stop();
  app_.reset();
  builder_.reset();
}

std::expected<void, std::string> Program::build() {
  if (build_error_) return std::unexpected(*build_error_);
  auto built = builder_->build();
  if (!built) return std::unexpected(built.error());
  app_ = std::move(*built);
  return {};
}

asio::awaitable<void> Program::confirm_health(std::string prod_origin) {
  co_await updater::sleep_on_timer(updater::HEALTHY_AFTER);
  main_thread_.post([this, prod_origin] {
    platform::Window* window = app_ ? app_->window("main") : nullptr;
    const std::string address = window ? window->uri() : std::string();
    const std::string packaged = std::string(shell::ASSET_SCHEME) + "://" + std::string(shell::ASSET_HOST) + "/";
    if (address.starts_with(prod_origin + "/") || address.starts_with(packaged)) {
      updater_->mark_healthy();
    }
  });
}

int Program::run() {
  const int status = app_->run();
  // A download still running must not hold up the end of the process.
  updater_->stop();
  // The windows still open keep their state for the next start.
  window_state_->stopped();
  left_work_behind_ = !end_work();
  return status;
}

bool Program::end_work() {
  // A print server that never answers must not keep this process, and with it the single
  // instance that every later start hands over to, for ever.
  if (runtime_.stop_within(WORK_END_PATIENCE)) return true;
  platform::end_all_processes();
  return runtime_.stop_within(KILLED_WORK_PATIENCE);
}

std::expected<void, std::string> Program::setup_shell(platform::App& app) {
  // 1. The production origin; a build setting that must parse.
  auto prod_url = url::Url::parse(options_.prod_url);
  if (!prod_url) return std::unexpected(std::string(PROD_URL_INVALID));

  // 2. The one capability: every command for window "main" on the production origin.
  if (auto added = app.add_capability(pos_remote_capability(*prod_url)); !added) return added;

  // 3. The sign-in flow for the production origin, with the sign-in and PIN account commands.
  sign_in_ = std::make_unique<auth::SignInFlow>(*prod_url);
  auth::register_auth_commands(dispatcher_, runtime_, *sign_in_, opener_->opener(), secrets_);

  // 4. Sign-in links, from this process's arguments and from every later start. The window is not
  // brought forward here: the later start that carried the link does that (focus_main_window), and
  // this process's own links arrive before the window exists.
  deep_links_.on_open_url([flow = sign_in_.get()](const platform::UrlBatch& links) { flow->receive_links(links); });

  // 5. The version as text.
  const std::string version = manifest::version().to_string();

  // 6. Window "main" with the desktop bridge script and the three policies.
  auto script = shell::build_bridge_script(shell::desktop_info_json(*prod_url, version));
  if (!script) return std::unexpected(script.error());
  policies_ = std::make_unique<shell::Policies>(*prod_url, opener_->opener(), shell::stderr_sink(),
                                                options_.allowed_hosts);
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
  main.kiosk = options_.kiosk;
  main.initialization_script = std::move(*script);
  if (options_.navigation_override) {
    main.navigation_policy = [override = options_.navigation_override](const platform::NavigationRequest& r) {
      return override(r.url);
    };
  } else {
    main.navigation_policy = [&policies](const platform::NavigationRequest& r) { return policies.allow_navigation(r); };
  }
  main.new_window_policy = [&policies](const platform::NavigationRequest& r) { return policies.new_window_policy(r); };
  main.load_failed = [&policies](const platform::LoadFailure& f) { return policies.offline_page(f); };
  main.web_process_ended = [&policies](const platform::WebProcessEnded& e) {
    return policies.page_after_web_process_ended(e);
  };
  main.download_started = [&policies](platform::DownloadStarted& e) { return policies.download_policy(e); };
  main.download_finished = [&policies](const platform::DownloadFinished& e) { (void)policies.download_policy(e); };
  if (auto window = app.create_window(std::move(main)); !window) return std::unexpected(window.error());

  // 7. The background update task, never awaited.
  if (options_.update_loop) updater_->spawn_update_loop();

  // 8. A start on probation after an update becomes healthy once its window shows a page a while.
  runtime_.spawn([this, prod = prod_url->origin().serialize()] { return confirm_health(prod); });
  return {};
}

namespace {

// Builds and runs the program until it ends; `restart`: the program an update installed;
// `left_behind`: work was still stuck at the end.
int run_built(platform::DeepLinks& deep_links, platform::SingleInstance& instance, std::filesystem::path& restart,
              bool& left_behind) {
  auto options = default_options();
  // The installation's word on kiosk mode is read here, not with the build's settings: a test's
  // program does not follow the files of the machine it runs on.
  const auto kiosk = decide_kiosk(options.kiosk, kiosk_setting_files(user_config_base(), system_config_bases()));
  for (const auto& problem : kiosk.problems) log_line("mode kios: " + problem + "; berkas diabaikan");
  if (kiosk.kiosk) log_note("mode kios: aktif (" + kiosk.reason + ")");
  options.kiosk = kiosk.kiosk;
  auto program = std::make_unique<Program>(std::move(options), deep_links, &instance);
  if (auto built = program->build(); !built) {
    std::fprintf(stderr, "gagal menjalankan Kelvara POS: %s\n", built.error().c_str());
    return EXIT_FAILURE;
  }
  const int status = program->run();
  restart = program->restart_program();
  left_behind = program->left_work_behind();
  // The stuck work may wake up before the process ends and use the program: it is not destroyed.
  if (left_behind) (void)program.release();
  return status;
}

}  // namespace

int run_program(int argc, char** argv) {
  // An installation choice is made and the process ends, before anything else starts.
  if (const auto choice = parse_install_choice(std::vector<std::string_view>(argv + std::min(argc, 1), argv + argc))) {
    if (!*choice) {
      std::fprintf(stderr, "%s\n", choice->error().c_str());
      return 2;
    }
    const auto places = current_install_places();
    std::expected<std::string, std::string> done = std::unexpected(places ? std::string() : places.error());
    if (places) done = apply_install_choice(**choice, *places);
    if (!done) {
      std::fprintf(stderr, "kelvara-pos: %s\n", done.error().c_str());
      return EXIT_FAILURE;
    }
    std::printf("%s\n", done->c_str());
    return EXIT_SUCCESS;
  }
  if (!url::Url::parse(build::PROD_URL)) {
    std::fprintf(stderr, "%s\n", std::string(PROD_URL_INVALID).c_str());
    return EXIT_FAILURE;
  }
  std::filesystem::path restart;
  bool left_behind = false;
  int status = EXIT_SUCCESS;
  {
    // One process per session: a later start hands its arguments (and deep links) to the running
    // one and ends here, before it opens the display.
    platform::DeepLinks deep_links{std::string(build::DEEP_LINK_SCHEME)};
    platform::SingleInstance instance{std::string(manifest::IDENTIFIER), deep_links};
    const auto claim = instance.claim(argc, argv);
    if (!claim) {
      std::fprintf(stderr, "gagal menjalankan Kelvara POS: %s\n", claim.error().c_str());
      return EXIT_FAILURE;
    }
    if (!claim->primary) return claim->exit_status;
    // The log file is the primary instance's: a start that hands over writes nothing there.
    if (const auto state = app_state_dir(manifest::IDENTIFIER)) start_log_file(*state / "kelvara-pos.log");
    log_note("mulai: Kelvara POS " + manifest::version().to_string() + " untuk " + std::string(build::PROD_URL));

    const auto update_settings = updater::Settings::from_build();
    if (auto launcher = updater::begin_start(update_settings)) {
      restart = std::move(*launcher);  // started past the launcher, which counts a new version's starts
    } else if (const char* exit_at = std::getenv(release::TEST_EXIT_AT_START_VARIABLE);
               release::test_release() && exit_at && update_settings.current_version == exit_at) {
      return EXIT_FAILURE;  // a test release playing a version that cannot start
    } else {
      status = run_built(deep_links, instance, restart, left_behind);
    }
  }  // the single instance is released before a new program takes over
  if (!restart.empty()) {
    // The program ended normally (its window state is saved); the new one takes over.
    std::fflush(nullptr);
    execv(restart.c_str(), argv);
    std::fprintf(stderr, "pembaruan: %s: %s\n", restart.c_str(), std::strerror(errno));
    return EXIT_FAILURE;
  }
  if (left_behind) {
    // Work left stuck runs on: no static object of the process is destroyed under it.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace kelvara::app
