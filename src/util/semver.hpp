#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelvara {

// A version of Semantic Versioning 2.0.0 (https://semver.org/). Build metadata is kept as text
// and ignored in comparisons.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers, dot-separated, without "-"
  std::string build;  // build metadata, without "+"

  [[nodiscard]] static std::expected<SemVer, std::string> parse(std::string_view text);
  [[nodiscard]] std::string to_string() const;
  // Precedence (semver.org section 11).
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace kelvara
