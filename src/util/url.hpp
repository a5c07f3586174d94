#pragma once

// A URL parser that follows the WHATWG URL Standard (https://url.spec.whatwg.org/).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvara::url {

class UrlParser;  // the basic URL parser's state machine (url.cpp)

// https://url.spec.whatwg.org/#concept-url-origin
struct Origin {
  bool opaque = true;
  std::string scheme;                // without ":"
  std::string host;                  // serialised host
  std::optional<std::uint16_t> port;  // null when the scheme's default port applies

  // https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin
  // "null" for an opaque origin.
  [[nodiscard]] std::string serialize() const;
  // Same origin: both tuple origins with equal scheme, host and port (opaque origins never compare equal here).
  [[nodiscard]] bool same_origin(const Origin& other) const;
};

class Url {
 public:
  // https://url.spec.whatwg.org/#concept-basic-url-parser
  // The error is a short English phrase; a relative input without a base gives
  // exactly "relative URL without a base".
  [[nodiscard]] static std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

  [[nodiscard]] std::string href() const;      // https://url.spec.whatwg.org/#concept-url-serializer
  [[nodiscard]] const std::string& scheme() const { return scheme_; }  // without ":"
  [[nodiscard]] std::string protocol() const;  // scheme + ":"
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& password() const { return password_; }
  [[nodiscard]] bool has_host() const { return host_.has_value(); }
  [[nodiscard]] std::string host() const;      // hostname and ":port" when a port is set
  [[nodiscard]] std::string hostname() const;  // serialised host ("" when null)
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }  // null for the default port
  [[nodiscard]] std::string port_text() const;  // "" or the decimal port
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] std::string search() const;  // "" or "?" + query
  [[nodiscard]] std::string hash() const;    // "" or "#" + fragment
  [[nodiscard]] Origin origin() const;       // https://url.spec.whatwg.org/#concept-url-origin
  [[nodiscard]] bool is_special() const;
  [[nodiscard]] bool has_opaque_path() const { return opaque_path_; }  // https://url.spec.whatwg.org/#url-opaque-path

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised host
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one segment when the path is opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// https://url.spec.whatwg.org/#special-scheme
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// Percent-encode sets (https://url.spec.whatwg.org/#percent-encoded-bytes).
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, FormUrlencoded };
// UTF-8 percent-encodes every byte of `utf8` that is in `set` (every non-ASCII byte is in every set).
// A space stays "%20" here, also with FormUrlencoded; form_urlencoded_serialize writes it as "+".
[[nodiscard]] std::string percent_encode(std::string_view utf8, EncodeSet set);
// https://url.spec.whatwg.org/#percent-decode: bytes in, bytes out (the result need not be UTF-8).
[[nodiscard]] std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded (https://url.spec.whatwg.org/#concept-urlencoded)
[[nodiscard]] std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input);
[[nodiscard]] std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kelvara::url
