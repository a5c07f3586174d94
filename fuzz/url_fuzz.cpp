// Fuzz target for the WHATWG URL parser: any bytes as an input, and split at the first newline into an input
// and a base. Invariants: no crash, and a parsed URL's href parses again to the same href.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/url.hpp"

namespace {

using kelvara::url::Url;

[[noreturn]] void fail(const char* what, std::string_view first, std::string_view second) {
  std::fprintf(stderr, "%s\n  %.*s\n  %.*s\n", what, static_cast<int>(first.size()), first.data(),
               static_cast<int>(second.size()), second.data());
  std::abort();
}

// The serialiser's output parses back to the same URL (the standard keeps parsing and serialising idempotent).
void check_reparse(const Url& url) {
  const auto href = url.href();
  const auto again = Url::parse(href);
  if (!again) fail("href does not parse again", href, again.error());
  if (again->href() != href) fail("href changes when parsed again", href, again->href());
  // Every component is a piece of the href.
  for (const auto& part : {url.protocol(), url.username(), url.password(), url.host(), url.pathname(), url.search(),
                           url.hash()})
    if (href.find(part) == std::string::npos) fail("component missing from the href", href, part);
  (void)url.origin().serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto url = Url::parse(bytes)) check_reparse(*url);

  // The part before the first newline against the part after it as a base.
  if (const auto newline = bytes.find('\n'); newline != std::string_view::npos) {
    const auto input = bytes.substr(0, newline);
    if (const auto base = Url::parse(bytes.substr(newline + 1))) {
      if (const auto url = Url::parse(input, &*base)) check_reparse(*url);
    }
  }

  // application/x-www-form-urlencoded: parsing what the serialiser wrote gives the same list.
  const auto pairs = kelvara::url::form_urlencoded_parse(bytes);
  const auto text = kelvara::url::form_urlencoded_serialize(pairs);
  if (kelvara::url::form_urlencoded_parse(text) != pairs) fail("form-urlencoded round trip differs", bytes, text);
  return 0;
}
