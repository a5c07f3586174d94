/*
 * Parses, prints and orders Semantic Versioning strings. parse strips build metadata at the first
 * '+', then a pre-release at the first '-' of what is left, and requires exactly three numeric
 * core parts; to_string joins the fields back. operator<=> compares the cores numerically, then
 * the pre-release identifiers one by one, never looking at build.
 */
#include "util/semver.hpp"

#include <algorithm>
#include <charconv>
#include <ranges>
#include <tuple>
#include <vector>

namespace kelvara {

namespace {

bool is_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }); }

bool valid_identifier(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// "0" passes but "01" does not; values past the uint64_t range, such as 18446744073709551616, fail
// in from_chars.
std::expected<std::uint64_t, std::string> numeric(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::unexpected("invalid version number");
  std::uint64_t v = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc{}) return std::unexpected("version number too large");
  return v;
}

// Empty pieces are kept: "1..2" and "1.2." each give three parts with an empty one, which the
// callers then reject.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  for (auto part : std::views::split(s, '.')) parts.emplace_back(part.begin(), part.end());
  return parts;
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  // '+' is cut first because build metadata may hold '-': "1.0.0+b-7" keeps "b-7" as build and has
  // no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = text.substr(plus + 1);
    text = text.substr(0, plus);
    if (v.build.empty()) return std::unexpected("invalid build metadata");
    for (auto id : split(v.build))
      if (!valid_identifier(id)) return std::unexpected("invalid build metadata");
  }
  // Only the first '-' splits, so "1.0.0-rc-1" has pre-release "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (v.pre.empty()) return std::unexpected("invalid pre-release");
    for (auto id : split(v.pre))
      if (!valid_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0'))
        return std::unexpected("invalid pre-release");
  }
  const auto core = split(text);
  if (core.size() != 3) return std::unexpected("expected major.minor.patch");
  // Errors are reported in major, minor, patch order.
  auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A version without pre-release has higher precedence than one with.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (a.pre.empty()) return std::strong_ordering::equal;
  const auto x = split(a.pre), y = split(b.pre);
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    const bool nx = is_digits(x[i]), ny = is_digits(y[i]);
    // Numeric identifiers are compared as text, so they may exceed any integer type; "9" against
    // "10" is decided by length.
    if (nx && ny) {
      if (auto c = x[i].size() <=> y[i].size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x[i] <=> y[i]; c != 0) return c;
    } else if (nx != ny) {
      // A numeric identifier ranks below an alphanumeric one.
      return nx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x[i] <=> y[i]; c != 0) {
      return c;
    }
  }
  // Every shared identifier is equal, so more identifiers win: "alpha" < "alpha.1".
  return x.size() <=> y.size();
}

}  // namespace kelvara
