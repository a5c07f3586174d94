/*
 * UTF-8 helpers built on one decoder, decode_at, which yields a code point with its byte length
 * or, on failure, how many bytes to skip. trim_white_space, valid_utf8 and utf8_lossy walk text
 * with it; lower_case checks validity before handing the bytes to ICU's root-locale lowercasing,
 * and fill_placeholders substitutes names in the order given.
 */
#include "util/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <climits>
#include <cstring>
#include <cstdint>
#include <optional>

namespace kelvara {

namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes one well-formed UTF-8 sequence at `pos` (Unicode Standard, table 3-7), or gives the
// length of the maximal invalid subpart (at least one byte) as a failure.
std::optional<Decoded> decode_at(std::string_view s, std::size_t pos, std::size_t& invalid_length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  invalid_length = 1;
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t need = 0;
  // lo and hi bound only the second byte: after E0 it must be at least A0 and after F0 at least
  // 90, refusing overlong forms; after ED at most 9F, refusing surrogates; after F4 at most 8F,
  // staying within U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return std::nullopt;
    const std::uint8_t b = byte(pos + i);
    if (b < lo || b > hi) return std::nullopt;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3Fu);
    // Grows with each accepted byte, so on failure it spans the maximal invalid subpart: E2 82
    // followed by 'A' fails with length 2, and utf8_lossy replaces both bytes at once.
    invalid_length = i + 1;
  }
  return Decoded{cp, need + 1};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  // From the front: skip whole white-space characters.
  while (begin < end) {
    std::size_t bad = 0;
    const auto d = decode_at(text, begin, bad);
    if (!d || !is_white_space(d->code_point)) break;
    begin += d->length;
  }
  // From the back: find the start of the last character and test it.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t bad = 0;
    const auto d = decode_at(text, start, bad);
    // A sequence that does not end exactly at `end` means the tail is not one whole character, so
    // trimming stops.
    if (!d || start + d->length != end || !is_white_space(d->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t bad = 0;
    const auto d = decode_at(bytes, pos, bad);
    if (!d) return false;
    pos += d->length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t bad = 0;
    if (const auto d = decode_at(bytes, pos, bad)) {
      out.append(bytes.substr(pos, d->length));
      pos += d->length;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += bad;
    }
  }
  return out;
}

std::expected<std::string, std::string> fill_placeholders(std::string_view text,
                                                         std::initializer_list<Placeholder> values) {
  std::string out(text);
  for (const auto& [name, value] : values) {
    std::size_t at = out.find(name);
    if (name.empty() || at == std::string::npos) return std::unexpected("placeholder " + std::string(name) + " missing");
    // The search resumes after the inserted value, so a value containing its own name is not
    // expanded again; "{a}-{a}" with {a} as "x" gives "x-x".
    for (; at != std::string::npos; at = out.find(name, at + value.size())) out.replace(at, name.size(), value);
  }
  return out;
}

std::string errno_text(int err) { return std::strerror(err); }

std::expected<std::string, std::string> lower_case(std::string_view text) {
  if (!valid_utf8(text)) return std::unexpected("name is not valid UTF-8");
  // ICU takes lengths as int32_t.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected("name is too long");
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale; a null locale would mean the process's default.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) return std::unexpected(u_errorName(status));
  return out;
}

}  // namespace kelvara
