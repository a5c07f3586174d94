/*
 * Builds the program's updater from the build's settings: the plugin settings' "updater" section
 * gives the public key and the first endpoint, the production URL gives the download page, and the
 * HTTP client and folder installer are handed to the host by reference.
 */
#include "updater/program_updater.hpp"

#include "core/build_config.hpp"
#include "core/manifest.hpp"
#include "util/url.hpp"

#include <asio/post.hpp>

namespace kelvara::updater {

namespace {

std::string setting(std::string_view member) {
  const Json& updater = manifest::plugin_settings().at("updater");
  if (member == "endpoint") return updater.at("endpoints").at(0).get<std::string>();
  return updater.at(member).get<std::string>();
}

}  // namespace

// A production URL that does not parse is used whole; one that parses keeps only its origin, so
// any path it has is dropped before "/pos/unduh" is added.
std::string download_page_url(std::string_view prod_url) {
  const auto origin = url::Url::parse(prod_url);
  return (origin ? origin->origin().serialize() : std::string(prod_url)) + "/pos/unduh";
}

// Members start in declaration order, so http_ and installer_ exist before host_ takes them.
ProgramUpdater::ProgramUpdater(Runtime& runtime, platform::Dialogs& dialogs,
                               std::function<void(std::filesystem::path)> restart)
    : runtime_(runtime),
      http_(steady_clock(), std::string(manifest::PACKAGE_NAME) + "/" + manifest::version().to_string()),
      installer_(installed_prefix()),
      host_{runtime,
            dialogs,
            http_,
            installer_,
            manifest::version().to_string(),
            setting("pubkey"),
            setting("endpoint"),
            download_page_url(build::PROD_URL),
            std::move(restart)} {}

void ProgramUpdater::start() {
  // The task captures `this`, so this object must outlive the task posted to the blocking pool.
  asio::post(runtime_.blocking(), [this] { installer_.remove_leftovers(); });
}

}  // namespace kelvara::updater
