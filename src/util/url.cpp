// The WHATWG URL Standard (https://url.spec.whatwg.org/), laid out as the standard reads.
//
// NOTE: only the parts a program needs are here: the basic URL parser without a URL or state override
// (there are no setters), UTF-8 as the only encoding, and no record of non-fatal validation errors
// (they are kept as comments where the standard names them, so the steps still line up).

#include "util/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace kelvara::url {

namespace {

// The standard's "EOF code point": one past the last Unicode code point, so it never matches one.
constexpr char32_t kEof = 0x110000;
constexpr char32_t kReplacement = 0xFFFD;

// ---- Infra (https://infra.spec.whatwg.org/#code-points) ----

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper_alpha(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower_alpha(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_alpha(char32_t c) { return is_ascii_upper_alpha(c) || is_ascii_lower_alpha(c); }
bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_ascii_hex_digit(char32_t c) { return is_ascii_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }
bool is_ascii_tab_or_newline(char32_t c) { return c == '\t' || c == '\n' || c == '\r'; }
char32_t ascii_lowercase(char32_t c) { return is_ascii_upper_alpha(c) ? c + ('a' - 'A') : c; }

unsigned hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>(ascii_lowercase(c) - 'a' + 10);
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(ascii_lowercase(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> strictly_split(std::string_view s, char delimiter) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(delimiter, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// https://encoding.spec.whatwg.org/#utf-8-decoder: every ill-formed sequence becomes U+FFFD, so the
// result is a scalar value string, as a browser hands the parser (no BOM is removed).
std::u32string utf8_decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  char32_t code_point = 0;
  int bytes_seen = 0, bytes_needed = 0;
  unsigned lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned byte = static_cast<unsigned char>(bytes[i]);
    if (bytes_needed == 0) {
      if (byte <= 0x7F) {
        out += static_cast<char32_t>(byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        bytes_needed = 1;
        code_point = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        bytes_needed = 2;
        code_point = byte & 0xF;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        bytes_needed = 3;
        code_point = byte & 0x7;
      } else {
        out += kReplacement;
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      code_point = 0;
      bytes_needed = bytes_seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += kReplacement;
      --i;  // the byte starts afresh
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (byte & 0x3F);
    if (++bytes_seen == bytes_needed) {
      out += code_point;
      code_point = 0;
      bytes_needed = bytes_seen = 0;
    }
  }
  if (bytes_needed != 0) out += kReplacement;
  return out;
}

std::string utf8_encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

// https://encoding.spec.whatwg.org/#utf-8-decode-without-bom
std::string utf8_decode_without_bom(std::string_view bytes) { return utf8_encode(utf8_decode(bytes)); }

// ---- Percent-encoded bytes (https://url.spec.whatwg.org/#percent-encoded-bytes) ----

bool in_encode_set(unsigned char byte, EncodeSet set) {
  // https://url.spec.whatwg.org/#c0-control-percent-encode-set: C0 controls and all above U+007E.
  if (byte < 0x20 || byte > 0x7E) return true;
  const auto in = [byte](std::string_view chars) { return chars.find(static_cast<char>(byte)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:  // https://url.spec.whatwg.org/#fragment-percent-encode-set
      return in(" \"<>`");
    case EncodeSet::Query:  // https://url.spec.whatwg.org/#query-percent-encode-set
      return in(" \"#<>");
    case EncodeSet::SpecialQuery:  // https://url.spec.whatwg.org/#special-query-percent-encode-set
      return in(" \"#<>'");
    case EncodeSet::Path:  // https://url.spec.whatwg.org/#path-percent-encode-set
      return in(" \"#<>?`{}");
    case EncodeSet::Userinfo:  // https://url.spec.whatwg.org/#userinfo-percent-encode-set
      return in(" \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::Component:  // https://url.spec.whatwg.org/#component-percent-encode-set
      return in(" \"#<>?`{}/:;=@[\\]^|$%&+,");
    case EncodeSet::FormUrlencoded:  // https://url.spec.whatwg.org/#application-x-www-form-urlencoded-percent-encode-set
      return in(" \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
  }
  return true;
}

// https://url.spec.whatwg.org/#string-percent-encode-after-encoding (UTF-8 only)
std::string percent_encode_after_encoding(std::string_view utf8, EncodeSet set, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size());
  for (char ch : utf8) {
    const auto byte = static_cast<unsigned char>(ch);
    if (space_as_plus && byte == ' ') {
      out += '+';
    } else if (in_encode_set(byte, set)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// https://url.spec.whatwg.org/#utf-8-percent-encode, for one code point.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
  std::string utf8;
  append_utf8(utf8, c);
  out += percent_encode_after_encoding(utf8, set, false);
}

// ---- Schemes (https://url.spec.whatwg.org/#special-scheme) ----

bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// https://url.spec.whatwg.org/#normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::u32string_view s) {
  // 1. Its length is greater than or equal to 2.
  // 2. Its first two code points are a Windows drive letter.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  // 3. Its length is 2.
  // 4. Its third code point is U+002F (/), U+005C (\), U+003F (?), or U+0023 (#).
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot_path_segment(std::string_view s) { return s == "." || (s.size() == 3 && ascii_lowercase(s) == "%2e"); }

// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot_path_segment(std::string_view s) {
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  const auto lower = ascii_lowercase(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// ---- Hosts (https://url.spec.whatwg.org/#hosts-(domains-and-ip-addresses)) ----

// https://url.spec.whatwg.org/#forbidden-host-code-point
bool is_forbidden_host_code_point(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// https://url.spec.whatwg.org/#forbidden-domain-code-point
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// https://url.spec.whatwg.org/#concept-ipv4-serializer
std::string serialize_ipv4(std::uint32_t address) {
  // 1. Let output be the empty string.
  std::string output;
  // 2. Let n be the value of address.
  auto n = address;
  // 3. For each i in the range 1 to 4, inclusive:
  for (int i = 1; i <= 4; ++i) {
    // 1. Prepend n % 256, serialized, to output.
    output.insert(0, std::to_string(n % 256));
    // 2. If i is not 4, then prepend U+002E (.) to output.
    if (i != 4) output.insert(0, ".");
    // 3. Set n to floor(n / 256).
    n /= 256;
  }
  // 4. Return output.
  return output;
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer
std::string serialize_ipv6(const Ipv6Address& address) {
  // 1. Let output be the empty string.
  std::string output;
  // 2. Let compress be an index to the first IPv6 piece in the first longest sequences of address's IPv6
  //    pieces that are 0.
  // 3. If there is no sequence of address's IPv6 pieces that are 0 that is longer than 1, then set compress
  //    to null.
  std::optional<std::size_t> compress;
  std::size_t longest = 1;
  for (std::size_t i = 0; i < address.size();) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < address.size() && address[end] == 0) ++end;
    if (end - i > longest) {
      longest = end - i;
      compress = i;
    }
    i = end;
  }
  // 4. Let ignore0 be false.
  bool ignore0 = false;
  // 5. For each pieceIndex in the range 0 to 7, inclusive:
  for (std::size_t piece_index = 0; piece_index < 8; ++piece_index) {
    // 1. If ignore0 is true and address[pieceIndex] is 0, then continue.
    if (ignore0 && address[piece_index] == 0) continue;
    // 2. Otherwise, if ignore0 is true, set ignore0 to false.
    ignore0 = false;
    // 3. If compress is pieceIndex, then: append "::" if pieceIndex is 0 and ":" otherwise, set ignore0 to
    //    true and continue.
    if (compress == piece_index) {
      output += piece_index == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // 4. Append address[pieceIndex], represented as the shortest possible lowercase hexadecimal number.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string piece;
    for (unsigned value = address[piece_index]; piece.empty() || value != 0; value >>= 4) piece.insert(0, 1, kHex[value & 0xF]);
    output += piece;
    // 5. If pieceIndex is not 7, then append U+003A (:) to output.
    if (piece_index != 7) output += ':';
  }
  // 6. Return output.
  return output;
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
  const std::u32string input = utf8_decode(text);
  const auto c_at = [&](std::size_t p) { return p < input.size() ? input[p] : kEof; };
  // 1. Let address be a new IPv6 address whose IPv6 pieces are all 0.
  Ipv6Address address{};
  // 2. Let pieceIndex be 0.
  std::size_t piece_index = 0;
  // 3. Let compress be null.
  std::optional<std::size_t> compress;
  // 4. Let pointer be a pointer for input.
  std::size_t pointer = 0;
  // 5. If c is U+003A (:), then:
  if (c_at(pointer) == ':') {
    // 1. If remaining does not start with U+003A (:), IPv6-invalid-compression validation error, return failure.
    if (c_at(pointer + 1) != ':') return std::nullopt;
    // 2. Increase pointer by 2.
    pointer += 2;
    // 3. Increase pieceIndex by 1 and then set compress to pieceIndex.
    compress = ++piece_index;
  }
  // 6. While c is not the EOF code point:
  while (c_at(pointer) != kEof) {
    // 1. If pieceIndex is 8, IPv6-too-many-pieces validation error, return failure.
    if (piece_index == 8) return std::nullopt;
    // 2. If c is U+003A (:), then:
    if (c_at(pointer) == ':') {
      // 1. If compress is non-null, IPv6-multiple-compression validation error, return failure.
      if (compress) return std::nullopt;
      // 2. Increase pointer and pieceIndex by 1, set compress to pieceIndex, and then continue.
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    // 3. Let value and length be 0.
    unsigned value = 0, length = 0;
    // 4. While length is less than 4 and c is an ASCII hex digit, set value to value × 0x10 + c interpreted as
    //    hexadecimal number, and increase pointer and length by 1.
    while (length < 4 && is_ascii_hex_digit(c_at(pointer))) {
      value = value * 0x10 + hex_value(c_at(pointer));
      ++pointer;
      ++length;
    }
    // 5. If c is U+002E (.), then:
    if (c_at(pointer) == '.') {
      // 1. If length is 0, IPv4-in-IPv6-invalid-code-point validation error, return failure.
      if (length == 0) return std::nullopt;
      // 2. Decrease pointer by length.
      pointer -= length;
      // 3. If pieceIndex is greater than 6, IPv4-in-IPv6-too-many-pieces validation error, return failure.
      if (piece_index > 6) return std::nullopt;
      // 4. Let numbersSeen be 0.
      int numbers_seen = 0;
      // 5. While c is not the EOF code point:
      while (c_at(pointer) != kEof) {
        // 1. Let ipv4Piece be null.
        std::optional<unsigned> ipv4_piece;
        // 2. If numbersSeen is greater than 0, then: if c is a U+002E (.) and numbersSeen is less than 4,
        //    then increase pointer by 1; otherwise, validation error, return failure.
        if (numbers_seen > 0) {
          if (c_at(pointer) == '.' && numbers_seen < 4)
            ++pointer;
          else
            return std::nullopt;
        }
        // 3. If c is not an ASCII digit, IPv4-in-IPv6-invalid-code-point validation error, return failure.
        if (!is_ascii_digit(c_at(pointer))) return std::nullopt;
        // 4. While c is an ASCII digit:
        while (is_ascii_digit(c_at(pointer))) {
          // 1. Let number be c interpreted as decimal number.
          const unsigned number = c_at(pointer) - '0';
          // 2. If ipv4Piece is null, then set ipv4Piece to number. Otherwise, if ipv4Piece is 0, validation
          //    error, return failure. Otherwise, set ipv4Piece to ipv4Piece × 10 + number.
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          // 3. If ipv4Piece is greater than 255, IPv4-in-IPv6-out-of-range-part validation error, return failure.
          if (*ipv4_piece > 255) return std::nullopt;
          // 4. Increase pointer by 1.
          ++pointer;
        }
        // 5. Set address[pieceIndex] to address[pieceIndex] × 0x100 + ipv4Piece.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        // 6. Increase numbersSeen by 1.
        ++numbers_seen;
        // 7. If numbersSeen is 2 or 4, then increase pieceIndex by 1.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // 6. If numbersSeen is not 4, IPv4-in-IPv6-too-few-parts validation error, return failure.
      if (numbers_seen != 4) return std::nullopt;
      // 7. Break.
      break;
    }
    // 6. Otherwise, if c is U+003A (:):
    if (c_at(pointer) == ':') {
      // 1. Increase pointer by 1.
      ++pointer;
      // 2. If c is the EOF code point, IPv6-invalid-code-point validation error, return failure.
      if (c_at(pointer) == kEof) return std::nullopt;
    } else if (c_at(pointer) != kEof) {
      // 7. Otherwise, if c is not the EOF code point, IPv6-invalid-code-point validation error, return failure.
      return std::nullopt;
    }
    // 8. Set address[pieceIndex] to value.
    address[piece_index] = static_cast<std::uint16_t>(value);
    // 9. Increase pieceIndex by 1.
    ++piece_index;
  }
  // 7. If compress is non-null, then:
  if (compress) {
    // 1. Let swaps be pieceIndex − compress.
    std::size_t swaps = piece_index - *compress;
    // 2. Set pieceIndex to 7.
    piece_index = 7;
    // 3. While pieceIndex is not 0 and swaps is greater than 0, swap address[pieceIndex] with
    //    address[compress + swaps − 1], and then decrease both pieceIndex and swaps by 1.
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // 8. Otherwise, if compress is null and pieceIndex is not 8, IPv6-too-few-pieces validation error,
    //    return failure.
    return std::nullopt;
  }
  // 9. Return address.
  return address;
}

// Every part of an IPv4 address fits in 32 bits; larger numbers only need to stay "too large".
constexpr std::uint64_t kIpv4NumberCap = 0x1'0000'0000;

// https://url.spec.whatwg.org/#ipv4-number-parser: (number, validationError) or failure.
std::optional<std::pair<std::uint64_t, bool>> parse_ipv4_number(std::string_view input) {
  // 1. If input is the empty string, then return failure.
  if (input.empty()) return std::nullopt;
  // 2. Let validationError be false.
  bool validation_error = false;
  // 3. Let R be 10.
  unsigned radix = 10;
  // 4. If input contains at least two code points and the first two code points are either "0X" or "0x",
  //    then set validationError to true, remove the first two code points from input and set R to 16.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    validation_error = true;
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // 5. Otherwise, if input contains at least two code points and the first code point is U+0030 (0), then
    //    set validationError to true, remove the first code point from input and set R to 8.
    validation_error = true;
    input.remove_prefix(1);
    radix = 8;
  }
  // 6. If input is the empty string, then return (0, true).
  if (input.empty()) return std::pair{std::uint64_t{0}, true};
  // 7. If input contains a code point that is not a radix-R digit, then return failure.
  // 8. Let output be the mathematical integer value that is represented by input in radix-R notation.
  std::uint64_t output = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    const bool digit = radix == 16 ? is_ascii_hex_digit(c) : (is_ascii_digit(c) && hex_value(c) < radix);
    if (!digit) return std::nullopt;
    output = std::min(output * radix + hex_value(c), kIpv4NumberCap);
  }
  // 9. Return (output, validationError).
  return std::pair{output, validation_error};
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  // 1. Let parts be the result of strictly splitting input on U+002E (.).
  auto parts = strictly_split(input, '.');
  // 2. If the last item in parts is the empty string, then: IPv4-empty-part validation error; if parts's
  //    size is greater than 1, then remove the last item from parts.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // 3. If parts's size is greater than 4, IPv4-too-many-parts validation error, return failure.
  if (parts.size() > 4) return std::nullopt;
  // 4. Let numbers be an empty list.
  std::vector<std::uint64_t> numbers;
  // 5. For each part of parts: let result be the result of parsing part; if result is failure,
  //    IPv4-non-numeric-part validation error, return failure; append result[0] to numbers.
  for (auto part : parts) {
    const auto result = parse_ipv4_number(part);
    if (!result) return std::nullopt;
    numbers.push_back(result->first);
  }
  // 6. If any item in numbers is greater than 255, IPv4-out-of-range-part validation error.
  // 7. If any but the last item in numbers is greater than 255, then return failure.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // 8. If the last item in numbers is greater than or equal to 256^(5 − numbers's size), then return failure.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  // 9. Let ipv4 be the last item in numbers.
  std::uint64_t ipv4 = numbers.back();
  // 10. Remove the last item from numbers.
  numbers.pop_back();
  // 11. Let counter be 0.
  // 12. For each n of numbers: increment ipv4 by n × 256^(3 − counter); increment counter by 1.
  for (std::size_t counter = 0; counter < numbers.size(); ++counter) ipv4 += numbers[counter] << (8 * (3 - counter));
  // 13. Return ipv4.
  return static_cast<std::uint32_t>(ipv4);
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
  // 1. Let parts be the result of strictly splitting input on U+002E (.).
  auto parts = strictly_split(input, '.');
  // 2. If the last item in parts is the empty string, then: if parts's size is 1, return false; remove the
  //    last item from parts.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  // 3. Let last be the last item in parts.
  const auto last = parts.back();
  // 4. If last is non-empty and contains only ASCII digits, then return true.
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); }))
    return true;
  // 5. If parsing last as an IPv4 number does not return failure, then return true.
  // 6. Return false.
  return parse_ipv4_number(last).has_value();
}

// ICU takes lengths as int32_t; a host name is nowhere near this long in practice.
constexpr std::size_t kMaxDomainBytes = 1 << 20;

// UIDNA errors for the checks that domain to ASCII turns off (CheckHyphens and VerifyDnsLength false):
// ICU always reports them, so they are ignored here.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One UTS #46 processor for the whole program: ICU's instance may be used from several threads at once.
// Null when ICU cannot create it (its data missing); every non-empty domain then fails.
const UIDNA* uts46() {
  static const UIDNA* const processor = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* created = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                         UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                     &status);
    return U_SUCCESS(status) ? created : nullptr;
  }();
  return processor;
}

// UTS #46 ToASCII of a whole domain name (valid UTF-8), or failure.
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  const UIDNA* processor = uts46();
  if (!processor || domain.size() > kMaxDomainBytes) return std::nullopt;
  const auto length = static_cast<std::int32_t>(domain.size());
  // Mapping may lengthen a name (an A-label is longer than its U-label); ICU says how long on overflow.
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t written = uidna_nameToASCII_UTF8(processor, domain.data(), length, out.data(),
                                                        static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::nullopt;
}

// ASCII, and no label strictly split on "." starts with "xn--" in any case.
bool ascii_without_punycode(std::string_view domain) {
  if (std::ranges::any_of(domain, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return false;
  for (std::size_t start = 0; start <= domain.size();) {
    const auto dot = std::min(domain.find('.', start), domain.size());
    const auto label = domain.substr(start, dot - start);
    if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label.substr(2, 2) == "--")
      return false;
    start = dot + 1;
  }
  return true;
}

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // 1. Let result be the result of running UTS #46's ToASCII with domain_name set to domain, CheckHyphens
  //    false, CheckBidi true, CheckJoiners true, UseSTD3ASCIIRules false, Transitional_Processing false,
  //    VerifyDnsLength false and IgnoreInvalidPunycode false.
  //    For an ASCII domain none of whose labels starts with "xn--" (ASCII case-insensitive), this is ASCII
  //    lowercasing: every address the program itself meets takes this path, without ICU.
  auto result = ascii_without_punycode(domain) ? std::optional<std::string>(ascii_lowercase(domain))
                                               : uts46_to_ascii(domain);
  // 2. If result is a failure value, domain-to-ASCII validation error, return failure.
  if (!result) return std::nullopt;
  // 3. If result is the empty string, domain-to-ASCII validation error, return failure.
  if (result->empty()) return std::nullopt;
  // 4. If result contains a forbidden domain code point, domain-invalid-code-point validation error, return
  //    failure.
  if (std::ranges::any_of(*result, [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  // 5. Assert: result is not the empty string and does not contain a forbidden domain code point.
  // 6. Return result.
  return result;
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
std::optional<std::string> parse_opaque_host(std::string_view input) {
  // 1. If input contains a forbidden host code point, host-invalid-code-point validation error, return failure.
  if (std::ranges::any_of(input, [](char c) { return is_forbidden_host_code_point(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  // 2. If input contains a code point that is not a URL code point and not U+0025 (%), invalid-URL-unit
  //    validation error.
  // 3. If input contains a U+0025 (%) and the two code points following it are not ASCII hex digits,
  //    invalid-URL-unit validation error.
  // 4. Return the result of running UTF-8 percent-encode on input using the C0 control percent-encode set.
  return percent_encode_after_encoding(input, EncodeSet::C0Control, false);
}

// https://url.spec.whatwg.org/#concept-host-parser, returning the serialised host
// (https://url.spec.whatwg.org/#concept-host-serializer).
std::expected<std::string, std::string> parse_host(std::string_view input, bool is_opaque) {
  // 1. If input starts with U+005B ([), then:
  if (input.starts_with('[')) {
    // 1. If input does not end with U+005D (]), IPv6-unclosed validation error, return failure.
    if (input.size() < 2 || !input.ends_with(']')) return std::unexpected("invalid IPv6 address");
    // 2. Return the result of IPv6 parsing input with its leading U+005B ([) and trailing U+005D (]) removed.
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected("invalid IPv6 address");
    return "[" + serialize_ipv6(*address) + "]";
  }
  // 2. If isOpaque is true, then return the result of opaque-host parsing input.
  if (is_opaque) {
    auto host = parse_opaque_host(input);
    if (!host) return std::unexpected("invalid host");
    return *host;
  }
  // 3. Assert: input is not the empty string.
  // 4. Let domain be the result of running UTF-8 decode without BOM on the percent-decoding of input.
  const auto domain = utf8_decode_without_bom(percent_decode(input));
  // 5. Let asciiDomain be the result of running domain to ASCII with domain and false.
  const auto ascii_domain = domain_to_ascii(domain);
  // 6. If asciiDomain is failure, then return failure.
  if (!ascii_domain) return std::unexpected("invalid host");
  // 7. If asciiDomain ends in a number, then return the result of IPv4 parsing asciiDomain.
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::unexpected("invalid IPv4 address");
    return serialize_ipv4(*address);
  }
  // 8. Return asciiDomain.
  return *ascii_domain;
}

}  // namespace

// https://url.spec.whatwg.org/#concept-basic-url-parser, without a given URL or state override.
class UrlParser {
 public:
  UrlParser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::expected<Url, std::string> run() {
    // 9. Keep running the following state machine by switching on state. If after a run pointer points to the
    //    EOF code point, go to the next step. Otherwise, increase pointer by 1 and continue with the state
    //    machine.
    for (;;) {
      const char32_t c = pointer_ >= 0 && pointer_ < size() ? input_[static_cast<std::size_t>(pointer_)] : kEof;
      if (auto step = run_state(c); !step) return std::unexpected(std::move(step.error()));
      if (pointer_ >= size()) break;
      ++pointer_;
    }
    // 10. Return url.
    return std::move(url_);
  }

 private:
  // https://url.spec.whatwg.org/#scheme-start-state and the states after it. The hostname state only serves
  // a state override, which this parser does not take.
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };
  using Step = std::expected<void, std::string>;

  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }
  // https://url.spec.whatwg.org/#remaining
  std::u32string_view remaining() const {
    const auto start = std::min(pointer_ + 1, size());
    return std::u32string_view(input_).substr(static_cast<std::size_t>(start));
  }
  bool remaining_starts_with(std::u32string_view prefix) const { return remaining().starts_with(prefix); }
  bool url_is_special() const { return is_special_scheme(url_.scheme_); }
  bool base_has_opaque_path() const { return base_ != nullptr && base_->opaque_path_; }
  void append_to_buffer(char32_t c) { append_utf8(buffer_, c); }

  // https://url.spec.whatwg.org/#shorten-a-urls-path
  void shorten_path() {
    // 1. Assert: url does not have an opaque path.
    // 2. Let path be url's path.
    auto& path = url_.path_;
    // 3. If url's scheme is "file", path's size is 1, and path[0] is a normalized Windows drive letter, then
    //    return.
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    // 4. Remove path's last item, if any.
    if (!path.empty()) path.pop_back();
  }

  Step run_state(char32_t c) {
    switch (state_) {
      case State::SchemeStart: return scheme_start_state(c);
      case State::Scheme: return scheme_state(c);
      case State::NoScheme: return no_scheme_state(c);
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority_state(c);
      case State::PathOrAuthority: return path_or_authority_state(c);
      case State::Relative: return relative_state(c);
      case State::RelativeSlash: return relative_slash_state(c);
      case State::SpecialAuthoritySlashes: return special_authority_slashes_state(c);
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes_state(c);
      case State::Authority: return authority_state(c);
      case State::Host: return host_state(c);
      case State::Port: return port_state(c);
      case State::File: return file_state(c);
      case State::FileSlash: return file_slash_state(c);
      case State::FileHost: return file_host_state(c);
      case State::PathStart: return path_start_state(c);
      case State::Path: return path_state(c);
      case State::OpaquePath: return opaque_path_state(c);
      case State::Query: return query_state(c);
      case State::Fragment: return fragment_state(c);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#scheme-start-state
  Step scheme_start_state(char32_t c) {
    // 1. If c is an ASCII alpha, append c, lowercased, to buffer, and set state to scheme state.
    if (is_ascii_alpha(c)) {
      append_to_buffer(ascii_lowercase(c));
      state_ = State::Scheme;
    } else {
      // 2. Otherwise, if state override is not given, set state to no scheme state and decrease pointer by 1.
      state_ = State::NoScheme;
      --pointer_;
    }
    return {};
  }

  // https://url.spec.whatwg.org/#scheme-state
  Step scheme_state(char32_t c) {
    // 1. If c is an ASCII alphanumeric, U+002B (+), U+002D (-), or U+002E (.), append c, lowercased, to buffer.
    if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
      append_to_buffer(ascii_lowercase(c));
      return {};
    }
    // 2. Otherwise, if c is U+003A (:), then:
    if (c == ':') {
      // 2. Set url's scheme to buffer.
      url_.scheme_ = buffer_;
      // 4. Set buffer to the empty string.
      buffer_.clear();
      if (url_.scheme_ == "file") {
        // 5. If url's scheme is "file": if remaining does not start with "//",
        //    special-scheme-missing-following-solidus validation error; set state to file state.
        state_ = State::File;
      } else if (url_is_special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
        // 6. Otherwise, if url is special, base is non-null, and base's scheme is url's scheme: assert base is
        //    special (and hence does not have an opaque path); set state to special relative or authority state.
        state_ = State::SpecialRelativeOrAuthority;
      } else if (url_is_special()) {
        // 7. Otherwise, if url is special, set state to special authority slashes state.
        state_ = State::SpecialAuthoritySlashes;
      } else if (remaining_starts_with(U"/")) {
        // 8. Otherwise, if remaining starts with an U+002F (/), set state to path or authority state and
        //    increase pointer by 1.
        state_ = State::PathOrAuthority;
        ++pointer_;
      } else {
        // 9. Otherwise, set url's path to the empty string and set state to opaque path state.
        url_.opaque_path_ = true;
        url_.path_ = {std::string()};
        state_ = State::OpaquePath;
      }
      return {};
    }
    // 3. Otherwise, if state override is not given, set buffer to the empty string, state to no scheme state,
    //    and start over (from the first code point in input).
    buffer_.clear();
    state_ = State::NoScheme;
    pointer_ = -1;
    return {};
  }

  // https://url.spec.whatwg.org/#no-scheme-state
  Step no_scheme_state(char32_t c) {
    // 1. If base is null, or base has an opaque path and c is not U+0023 (#), missing-scheme-non-relative-URL
    //    validation error, return failure.
    if (base_ == nullptr) return std::unexpected("relative URL without a base");
    if (base_has_opaque_path() && c != '#') return std::unexpected("relative URL against a base with an opaque path");
    if (base_has_opaque_path()) {
      // 2. Otherwise, if base has an opaque path and c is U+0023 (#), set url's scheme to base's scheme, url's
      //    path to base's path, url's query to base's query, url's fragment to the empty string, and set state
      //    to fragment state.
      url_.scheme_ = base_->scheme_;
      url_.opaque_path_ = true;
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (base_->scheme_ != "file") {
      // 3. Otherwise, if base's scheme is not "file", set state to relative state and decrease pointer by 1.
      state_ = State::Relative;
      --pointer_;
    } else {
      // 4. Otherwise, set state to file state and decrease pointer by 1.
      state_ = State::File;
      --pointer_;
    }
    return {};
  }

  // https://url.spec.whatwg.org/#special-relative-or-authority-state
  Step special_relative_or_authority_state(char32_t c) {
    // 1. If c is U+002F (/) and remaining starts with U+002F (/), then set state to special authority ignore
    //    slashes state and increase pointer by 1.
    if (c == '/' && remaining_starts_with(U"/")) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      // 2. Otherwise, special-scheme-missing-following-solidus validation error, set state to relative state
      //    and decrease pointer by 1.
      state_ = State::Relative;
      --pointer_;
    }
    return {};
  }

  // https://url.spec.whatwg.org/#path-or-authority-state
  Step path_or_authority_state(char32_t c) {
    // 1. If c is U+002F (/), then set state to authority state.
    if (c == '/') {
      state_ = State::Authority;
    } else {
      // 2. Otherwise, set state to path state, and decrease pointer by 1.
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  // https://url.spec.whatwg.org/#relative-state
  Step relative_state(char32_t c) {
    // 1. Assert: base's scheme is not "file".
    // 2. Set url's scheme to base's scheme.
    url_.scheme_ = base_->scheme_;
    if (c == '/') {
      // 3. If c is U+002F (/), then set state to relative slash state.
      state_ = State::RelativeSlash;
    } else if (url_is_special() && c == '\\') {
      // 4. Otherwise, if url is special and c is U+005C (\), invalid-reverse-solidus validation error, set state
      //    to relative slash state.
      state_ = State::RelativeSlash;
    } else {
      // 5. Otherwise:
      // 1. Set url's username to base's username, url's password to base's password, url's host to base's host,
      //    url's port to base's port, url's path to a clone of base's path, and url's query to base's query.
      copy_authority_from_base();
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      if (c == '?') {
        // 2. If c is U+003F (?), then set url's query to the empty string, and state to query state.
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (c == '#') {
        // 3. Otherwise, if c is U+0023 (#), set url's fragment to the empty string and state to fragment state.
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (c != kEof) {
        // 4. Otherwise, if c is not the EOF code point: set url's query to null, shorten url's path, set state
        //    to path state and decrease pointer by 1.
        url_.query_.reset();
        shorten_path();
        state_ = State::Path;
        --pointer_;
      }
    }
    return {};
  }

  // https://url.spec.whatwg.org/#relative-slash-state
  Step relative_slash_state(char32_t c) {
    if (url_is_special() && (c == '/' || c == '\\')) {
      // 1. If url is special and c is U+002F (/) or U+005C (\), then: if c is U+005C (\),
      //    invalid-reverse-solidus validation error; set state to special authority ignore slashes state.
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      // 2. Otherwise, if c is U+002F (/), then set state to authority state.
      state_ = State::Authority;
    } else {
      // 3. Otherwise, set url's username to base's username, url's password to base's password, url's host to
      //    base's host, url's port to base's port, state to path state, and then, decrease pointer by 1.
      copy_authority_from_base();
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  // https://url.spec.whatwg.org/#special-authority-slashes-state
  Step special_authority_slashes_state(char32_t c) {
    // 1. If c is U+002F (/) and remaining starts with U+002F (/), then set state to special authority ignore
    //    slashes state and increase pointer by 1.
    if (c == '/' && remaining_starts_with(U"/")) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      // 2. Otherwise, special-scheme-missing-following-solidus validation error, set state to special authority
      //    ignore slashes state and decrease pointer by 1.
      state_ = State::SpecialAuthorityIgnoreSlashes;
      --pointer_;
    }
    return {};
  }

  // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
  Step special_authority_ignore_slashes_state(char32_t c) {
    // 1. If c is neither U+002F (/) nor U+005C (\), then set state to authority state and decrease pointer by 1.
    if (c != '/' && c != '\\') {
      state_ = State::Authority;
      --pointer_;
    }
    // 2. Otherwise, special-scheme-missing-following-solidus validation error.
    return {};
  }

  bool ends_authority(char32_t c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (url_is_special() && c == '\\');
  }

  // https://url.spec.whatwg.org/#authority-state
  Step authority_state(char32_t c) {
    // 1. If c is U+0040 (@), then:
    if (c == '@') {
      // 1. Invalid-credentials validation error.
      // 2. If atSignSeen is true, then prepend "%40" to buffer.
      if (at_sign_seen_) buffer_.insert(0, "%40");
      // 3. Set atSignSeen to true.
      at_sign_seen_ = true;
      // 4. For each codePoint in buffer:
      for (std::size_t i = 0; i < buffer_.size(); ++i) {
        // 1. If codePoint is U+003A (:) and passwordTokenSeen is false, then set passwordTokenSeen to true and
        //    continue.
        if (buffer_[i] == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        // 2. Let encodedCodePoints be the result of running UTF-8 percent-encode codePoint using the userinfo
        //    percent-encode set.
        // 3. If passwordTokenSeen is true, then append encodedCodePoints to url's password.
        // 4. Otherwise, append encodedCodePoints to url's username.
        (password_token_seen_ ? url_.password_ : url_.username_) +=
            percent_encode_after_encoding(std::string_view(buffer_).substr(i, 1), EncodeSet::Userinfo, false);
      }
      // 5. Set buffer to the empty string.
      buffer_.clear();
    } else if (ends_authority(c)) {
      // 2. Otherwise, if one of the following is true: c is the EOF code point, U+002F (/), U+003F (?), or
      //    U+0023 (#); url is special and c is U+005C (\); then:
      // 1. If atSignSeen is true and buffer is the empty string, host-missing validation error, return failure.
      if (at_sign_seen_ && buffer_.empty()) return std::unexpected("missing host");
      // 2. Decrease pointer by buffer's code point length + 1, set buffer to the empty string, and set state to
      //    host state.
      const auto code_points = std::ranges::count_if(buffer_, [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; });
      pointer_ -= code_points + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      // 3. Otherwise, append c to buffer.
      append_to_buffer(c);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#host-state
  Step host_state(char32_t c) {
    // 1. If state override is given and url's scheme is "file", then decrease pointer by 1 and set state to file
    //    host state.
    if (c == ':' && !inside_brackets_) {
      // 2. Otherwise, if c is U+003A (:) and insideBrackets is false, then:
      // 1. If buffer is the empty string, host-missing validation error, return failure.
      if (buffer_.empty()) return std::unexpected("missing host");
      // 3. Let host be the result of host parsing buffer with url is not special.
      auto host = parse_host(buffer_, !url_is_special());
      // 4. If host is failure, then return failure.
      if (!host) return std::unexpected(std::move(host.error()));
      // 5. Set url's host to host, buffer to the empty string, and state to port state.
      url_.host_ = std::move(*host);
      buffer_.clear();
      state_ = State::Port;
    } else if (ends_authority(c)) {
      // 3. Otherwise, if one of the following is true: c is the EOF code point, U+002F (/), U+003F (?), or
      //    U+0023 (#); url is special and c is U+005C (\); then decrease pointer by 1, and then:
      --pointer_;
      // 1. If url is special and buffer is the empty string, host-missing validation error, return failure.
      if (url_is_special() && buffer_.empty()) return std::unexpected("missing host");
      // 3. Let host be the result of host parsing buffer with url is not special.
      auto host = parse_host(buffer_, !url_is_special());
      // 4. If host is failure, then return failure.
      if (!host) return std::unexpected(std::move(host.error()));
      // 5. Set url's host to host, buffer to the empty string, and state to path start state.
      url_.host_ = std::move(*host);
      buffer_.clear();
      state_ = State::PathStart;
    } else {
      // 4. Otherwise: if c is U+005B ([), then set insideBrackets to true; if c is U+005D (]), then set
      //    insideBrackets to false; append c to buffer.
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      append_to_buffer(c);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#port-state
  Step port_state(char32_t c) {
    // 1. If c is an ASCII digit, append c to buffer.
    if (is_ascii_digit(c)) {
      append_to_buffer(c);
    } else if (ends_authority(c)) {
      // 2. Otherwise, if one of the following is true: c is the EOF code point, U+002F (/), U+003F (?), or
      //    U+0023 (#); url is special and c is U+005C (\); state override is given; then:
      // 1. If buffer is not the empty string, then:
      if (!buffer_.empty()) {
        // 1. Let port be the mathematical integer value that is represented by buffer in radix-10.
        // 2. If port is greater than 2^16 − 1, port-out-of-range validation error, return failure.
        std::uint32_t port = 0;
        for (char digit : buffer_) {
          port = port * 10 + static_cast<std::uint32_t>(digit - '0');
          if (port > 0xFFFF) return std::unexpected("invalid port");
        }
        // 3. Set url's port to null, if port is url's scheme's default port; otherwise to port.
        if (default_port(url_.scheme_) == port)
          url_.port_.reset();
        else
          url_.port_ = static_cast<std::uint16_t>(port);
        // 4. Set buffer to the empty string.
        buffer_.clear();
      }
      // 3. Set state to path start state and decrease pointer by 1.
      state_ = State::PathStart;
      --pointer_;
    } else {
      // 3. Otherwise, port-invalid validation error, return failure.
      return std::unexpected("invalid port");
    }
    return {};
  }

  // https://url.spec.whatwg.org/#file-state
  Step file_state(char32_t c) {
    // 1. Set url's scheme to "file".
    url_.scheme_ = "file";
    // 2. Set url's host to the empty string.
    url_.host_ = std::string();
    if (c == '/' || c == '\\') {
      // 3. If c is U+002F (/) or U+005C (\), then: if c is U+005C (\), invalid-reverse-solidus validation
      //    error; set state to file slash state.
      state_ = State::FileSlash;
    } else if (base_ != nullptr && base_->scheme_ == "file") {
      // 4. Otherwise, if base is non-null and base's scheme is "file":
      // 1. Set url's host to base's host, url's path to a clone of base's path, and url's query to base's query.
      url_.host_ = base_->host_;
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      if (c == '?') {
        // 2. If c is U+003F (?), then set url's query to the empty string and state to query state.
        url_.query_ = std::string();
        state_ = State::Query;
      } else if (c == '#') {
        // 3. Otherwise, if c is U+0023 (#), set url's fragment to the empty string and state to fragment state.
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (c != kEof) {
        // 4. Otherwise, if c is not the EOF code point:
        // 1. Set url's query to null.
        url_.query_.reset();
        // 2. If the code point substring from pointer to the end of input does not start with a Windows drive
        //    letter, then shorten url's path.
        if (!starts_with_windows_drive_letter(std::u32string_view(input_).substr(static_cast<std::size_t>(pointer_)))) {
          shorten_path();
        } else {
          // 3. Otherwise: file-invalid-Windows-drive-letter validation error; set url's path to « ».
          url_.path_.clear();
        }
        // 4. Set state to path state and decrease pointer by 1.
        state_ = State::Path;
        --pointer_;
      }
    } else {
      // 5. Otherwise, set state to path state, and decrease pointer by 1.
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  // https://url.spec.whatwg.org/#file-slash-state
  Step file_slash_state(char32_t c) {
    if (c == '/' || c == '\\') {
      // 1. If c is U+002F (/) or U+005C (\), then: if c is U+005C (\), invalid-reverse-solidus validation error;
      //    set state to file host state.
      state_ = State::FileHost;
    } else {
      // 2. Otherwise:
      // 1. If base is non-null and base's scheme is "file", then:
      if (base_ != nullptr && base_->scheme_ == "file") {
        // 1. Set url's host to base's host.
        url_.host_ = base_->host_;
        // 2. If the code point substring from pointer to the end of input does not start with a Windows drive
        //    letter and base's path[0] is a normalized Windows drive letter, then append base's path[0] to
        //    url's path.
        if (!starts_with_windows_drive_letter(std::u32string_view(input_).substr(static_cast<std::size_t>(pointer_))) &&
            !base_->path_.empty() && is_normalized_windows_drive_letter(base_->path_[0]))
          url_.path_.push_back(base_->path_[0]);
      }
      // 2. Set state to path state, and decrease pointer by 1.
      state_ = State::Path;
      --pointer_;
    }
    return {};
  }

  // https://url.spec.whatwg.org/#file-host-state
  Step file_host_state(char32_t c) {
    // 1. If c is the EOF code point, U+002F (/), U+005C (\), U+003F (?), or U+0023 (#), then decrease pointer
    //    by 1 and then:
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      --pointer_;
      if (is_windows_drive_letter(buffer_)) {
        // 1. If state override is not given and buffer is a Windows drive letter,
        //    file-invalid-Windows-drive-letter-host validation error, set state to path state.
        // NOTE: buffer is not reset here and instead used in the path state.
        state_ = State::Path;
      } else if (buffer_.empty()) {
        // 2. Otherwise, if buffer is the empty string, then set url's host to the empty string and state to
        //    path start state.
        url_.host_ = std::string();
        state_ = State::PathStart;
      } else {
        // 3. Otherwise:
        // 1. Let host be the result of host parsing buffer with url is not special.
        auto host = parse_host(buffer_, !url_is_special());
        // 2. If host is failure, then return failure.
        if (!host) return std::unexpected(std::move(host.error()));
        // 3. If host is "localhost", then set host to the empty string.
        if (*host == "localhost") host->clear();
        // 4. Set url's host to host.
        url_.host_ = std::move(*host);
        // 6. Set buffer to the empty string and state to path start state.
        buffer_.clear();
        state_ = State::PathStart;
      }
    } else {
      // 2. Otherwise, append c to buffer.
      append_to_buffer(c);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#path-start-state
  Step path_start_state(char32_t c) {
    if (url_is_special()) {
      // 1. If url is special, then: if c is U+005C (\), invalid-reverse-solidus validation error; set state to
      //    path state; if c is neither U+002F (/) nor U+005C (\), then decrease pointer by 1.
      state_ = State::Path;
      if (c != '/' && c != '\\') --pointer_;
    } else if (c == '?') {
      // 2. Otherwise, if state override is not given and c is U+003F (?), set url's query to the empty string
      //    and state to query state.
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      // 3. Otherwise, if state override is not given and c is U+0023 (#), set url's fragment to the empty
      //    string and state to fragment state.
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c != kEof) {
      // 4. Otherwise, if c is not the EOF code point: set state to path state; if c is not U+002F (/), then
      //    decrease pointer by 1.
      state_ = State::Path;
      if (c != '/') --pointer_;
    }
    // 5. Otherwise, if state override is given and url's host is null, append the empty string to url's path.
    return {};
  }

  // https://url.spec.whatwg.org/#path-state
  Step path_state(char32_t c) {
    const bool slash = c == '/' || (url_is_special() && c == '\\');
    // 1. If one of the following is true: c is the EOF code point or U+002F (/); url is special and c is
    //    U+005C (\); state override is not given and c is U+003F (?) or U+0023 (#); then:
    if (c == kEof || slash || c == '?' || c == '#') {
      // 1. If url is special and c is U+005C (\), invalid-reverse-solidus validation error.
      if (is_double_dot_path_segment(buffer_)) {
        // 2. If buffer is a double-dot URL path segment, then: shorten url's path; if neither c is U+002F (/),
        //    nor url is special and c is U+005C (\), append the empty string to url's path.
        shorten_path();
        if (!slash) url_.path_.emplace_back();
      } else if (is_single_dot_path_segment(buffer_)) {
        // 3. Otherwise, if buffer is a single-dot URL path segment and if neither c is U+002F (/), nor url is
        //    special and c is U+005C (\), append the empty string to url's path.
        if (!slash) url_.path_.emplace_back();
      } else {
        // 4. Otherwise, if buffer is not a single-dot URL path segment, then:
        // 1. If url's scheme is "file", url's path is empty, and buffer is a Windows drive letter, then replace
        //    the second code point in buffer with U+003A (:).
        if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
        // 2. Append buffer to url's path.
        url_.path_.push_back(std::move(buffer_));
      }
      // 5. Set buffer to the empty string.
      buffer_.clear();
      if (c == '?') {
        // 6. If c is U+003F (?), then set url's query to the empty string and state to query state.
        url_.query_ = std::string();
        state_ = State::Query;
      }
      if (c == '#') {
        // 7. If c is U+0023 (#), then set url's fragment to the empty string and state to fragment state.
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      }
    } else {
      // 2. Otherwise:
      // 1. If c is not a URL code point and not U+0025 (%), invalid-URL-unit validation error.
      // 2. If c is U+0025 (%) and remaining does not start with two ASCII hex digits, invalid-URL-unit
      //    validation error.
      // 3. UTF-8 percent-encode c using the path percent-encode set and append the result to buffer.
      append_percent_encoded(buffer_, c, EncodeSet::Path);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
  Step opaque_path_state(char32_t c) {
    if (c == '?') {
      // 1. If c is U+003F (?), then set url's query to the empty string and state to query state.
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      // 2. Otherwise, if c is U+0023 (#), then set url's fragment to the empty string and state to fragment
      //    state.
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c != kEof) {
      // 3. Otherwise: if c is not the EOF code point, not a URL code point, and not U+0025 (%),
      //    invalid-URL-unit validation error; if c is U+0025 (%) and remaining does not start with two ASCII
      //    hex digits, invalid-URL-unit validation error; if c is not the EOF code point, UTF-8 percent-encode c
      //    using the C0 control percent-encode set and append the result to url's path.
      append_percent_encoded(url_.path_[0], c, EncodeSet::C0Control);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#query-state
  Step query_state(char32_t c) {
    // 1. If encoding is not UTF-8 and one of the following is true: url is not special; url's scheme is "ws"
    //    or "wss"; then set encoding to UTF-8. (The encoding is always UTF-8 here.)
    if (c == '#' || c == kEof) {
      // 2. If one of the following is true: state override is not given and c is U+0023 (#); c is the EOF code
      //    point; then:
      // 1. Let queryPercentEncodeSet be the special-query percent-encode set if url is special; otherwise the
      //    query percent-encode set.
      const auto set = url_is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
      // 2. Percent-encode after encoding, with encoding, buffer, and queryPercentEncodeSet, and append the
      //    result to url's query.
      *url_.query_ += percent_encode_after_encoding(buffer_, set, false);
      // 3. Set buffer to the empty string.
      buffer_.clear();
      // 4. If c is U+0023 (#), then set url's fragment to the empty string and state to fragment state.
      if (c == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      }
    } else {
      // 3. Otherwise, if c is not the EOF code point: validation errors only; append c to buffer.
      append_to_buffer(c);
    }
    return {};
  }

  // https://url.spec.whatwg.org/#fragment-state
  Step fragment_state(char32_t c) {
    // 1. If c is not the EOF code point, then: validation errors only; UTF-8 percent-encode c using the fragment
    //    percent-encode set and append the result to url's fragment.
    if (c != kEof) append_percent_encoded(*url_.fragment_, c, EncodeSet::Fragment);
    return {};
  }

  std::u32string input_;
  const Url* base_;
  Url url_;
  // 4. Let state be state override if it is given, or scheme start state otherwise.
  State state_ = State::SchemeStart;
  // 6. Let buffer be the empty string.
  std::string buffer_;
  // 7. Let atSignSeen, insideBrackets, and passwordTokenSeen be false.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  // 8. Let pointer be a pointer for input.
  std::ptrdiff_t pointer_ = 0;
};

// https://url.spec.whatwg.org/#concept-basic-url-parser
std::expected<Url, std::string> Url::parse(std::string_view text, const Url* base) {
  // The input is a scalar value string: ill-formed UTF-8 becomes U+FFFD, as a browser decodes it.
  std::u32string input = utf8_decode(text);
  // 1. If url is not given: set url to a new URL; if input contains any leading or trailing C0 control or
  //    space, invalid-URL-unit validation error; remove any leading and trailing C0 control or space from input.
  const auto first = std::ranges::find_if_not(input, is_c0_control_or_space);
  input.erase(input.begin(), first);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.pop_back();
  // 2. If input contains any ASCII tab or newline, invalid-URL-unit validation error.
  // 3. Remove all ASCII tab or newline from input.
  std::erase_if(input, is_ascii_tab_or_newline);
  // 5. Set encoding to UTF-8.
  return UrlParser(std::move(input), base).run();
}

// https://url.spec.whatwg.org/#concept-url-serializer (fragment included)
std::string Url::href() const {
  // 1. Let output be url's scheme and U+003A (:) concatenated.
  std::string output = scheme_ + ":";
  // 2. If url's host is non-null:
  if (host_) {
    // 1. Append "//" to output.
    output += "//";
    // 2. If url includes credentials, then: append url's username; if url's password is not the empty string,
    //    then append U+003A (:), followed by url's password; append U+0040 (@).
    if (!username_.empty() || !password_.empty()) {
      output += username_;
      if (!password_.empty()) output += ":" + password_;
      output += "@";
    }
    // 3. Append url's host, serialized, to output.
    output += *host_;
    // 4. If url's port is non-null, append U+003A (:) followed by url's port, serialized, to output.
    if (port_) output += ":" + std::to_string(*port_);
  }
  // 3. If url's host is null, url does not have an opaque path, url's path's size is greater than 1, and
  //    url's path[0] is the empty string, then append U+002F (/) followed by U+002E (.) to output.
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) output += "/.";
  // 4. Append the result of URL path serializing url to output.
  output += pathname();
  // 5. If url's query is non-null, append U+003F (?), followed by url's query, to output.
  if (query_) output += "?" + *query_;
  // 6. If exclude fragment is false and url's fragment is non-null, then append U+0023 (#), followed by url's
  //    fragment, to output.
  if (fragment_) output += "#" + *fragment_;
  // 7. Return output.
  return output;
}

std::string Url::protocol() const { return scheme_ + ":"; }

// https://url.spec.whatwg.org/#dom-url-host
std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

// https://url.spec.whatwg.org/#dom-url-hostname
std::string Url::hostname() const { return host_.value_or(std::string()); }

// https://url.spec.whatwg.org/#dom-url-port
std::string Url::port_text() const { return port_ ? std::to_string(*port_) : std::string(); }

// https://url.spec.whatwg.org/#url-path-serializer
std::string Url::pathname() const {
  // 1. If url has an opaque path, then return url's path.
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  // 2. Let output be the empty string.
  std::string output;
  // 3. For each segment of url's path: append U+002F (/) followed by segment to output.
  for (const auto& segment : path_) output += "/" + segment;
  // 4. Return output.
  return output;
}

// https://url.spec.whatwg.org/#dom-url-search
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

// https://url.spec.whatwg.org/#dom-url-hash
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

// https://url.spec.whatwg.org/#concept-url-origin
Origin Url::origin() const {
  // "blob":
  if (scheme_ == "blob") {
    // 1. If url's blob URL entry is non-null, then return url's blob URL entry's environment's origin.
    //    (There are no blob URL entries here.)
    // 2. Let pathURL be the result of parsing the result of URL path serializing url.
    const auto path_url = Url::parse(pathname());
    // 3. If pathURL is failure, then return a new opaque origin.
    // 4. If pathURL's scheme is "http" or "https", then return pathURL's origin.
    if (path_url && (path_url->scheme_ == "http" || path_url->scheme_ == "https")) return path_url->origin();
    // 5. Return a new opaque origin.
    return Origin{};
  }
  // "ftp", "http", "https", "ws", "wss": return the tuple origin (url's scheme, url's host, url's port, null).
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss")
    return Origin{.opaque = false, .scheme = scheme_, .host = host_.value_or(std::string()), .port = port_};
  // "file": unfortunate as it is, this is left as an exercise to the reader; an opaque origin here.
  // Otherwise: return a new opaque origin.
  return Origin{};
}

// https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin
std::string Origin::serialize() const {
  // 1. If origin is an opaque origin, then return "null".
  if (opaque) return "null";
  // 2. Otherwise, let result be origin's scheme.
  // 3. Append "://" to result.
  // 4. Append origin's host, serialized, to result.
  std::string result = scheme + "://" + host;
  // 5. If origin's port is non-null, append a U+003A COLON character (:), and origin's port, serialized, to
  //    result.
  if (port) result += ":" + std::to_string(*port);
  // 6. Return result.
  return result;
}

// https://html.spec.whatwg.org/multipage/browsers.html#same-origin, for tuple origins only: each opaque
// origin here is a fresh one, so it equals no other.
bool Origin::same_origin(const Origin& other) const {
  return !opaque && !other.opaque && scheme == other.scheme && host == other.host && port == other.port;
}

// https://url.spec.whatwg.org/#special-scheme
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::string percent_encode(std::string_view utf8, EncodeSet set) { return percent_encode_after_encoding(utf8, set, false); }

// https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view input) {
  // 1. Let output be an empty byte sequence.
  std::string output;
  output.reserve(input.size());
  // 2. For each byte byte in input:
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto byte = static_cast<unsigned char>(input[i]);
    // 1. If byte is not 0x25 (%), then append byte to output.
    // 2. Otherwise, if byte is 0x25 (%) and the next two bytes after byte in input are not in the ranges
    //    0x30 (0) to 0x39 (9), 0x41 (A) to 0x46 (F), and 0x61 (a) to 0x66 (f), all inclusive, append byte to
    //    output.
    if (byte != '%' || i + 2 >= input.size() || !is_ascii_hex_digit(static_cast<unsigned char>(input[i + 1])) ||
        !is_ascii_hex_digit(static_cast<unsigned char>(input[i + 2]))) {
      output += static_cast<char>(byte);
      continue;
    }
    // 3. Otherwise: let bytePoint be the two bytes after byte in input, decoded, and then interpreted as
    //    hexadecimal number; append a byte whose value is bytePoint to output; skip the next two bytes in input.
    output += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                hex_value(static_cast<unsigned char>(input[i + 2])));
    i += 2;
  }
  // 3. Return output.
  return output;
}

// https://url.spec.whatwg.org/#concept-urlencoded-parser
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input) {
  // 1. Let sequences be the result of splitting input on 0x26 (&).
  // 2. Let output be an initially empty list of name-value tuples where both name and value hold a string.
  std::vector<std::pair<std::string, std::string>> output;
  // 3. For each byte sequence bytes in sequences:
  for (auto bytes : strictly_split(input, '&')) {
    // 1. If bytes is the empty byte sequence, then continue.
    if (bytes.empty()) continue;
    // 2. If bytes contains a 0x3D (=), then let name be the bytes from the start of bytes up to but excluding
    //    its first 0x3D (=), and let value be the bytes, if any, after the first 0x3D (=) up to the end of bytes.
    // 3. Otherwise, let name have the value of bytes and let value be the empty byte sequence.
    const auto equals = bytes.find('=');
    std::string name(bytes.substr(0, equals));
    std::string value(equals == std::string_view::npos ? std::string_view() : bytes.substr(equals + 1));
    // 4. Replace any 0x2B (+) in name and value with 0x20 (SP).
    std::ranges::replace(name, '+', ' ');
    std::ranges::replace(value, '+', ' ');
    // 5. Let nameString and valueString be the result of running UTF-8 decode without BOM on the
    //    percent-decoding of name and value, respectively.
    // 6. Append (nameString, valueString) to output.
    output.emplace_back(utf8_decode_without_bom(percent_decode(name)), utf8_decode_without_bom(percent_decode(value)));
  }
  // 4. Return output.
  return output;
}

// https://url.spec.whatwg.org/#concept-urlencoded-serializer (UTF-8)
std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // 2. Let output be the empty string.
  std::string output;
  // 3. For each tuple of tuples:
  for (const auto& [name, value] : pairs) {
    // 4. If output is not the empty string, then append U+0026 (&) to output.
    if (!output.empty()) output += '&';
    // 2.–3. Percent-encode name and value after encoding with the application/x-www-form-urlencoded
    //    percent-encode set and spaceAsPlus true.
    // 5. Append name, followed by U+003D (=), followed by value, to output.
    output += percent_encode_after_encoding(name, EncodeSet::FormUrlencoded, true);
    output += '=';
    output += percent_encode_after_encoding(value, EncodeSet::FormUrlencoded, true);
  }
  // 4. Return output.
  return output;
}

}  // namespace kelvara::url
