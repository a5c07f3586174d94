#pragma once

#include "platform/opener.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvara::testing {

// Records every URL handed to the desktop; fails with `failure` when set.
class RecordingOpener final : public platform::Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    opened.emplace_back(url);
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::vector<std::string> opened;
  std::optional<std::string> failure;
};

}  // namespace kelvara::testing
