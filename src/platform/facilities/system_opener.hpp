#pragma once

// System opener backed by GIO: the desktop's default handler for the URL's scheme.

#include "platform/opener.hpp"

namespace kelvara::platform {

class SystemOpener final : public Opener {
 public:
  // Main thread only (it uses the display's launch context for startup notification).
  [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url) override;
};

}  // namespace kelvara::platform
