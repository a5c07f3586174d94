#pragma once

// Deep links: URLs of the application's own scheme that arrive in the argument list of this
// process or of a second start, handed on as batches to every registered open-URL handler.
// Display-free; the desktop registration lives in deep_link_desktop.hpp.

#include "util/url.hpp"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::platform {

// One URL of the scheme. The parse that picked it out travels with it, so that a handler reads the
// URL's parts without parsing the argument a second time.
struct DeepLink {
  std::string text;  // exactly as received
  url::Url url;
};

// One batch: the URLs of one argument list, in argument order.
using UrlBatch = std::vector<DeepLink>;
using OpenUrlHandler = std::function<void(const UrlBatch&)>;

// Limits on what one argument list may contribute; longer lists or arguments are cut, not refused.
inline constexpr std::size_t MAX_URLS_PER_BATCH = 64;
inline constexpr std::size_t MAX_URL_LENGTH = 8192;
// Batches kept while no handler exists; the oldest are dropped beyond this.
inline constexpr std::size_t MAX_PENDING_BATCHES = 16;

// The arguments that are absolute URLs of `scheme` (compared after the URL parser lower-cases it),
// in order. Anything else (options, paths, other schemes, unparsable text) is left out.
[[nodiscard]] UrlBatch deep_link_urls(std::span<const std::string> args, std::string_view scheme);

// Not thread-safe: every call comes from the main thread (command-line and start-up callbacks).
class DeepLinks {
 public:
  explicit DeepLinks(std::string scheme) : scheme_(std::move(scheme)) {}

  [[nodiscard]] const std::string& scheme() const { return scheme_; }

  // Takes one argument list (without the program name). Its URLs of the scheme go, as one batch,
  // to every handler; with no handler yet the batch is kept for the first one registered.
  void receive_args(std::span<const std::string> args);

  // Registers a handler for every later batch. The first handler also receives the kept batches,
  // in arrival order, before this call returns.
  void on_open_url(OpenUrlHandler handler);

  [[nodiscard]] std::size_t pending_batches() const { return pending_.size(); }

 private:
  std::string scheme_;
  std::vector<OpenUrlHandler> handlers_;
  std::vector<UrlBatch> pending_;
};

}  // namespace kelvara::platform
