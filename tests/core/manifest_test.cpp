/*
 * Checks the app's fixed manifest data against the build and release settings: its identity
 * strings, icon size, update address, update signing key, permissions and the command table. The
 * update-URL case table shows how the address is chosen. Only a localhost origin on port 8443
 * counts as the demo and serves its own updates; any other origin uses the set update host or a
 * fixed asset host. Each command in COMMANDS must have exactly one allow and one deny permission.
 */
#include "core/build_config.hpp"
#include "core/commands.hpp"
#include "core/manifest.hpp"
#include "core/release.hpp"
#include "util/codec.hpp"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

TEST(Manifest, Identity) {
  EXPECT_EQ(manifest::PRODUCT_NAME, "Kelvara POS");
  EXPECT_EQ(manifest::version().to_string(), release::version());
  EXPECT_EQ(manifest::IDENTIFIER, "com.kelvarahouse.pos.desktop");
  EXPECT_EQ(manifest::PACKAGE_NAME, "kelvara-pos-desktop");
  EXPECT_FALSE(manifest::CONTENT_SECURITY_POLICY);
  // A 32×32 icon with 4 bytes per pixel is 4096 bytes.
  EXPECT_EQ(manifest::window_icon_rgba().size(), 32u * 32u * 4u);
}

TEST(Manifest, BuildSettings) {
  EXPECT_EQ(build::DEEP_LINK_SCHEME, "kelvarapos");
  // Calling with no arguments must give the same address as passing the build's production origin
  // and update host.
  EXPECT_EQ(manifest::default_update_url(), manifest::default_update_url(build::PROD_URL, build::UPDATE_HOST));
}

// A demo build checks for updates on the demo origin, a build for a real origin on the update host.
TEST(Manifest, DefaultUpdateUrlFollowsTheProductionOrigin) {
  struct Case {
    std::string_view prod_url, update_host, expected;
  };
  // Host case and a trailing slash are normalised. Port 9443, or no port, does not count as the
  // demo origin. A non-empty update host wins over both.
  for (const Case& c : {
           Case{"https://localhost:8443", "", "https://localhost:8443/pos-desktop/latest.json"},
           Case{"https://localhost:8443/", "", "https://localhost:8443/pos-desktop/latest.json"},
           Case{"https://LOCALHOST:8443", "", "https://localhost:8443/pos-desktop/latest.json"},
           Case{"https://localhost:8443", "updates.example.com", "https://updates.example.com/pos-desktop/latest.json"},
           Case{"https://localhost:9443", "", "https://assets.kelvarahouse.com/pos-desktop/latest.json"},
           Case{"https://localhost", "", "https://assets.kelvarahouse.com/pos-desktop/latest.json"},
           Case{"https://pos.example.com", "", "https://assets.kelvarahouse.com/pos-desktop/latest.json"},
           Case{"https://pos.example.com", "assets.example.com", "https://assets.example.com/pos-desktop/latest.json"},
       }) {
    EXPECT_EQ(manifest::default_update_url(c.prod_url, c.update_host), c.expected) << c.prod_url << " " << c.update_host;
  }
}

// The update key is the base64 of a minisign public-key file: a comment line, then the base64
// of "Ed", an 8-byte key id and the 32-byte Ed25519 key.
TEST(Manifest, UpdatePublicKeyHasMinisignForm) {
  const std::string pubkey(release::update_pubkey());
  // 152 base64 characters decode to at most 114 bytes of file text.
  ASSERT_EQ(pubkey.size(), 152u);
  const auto file = base64_decode_strict(pubkey);
  ASSERT_TRUE(file);
  const std::string text(file->begin(), file->end());
  ASSERT_TRUE(text.starts_with("untrusted comment: "));
  const auto nl = text.find('\n');
  // The length size - nl - 2 drops both the newline and the text's last character, which is
  // expected to be the closing newline.
  const auto key = base64_decode_strict(text.substr(nl + 1, text.size() - nl - 2));
  ASSERT_TRUE(key);
  // 42 bytes is 2 + 8 + 32.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
}

TEST(Manifest, TwoPermissionsPerCommand) {
  const auto permissions = manifest::permissions();
  // 46 is two permissions for each of the 23 commands checked in LookupIsExact.
  ASSERT_EQ(permissions.size(), 46u);
  for (const auto& command : COMMANDS) {
    const auto allow = manifest::allow_permission(command.name);
    const auto* a = manifest::find_permission(allow);
    // substr(6) strips "allow-", so "allow-printer-config-get" becomes "deny-printer-config-get".
    const auto* d = manifest::find_permission("deny-" + allow.substr(6));
    ASSERT_TRUE(a && d) << command.name;
    EXPECT_TRUE(a->allow);
    EXPECT_FALSE(d->allow);
    EXPECT_EQ(a->command, command.name);
    EXPECT_EQ(allow.find('_'), std::string::npos);
  }
  EXPECT_EQ(manifest::allow_permission("printer_config_get"), "allow-printer-config-get");
}

TEST(CommandTable, LookupIsExact) {
  EXPECT_EQ(COMMANDS.size(), 23u);
  for (const auto& command : COMMANDS) {
    EXPECT_EQ(find_command(command.name), &command);
  }
  EXPECT_NE(find_command("print_journal_resend"), nullptr);  // the longest name
  // Lookup is case-sensitive and does no trimming; only the exact name matches.
  EXPECT_EQ(find_command("APP_INFO"), nullptr);
  EXPECT_EQ(find_command("app_info "), nullptr);
  const auto* print = find_command("print_raster");
  ASSERT_NE(print, nullptr);
  EXPECT_EQ(print->runs_on, RunsOn::AsyncTask);
}

}  // namespace
}  // namespace kelvara
