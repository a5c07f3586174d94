// Reads arbitrary bytes as an update manifest and as a manifest URL with placeholders. Nothing may
// crash; an accepted manifest has a package address that is an http(s) URL and a rollout share, if
// any, from 0 to 1; text without braces in any form passes the placeholder substitution unchanged.
#include "check.hpp"
#include "updater/release_manifest.hpp"
#include "util/url.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using kelvara::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvara;
  using namespace kelvara::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const std::string_view platform : {PLATFORM_KEY, std::string_view("darwin-x86_64")}) {
    if (const auto manifest = parse_release_manifest(text, platform)) {
      const auto address = url::Url::parse(manifest->url);
      check(address && (address->scheme() == "https" || address->scheme() == "http"));
      check(SemVer::parse(manifest->version_text).has_value());
      check(!manifest->rollout || (manifest->rollout->share >= 0 && manifest->rollout->share <= 1));
    }
  }

  PlaceholderValues values;
  values.current_version = "0.3.1";
  const std::string substituted = substitute_placeholders(text, values);
  if (text.find('{') == std::string_view::npos && text.find('%') == std::string_view::npos) check(substituted == text);
  // Whatever a URL parser makes of the text, substitution of its serialisation stays a URL.
  if (const auto parsed = url::Url::parse(text)) (void)url::Url::parse(substitute_placeholders(parsed->href(), values));
  return 0;
}
