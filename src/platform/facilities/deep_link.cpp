#include "platform/facilities/deep_link.hpp"

#include <utility>

namespace kelvara::platform {

UrlBatch deep_link_urls(std::span<const std::string> args, std::string_view scheme) {
  UrlBatch urls;
  for (const auto& arg : args) {
    if (urls.size() == MAX_URLS_PER_BATCH) break;
    if (arg.size() > MAX_URL_LENGTH) continue;
    // Only absolute URLs: a relative path or an option never parses without a base.
    auto parsed = url::Url::parse(arg);
    if (!parsed || parsed->scheme() != scheme) continue;
    urls.push_back({arg, std::move(*parsed)});
  }
  return urls;
}

void DeepLinks::receive_args(std::span<const std::string> args) {
  auto batch = deep_link_urls(args, scheme_);
  if (batch.empty()) return;
  if (handlers_.empty()) {
    if (pending_.size() == MAX_PENDING_BATCHES) pending_.erase(pending_.begin());
    pending_.push_back(std::move(batch));
    return;
  }
  // A handler may register another one while it runs, which may move the stored handlers.
  const auto handlers = handlers_;
  for (const auto& handler : handlers) handler(batch);
}

void DeepLinks::on_open_url(OpenUrlHandler handler) {
  handlers_.push_back(std::move(handler));
  if (handlers_.size() != 1) return;
  const auto first = handlers_.front();
  auto pending = std::move(pending_);
  pending_.clear();
  for (const auto& batch : pending) first(batch);
}

}  // namespace kelvara::platform
