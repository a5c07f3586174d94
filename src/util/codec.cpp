#include "util/codec.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kelvara {

namespace {

std::string encode(std::span<const std::uint8_t> bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text) {
  if (text.empty()) return std::vector<std::uint8_t>{};  // libsodium wants non-null buffers
  if (text.size() % 4 != 0) return std::unexpected("invalid base64 length");
  // libsodium (1.0.18) reads every byte from 0x80 up as "/": such bytes are refused here, by a
  // check whose time does not depend on where they are.
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  if ((high & 0x80) != 0) return std::unexpected("invalid base64");
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // libsodium checks the alphabet, the padding and that unused bits are zero; with no
  // ignore set any other character, white space included, stops decoding early.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected("invalid base64");
  out.resize(len);
  return out;
}

namespace {

constexpr std::uint8_t kNotBase64 = 0xFF;

// Each character's six bits in the alphabet of RFC 4648 section 4, or kNotBase64.
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotBase64);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return values;
}();

std::uint8_t base64_value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict_vartime(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("invalid base64 length");
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Every quantum but the last is four characters of the alphabet (section 4); a character outside
  // it leaves kNotBase64's high bits in `seen`, checked once at the end.
  const std::size_t whole = text.size() / 4 - 1;
  std::vector<std::uint8_t> out(whole * 3 + 3);
  std::uint8_t seen = 0;
  for (std::size_t q = 0; q < whole; ++q) {
    const char* in = text.data() + 4 * q;
    const std::uint8_t a = base64_value(in[0]), b = base64_value(in[1]), c = base64_value(in[2]),
                       d = base64_value(in[3]);
    seen |= a | b | c | d;
    std::uint8_t* to = out.data() + 3 * q;
    to[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
    to[1] = static_cast<std::uint8_t>(b << 4 | c >> 2);
    to[2] = static_cast<std::uint8_t>(c << 6 | d);
  }
  // The last quantum may end in "==" (one byte) or "=" (two); the bits its last character has
  // beyond them must be zero (section 3.5 lets a decoder refuse others, and this one does).
  const std::string_view last = text.substr(4 * whole);
  const std::size_t kept = last[3] != '=' ? 3 : last[2] != '=' ? 2 : 1;
  std::uint8_t bits[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i <= kept; ++i) {
    bits[i] = base64_value(last[i]);
    seen |= bits[i];
  }
  const std::uint8_t unused = kept == 1 ? bits[1] & 0x0F : kept == 2 ? bits[2] & 0x03 : 0;
  if ((seen & 0xC0) != 0 || unused != 0) return std::unexpected("invalid base64");
  std::uint8_t* to = out.data() + 3 * whole;
  to[0] = static_cast<std::uint8_t>(bits[0] << 2 | bits[1] >> 4);
  to[1] = static_cast<std::uint8_t>(bits[1] << 4 | bits[2] >> 2);
  to[2] = static_cast<std::uint8_t>(bits[2] << 6 | bits[3]);
  out.resize(3 * whole + kept);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 digest;
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}

Sha256 sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, std::string> os_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kelvara
