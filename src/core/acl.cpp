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
  for (const auto& command : COMMANDS) cap.permissions.push_back(manifest::allow_permission(command.name));
  return cap;
}

namespace {

// Glob match where "*" matches any run of characters (iterative, with one backtrack point).
bool glob(std::string_view pattern, std::string_view text) {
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

namespace {

bool pattern_matches(std::string_view pattern, const url::Url& page, const url::Origin& origin) {
  // The pattern's origin part runs up to the first "/" after "://".
  const auto authority = pattern.find("://");
  if (authority == std::string_view::npos) return false;
  const auto path_start = pattern.find('/', authority + 3);
  const auto pattern_origin = pattern.substr(0, path_start);
  const auto pattern_path = path_start == std::string_view::npos ? std::string_view("/") : pattern.substr(path_start);
  if (origin.serialize() != pattern_origin) return false;
  return glob(pattern_path, page.pathname() + page.search());
}

// The caller's document lives at an address of its own security origin, which is not opaque.
bool remote_page_matches(const Capability& cap, const Caller& caller) {
  const auto page = url::Url::parse(caller.page_url);
  if (!page) return false;
  const auto origin = page->origin();
  if (origin.opaque || origin.serialize() != caller.security_origin) return false;
  return std::ranges::any_of(cap.remote_urls,
                             [&](const std::string& pattern) { return pattern_matches(pattern, *page, origin); });
}

}  // namespace

bool url_pattern_matches(std::string_view pattern, std::string_view page_url) {
  auto page = url::Url::parse(page_url);
  if (!page) return false;
  const auto origin = page->origin();
  return !origin.opaque && pattern_matches(pattern, *page, origin);
}

std::expected<void, std::string> AccessControl::add(Capability capability) {
  if (capability.identifier.empty()) return std::unexpected("capability identifier is empty");
  if (std::ranges::any_of(capabilities_, [&](const Capability& c) { return c.identifier == capability.identifier; }))
    return std::unexpected("capability `" + capability.identifier + "` already exists");
  for (const auto& id : capability.permissions)
    if (!manifest::find_permission(id)) return std::unexpected("permission `" + id + "` not found");
  capabilities_.push_back(std::move(capability));
  return {};
}

bool AccessControl::allows(std::string_view command, const Caller& caller) const {
  bool allowed = false;
  for (const auto& cap : capabilities_) {
    if (std::ranges::find(cap.windows, caller.window_label) == cap.windows.end()) continue;
    const bool page_matches =
        caller.packaged_page ? cap.local : remote_page_matches(cap, caller);
    if (!page_matches) continue;
    for (const auto& id : cap.permissions) {
      const auto* permission = manifest::find_permission(id);
      if (!permission || permission->command != command) continue;
      if (!permission->allow) return false;  // a deny always wins
      allowed = true;
    }
  }
  return allowed;
}

std::string not_allowed_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_message(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace kelvara
