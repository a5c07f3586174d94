#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

// Base64 of RFC 4648 section 4, strict: "=" padding to a multiple of four, no padding
// inside, zero unused bits in the last character, and nothing but the alphabet (no white space).
// Decoded in constant time (libsodium): for keys and signatures.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text);

// The same acceptance, bytes and error texts as base64_decode_strict, many times faster, but by table
// lookups whose time depends on the text: only for what is no secret, such as receipt pictures.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict_vartime(std::string_view text);

// Standard alphabet with padding (RFC 4648 section 4).
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// URL-safe alphabet without padding (RFC 4648 section 5), as PKCE uses it.
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);

using Sha256 = std::array<std::uint8_t, 32>;
[[nodiscard]] Sha256 sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] Sha256 sha256(std::string_view text);

// Fills `out` from the operating system's random source; the error is the system's text.
[[nodiscard]] std::expected<void, std::string> os_random(std::span<std::uint8_t> out);

}  // namespace kelvara
