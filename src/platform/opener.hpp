#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelvara::platform {

// System opener: hands a URL to the desktop's default handler for its scheme.
class Opener {
 public:
  virtual ~Opener() = default;
  // Returns once the desktop accepted the request; the error is the desktop's description.
  [[nodiscard]] virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

}  // namespace kelvara::platform
