#include "util/url.hpp"
// Placeholder until the parser lands.
namespace kelvara::url {
std::expected<Url, std::string> Url::parse(std::string_view, const Url*) { return std::unexpected("not implemented"); }
std::string Url::href() const { return {}; }
std::string Url::pathname() const { return {}; }
std::string Url::search() const { return {}; }
std::string Url::hash() const { return {}; }
std::string Url::hostname() const { return {}; }
Origin Url::origin() const { return {}; }
std::string Origin::serialize() const { return "null"; }
bool Origin::same_origin(const Origin&) const { return false; }
}  // namespace kelvara::url
