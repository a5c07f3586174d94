#pragma once

// Stand-in system opener on GIO until the opener facility lands.

#include "platform/opener.hpp"

namespace kelvara::platform {

class GioOpener final : public Opener {
 public:
  [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url) override;
};

}  // namespace kelvara::platform
