/*
 * Turns the update server's manifest text into a ReleaseManifest, stopping at the first problem
 * with one message that starts "invalid update manifest: ". The size is checked before any
 * parsing, duplicate keys are refused, and the version must parse as a SemVer. The optional texts
 * and the rollout are read next. The package address and signature come from the platform's own
 * entry or from the top level. substitute_placeholders separately fills the manifest URL's
 * double-brace names, raw or percent-encoded.
 */
#include "updater/release_manifest.hpp"

#include "util/json.hpp"
#include "util/url.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace kelvara::updater {

namespace {

using Result = std::expected<ReleaseManifest, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected("invalid update manifest: " + text); }

// An optional text member: absent and null both mean "none".
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  // The message starts with the backtick before the member's name; read_rollout relies on that
  // when it puts "rollout." after it.
  if (!it->is_string()) return std::unexpected("`" + std::string(name) + "`: " + type_mismatch(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// `where` is added to each message to say which entry lacked the member; it is empty for the top
// level.
std::expected<std::string, std::string> required_text(const Json& object, std::string_view name,
                                                      std::string_view where) {
  const auto it = object.find(name);
  if (it == object.end()) return std::unexpected("missing field `" + std::string(name) + "`" + std::string(where));
  if (!it->is_string()) {
    return std::unexpected("`" + std::string(name) + "`" + std::string(where) + ": " + type_mismatch(*it, "a string"));
  }
  return it->get<std::string>();
}

// The package address must be an absolute http or https URL.
std::expected<void, std::string> check_package_url(const std::string& text) {
  const auto parsed = url::Url::parse(text);
  if (!parsed) return std::unexpected("package url `" + text + "`: " + parsed.error());
  if (parsed->scheme() != "https" && parsed->scheme() != "http") {
    return std::unexpected("package url `" + text + "` is not an http or https address");
  }
  return {};
}

// "rollout": absent or null, or an object with a number "share" from 0 to 1 and an optional text
// "published". Other members are left to later versions.
std::expected<std::optional<Rollout>, std::string> read_rollout(const Json& root) {
  const auto it = root.find("rollout");
  if (it == root.end() || it->is_null()) return std::optional<Rollout>{};
  if (!it->is_object()) return std::unexpected("`rollout`: " + type_mismatch(*it, "an object"));
  const auto share = it->find("share");
  if (share == it->end()) return std::unexpected("missing field `share` in `rollout`");
  if (!share->is_number()) return std::unexpected("`rollout.share`: " + type_mismatch(*share, "a number from 0 to 1"));
  Rollout rollout;
  rollout.share = share->get<double>();
  // isfinite refuses NaN and infinities, which the range test alone would let through; for example
  // 0 and 1 are kept and 1.5 or -0.1 fail.
  if (!std::isfinite(rollout.share) || rollout.share < 0 || rollout.share > 1) {
    return std::unexpected("`rollout.share` " + share->dump() + " is not a number from 0 to 1");
  }
  auto published = optional_text(*it, "published");
  if (!published) return std::unexpected("`rollout." + published.error().substr(1));  // "`rollout.published`: ..."
  rollout.published = std::move(*published);
  return std::optional<Rollout>(std::move(rollout));
}

}  // namespace

Result parse_release_manifest(std::string_view text, std::string_view platform_key) {
  // Checked on the raw text, so an oversized manifest is never parsed at all.
  if (text.size() > MAX_MANIFEST_BYTES) return fail("larger than " + std::to_string(MAX_MANIFEST_BYTES) + " bytes");
  auto parsed = parse_json(text, /*reject_duplicates=*/true);
  if (!parsed) return fail(parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return fail(type_mismatch(root, "an object"));

  ReleaseManifest manifest;
  auto version = required_text(root, "version", "");
  if (!version) return fail(version.error());
  // Both the parsed version and its text as written are kept; the text is what later messages
  // quote.
  auto semver = SemVer::parse(*version);
  if (!semver) return fail("`version` `" + *version + "`: " + semver.error());
  manifest.version = std::move(*semver);
  manifest.version_text = std::move(*version);

  auto notes = optional_text(root, "notes");
  if (!notes) return fail(notes.error());
  manifest.notes = std::move(*notes);
  auto pub_date = optional_text(root, "pub_date");
  if (!pub_date) return fail(pub_date.error());
  manifest.pub_date = std::move(*pub_date);
  auto rollout = read_rollout(root);
  if (!rollout) return fail(rollout.error());
  manifest.rollout = std::move(*rollout);

  // A platform's own entry wins; the top-level pair serves every platform without one.
  const Json* entry = nullptr;
  std::string where;
  // A null "platforms" counts as absent; entries for other platforms are never looked at.
  if (const auto platforms = root.find("platforms"); platforms != root.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail("`platforms`: " + type_mismatch(*platforms, "an object"));
    // Once the platform has its own entry, a missing "url" or "signature" there is an error named
    // " in `platforms.<key>`"; the top-level pair is not used as a fallback.
    if (const auto own = platforms->find(platform_key); own != platforms->end()) {
      if (!own->is_object()) return fail("`platforms." + std::string(platform_key) + "`: " + type_mismatch(*own, "an object"));
      entry = &*own;
      where = " in `platforms." + std::string(platform_key) + "`";
    }
  }
  if (!entry) {
    // Either member alone is enough to choose the top level; for example "url" without "signature"
    // then fails as "missing field `signature`".
    if (!root.contains("url") && !root.contains("signature")) {
      return fail("no entry for platform `" + std::string(platform_key) + "`");
    }
    entry = &root;
  }
  auto package_url = required_text(*entry, "url", where);
  if (!package_url) return fail(package_url.error());
  // The address is checked before the signature is read, so a bad address is reported even when
  // the signature is also missing.
  if (auto ok = check_package_url(*package_url); !ok) return fail(ok.error());
  auto signature = required_text(*entry, "signature", where);
  if (!signature) return fail(signature.error());
  manifest.url = std::move(*package_url);
  manifest.signature = std::move(*signature);
  return manifest;
}

// Scans the URL once from left to right. At each position it tries every name, and the first full
// match writes its value and jumps past the closing braces, so a value is never scanned again. A
// raw and an encoded brace may be mixed, as in "{%7Btarget}}".
std::string substitute_placeholders(std::string_view url, const PlaceholderValues& values) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> names = {{
      {"current_version", &values.current_version},
      {"target", &values.target},
      {"arch", &values.arch},
      {"bundle_type", &values.bundle_type},
  }};
  // Either brace may be written raw or percent-encoded, in either case of hex digits.
  const auto brace_at = [&](std::size_t i, char raw, std::string_view encoded) -> std::size_t {
    if (i < url.size() && url[i] == raw) return 1;
    if (i + 3 <= url.size() && url[i] == '%' && url[i + 1] == encoded[1] &&
        (url[i + 2] == encoded[2] || url[i + 2] == static_cast<char>(encoded[2] + ('a' - 'A')))) {
      return 3;
    }
    return 0;
  };
  std::string out;
  out.reserve(url.size());
  std::size_t i = 0;
  while (i < url.size()) {
    bool replaced = false;
    for (const auto& [name, value] : names) {
      std::size_t j = i;
      std::size_t n = 0;
      // Every name shares the same two opening braces, so when they are missing at this position
      // no other name can match and the loop stops early.
      if ((n = brace_at(j, '{', "%7B")) == 0) break;
      j += n;
      if ((n = brace_at(j, '{', "%7B")) == 0) break;
      j += n;
      // Only a wrong name or closing brace moves on to the next name.
      if (url.substr(j, name.size()) != name) continue;
      j += name.size();
      if ((n = brace_at(j, '}', "%7D")) == 0) continue;
      j += n;
      if ((n = brace_at(j, '}', "%7D")) == 0) continue;
      j += n;
      out += *value;
      i = j;
      replaced = true;
      break;
    }
    // No placeholder starts here, so the single character is copied as is.
    if (!replaced) out += url[i++];
  }
  return out;
}

}  // namespace kelvara::updater
