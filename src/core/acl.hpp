#pragma once

// Access control: which page in which window may call which command.

#include "util/url.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

// Who made a call, as the shell saw it (never as the page claims it).
struct Caller {
  std::string window_label;
  std::string page_url;         // the calling document's address
  std::string security_origin;  // the calling document's security origin, serialised; "null" when opaque
  bool packaged_page = false;   // one of the application's own packaged pages
};

struct Capability {
  std::string identifier;
  std::string description;
  bool local = false;                      // also applies to the packaged pages
  std::vector<std::string> windows;        // window labels
  std::vector<std::string> remote_urls;    // URL patterns of remote pages
  std::vector<std::string> permissions;    // permission identifiers
  std::optional<std::vector<std::string>> platforms;  // none: all platforms
};

// The ASCII serialisation of the URL's origin followed by "/*".
[[nodiscard]] std::string origin_pattern(const url::Url& prod_url);

// "pos-remote": every command, for window "main", on the production origin and the packaged pages.
[[nodiscard]] Capability pos_remote_capability(const url::Url& prod_url);

// Whether `page_url` matches a remote URL pattern of the form "<origin>/<path glob>",
// where "*" in the glob matches any run of characters.
[[nodiscard]] bool url_pattern_matches(std::string_view pattern, std::string_view page_url);

class AccessControl {
 public:
  // Refuses a capability with an empty or repeated identifier, or one that names an unknown
  // permission. Its permissions and patterns are resolved here, once, not at every call.
  [[nodiscard]] std::expected<void, std::string> add(Capability capability);

  // True when some capability lists the caller's window, matches its page and allows `command`
  // by a permission of the manifest, and no capability of the caller denies it. A remote page
  // matches when its address matches a pattern and its security origin is that address's own
  // origin: a document of the production origin without a production address (blob:,
  // about:blank, about:srcdoc) or with an opaque origin (sandboxed) matches nothing.
  [[nodiscard]] bool allows(std::string_view command, const Caller& caller) const;

 private:
  // A remote URL pattern split into its origin and the glob its path and query must match.
  struct RemotePattern {
    std::string origin;
    std::string path_glob;
  };
  struct Grant {
    std::string identifier;
    bool local = false;
    std::vector<std::string> windows;
    std::vector<RemotePattern> remote;
    std::set<std::string, std::less<>> allowed;  // command names
    std::set<std::string, std::less<>> denied;
  };

  static std::optional<RemotePattern> split_pattern(std::string_view pattern);
  static bool matches(const RemotePattern& pattern, std::string_view origin, std::string_view path_and_query);
  friend bool url_pattern_matches(std::string_view pattern, std::string_view page_url);

  std::vector<Grant> grants_;
};

[[nodiscard]] std::string not_allowed_message(std::string_view command);  // "Command {} not allowed by ACL"
[[nodiscard]] std::string not_found_message(std::string_view command);    // "Command {} not found"

}  // namespace kelvara
