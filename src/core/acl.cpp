/*
 * Builds the "pos-remote" capability for the production origin and checks calls against
 * capabilities. `add` resolves each capability's permission identifiers through the manifest into
 * allowed and denied command sets. It also splits its URL patterns into an exact origin and a path
 * glob. `allows` reads the caller's page address once, then checks every grant for the caller's
 * window. A page of its own, packaged origin matches grants marked local, and a remote page
 * matches grants through their patterns. `url_pattern_matches` uses the same split and matching on
 * its own.
 */
#include "core/acl.hpp"

#include "core/commands.hpp"
#include "core/manifest.hpp"

#include <algorithm>

namespace kelvara {

std::string origin_pattern(const url::Url& prod_url) { return prod_url.origin().serialize() + "/*"; }

Capability pos_remote_capability(const url::Url& prod_url) {
  Capability cap;
  cap.identifier = "pos-remote";
  cap.local = true;
  cap.windows = {"main"};
  cap.remote_urls = {origin_pattern(prod_url)};
  // One allow permission is added per command in `COMMANDS`.
  for (const auto& command : COMMANDS) cap.permissions.push_back(manifest::allow_permission(command.name));
  return cap;
}

namespace {

// Glob match where "*" matches any run of characters (iterative, with one backtrack point).
bool glob(std::string_view pattern, std::string_view text) {
  // `star` is the position of the last "*" in the pattern, and `mark` is where in the text that
  // star's match currently ends. For example, "*b" against "abb" first matches the first "b", then
  // backtracks to let the star take "ab", and so matches.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::optional<AccessControl::RemotePattern> AccessControl::split_pattern(std::string_view pattern) {
  // The pattern's origin part runs up to the first "/" after "://".
  const auto authority = pattern.find("://");
  if (authority == std::string_view::npos) return std::nullopt;
  const auto path_start = pattern.find('/', authority + 3);
  // A pattern with no "/" after its authority gets the glob "/", which matches only the bare root
  // path with no query.
  if (path_start == std::string_view::npos) return RemotePattern{std::string(pattern), "/"};
  return RemotePattern{std::string(pattern.substr(0, path_start)), std::string(pattern.substr(path_start))};
}

bool AccessControl::matches(const RemotePattern& pattern, std::string_view origin, std::string_view path_and_query) {
  // Origins must be equal as strings. Only the path and query go through the glob.
  return origin == pattern.origin && glob(pattern.path_glob, path_and_query);
}

bool url_pattern_matches(std::string_view pattern, std::string_view page_url) {
  const auto split = AccessControl::split_pattern(pattern);
  auto page = url::Url::parse(page_url);
  if (!split || !page) return false;
  const auto origin = page->origin();
  // An opaque origin, or a page address that does not parse, matches no pattern.
  return !origin.opaque && AccessControl::matches(*split, origin.serialize(), page->pathname() + page->search());
}

std::expected<void, std::string> AccessControl::add(Capability capability) {
  if (capability.identifier.empty()) return std::unexpected("capability identifier is empty");
  if (std::ranges::any_of(grants_, [&](const Grant& g) { return g.identifier == capability.identifier; }))
    return std::unexpected("capability `" + capability.identifier + "` already exists");
  // The description and platforms are not kept, so they play no part in `allows`.
  Grant grant{capability.identifier, capability.local, std::move(capability.windows), {}, {}, {}};
  for (const auto& id : capability.permissions) {
    const auto* permission = manifest::find_permission(id);
    if (!permission) return std::unexpected("permission `" + id + "` not found");
    (permission->allow ? grant.allowed : grant.denied).emplace(permission->command);
  }
  for (const auto& pattern : capability.remote_urls)
    if (auto split = split_pattern(pattern)) grant.remote.push_back(std::move(*split));
  grants_.push_back(std::move(grant));
  return {};
}

bool AccessControl::allows(std::string_view command, const Caller& caller) const {
  // A remote caller's document must live at an address of its own security origin, which is
  // not opaque; its address is read once for every capability.
  std::optional<std::string> page_path;
  if (!caller.packaged_page) {
    if (auto page = url::Url::parse(caller.page_url)) {
      const auto origin = page->origin();
      // When the address's own origin differs from the reported security origin, `page_path` stays
      // empty and no remote pattern can match.
      if (!origin.opaque && origin.serialize() == caller.security_origin) page_path = page->pathname() + page->search();
    }
  }
  bool allowed = false;
  for (const auto& grant : grants_) {
    if (std::ranges::find(grant.windows, caller.window_label) == grant.windows.end()) continue;
    const bool page_matches =
        caller.packaged_page ? grant.local : page_path && std::ranges::any_of(grant.remote, [&](const RemotePattern& p) {
          return matches(p, caller.security_origin, *page_path);
        });
    if (!page_matches) continue;
    // A deny returns at once, even if an earlier grant already allowed the command.
    if (grant.denied.contains(command)) return false;  // a deny always wins
    allowed = allowed || grant.allowed.contains(command);
  }
  return allowed;
}

std::string not_allowed_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_message(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace kelvara
