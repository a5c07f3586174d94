/*
 * Parses minisign public-key and signature files and checks a message against them with libsodium.
 * Both parsers read lines through LineReader, decode each base64 line to an exact byte count with
 * decode_line, and copy fixed offsets of the decoded record into PublicKey or Signature. verify
 * then checks the key id, the signature over the message and the global signature over the trusted
 * comment, in that order. The two base64 entry points bound the text's length before decoding and
 * hand the decoded bytes to the file parsers.
 */
#include "updater/minisign.hpp"

#include "util/codec.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace kelvara::updater {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Two algorithm bytes, the 8-byte key id, then the 32-byte Ed25519 public key: 42 bytes, which the
// copies from offsets 2 and 10 rely on.
constexpr std::size_t PUBLIC_KEY_RECORD_BYTES = 2 + 8 + 32;
// Two algorithm bytes, the key id and a 64-byte Ed25519 signature: 74 bytes.
constexpr std::size_t SIGNATURE_RECORD_BYTES = 2 + 8 + 64;
constexpr std::size_t GLOBAL_SIGNATURE_BYTES = 64;

// sodium_init returns 0 when it initialised libsodium and 1 when it already had been, so only a
// negative result is a failure; the function-local static runs it once per process, also across
// threads.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits text into lines the way minisign reads them: each line ends at "\n", and trailing "\r"
// and "\n" characters are not part of it. The last line may lack its line break.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  // For example, "a\r\nb" yields "a", then "b", then nullopt, and "a\n" yields only "a" because an
  // empty rest ends the text; "a\n\nb" yields an empty second line, which fails the callers'
  // prefix or size checks.
  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const auto end = rest_.find('\n');
    std::string_view line = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
  }

  // Only line breaks may follow the lines that were read.
  [[nodiscard]] bool at_end() const { return rest_.find_first_not_of("\r\n") == std::string_view::npos; }

 private:
  std::string_view rest_;
};

// Base64 of the wrong decoded length fails here with both sizes in the message, so no record is
// shorter than the offsets its callers copy from.
std::expected<std::vector<std::uint8_t>, std::string> decode_line(std::string_view line, std::size_t expected_size,
                                                                  std::string_view what) {
  auto bytes = base64_decode_strict(line);
  if (!bytes) return std::unexpected(std::string(what) + " is not valid base64");
  if (bytes->size() != expected_size) {
    return std::unexpected(std::string(what) + " has " + std::to_string(bytes->size()) + " bytes instead of " +
                           std::to_string(expected_size));
  }
  return bytes;
}

}  // namespace

std::string key_id_hex(const KeyId& id) {
  std::string hex;
  char digits[3];
  // Bytes are printed last first, reading the id as a little-endian number: id bytes 01 02 through
  // 08 give "0807060504030201"; digits holds two hex digits and the terminating NUL.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    std::snprintf(digits, sizeof digits, "%02X", *it);
    hex += digits;
  }
  return hex;
}

std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text) {
  // The size is bounded before any line is read or decoded.
  if (text.size() > MAX_PUBLIC_KEY_FILE_BYTES) return std::unexpected("public key file is too long");
  LineReader lines(text);
  const auto comment = lines.next();
  if (!comment || !comment->starts_with(UNTRUSTED_PREFIX)) {
    return std::unexpected("public key file does not start with \"untrusted comment: \"");
  }
  const auto record_line = lines.next();
  if (!record_line) return std::unexpected("public key file has no key line");
  // at_end accepts only trailing line breaks, so any text after the key line is refused while
  // trailing blank lines are accepted.
  if (!lines.at_end()) return std::unexpected("public key file has more than two lines");
  auto record = decode_line(*record_line, PUBLIC_KEY_RECORD_BYTES, "public key");
  if (!record) return std::unexpected(record.error());
  // Only "Ed" is accepted for a key; the same key verifies both signature algorithms.
  if ((*record)[0] != 'E' || (*record)[1] != 'd') return std::unexpected("unsupported public key algorithm");
  PublicKey key;
  std::copy_n(record->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(record->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

std::expected<PublicKey, std::string> parse_public_key_setting(std::string_view base64_of_file) {
  // Base64 of N bytes takes at most N*4/3+4 characters; for example, 2048 bytes take 2732
  // characters, under the 2734 allowed, and longer text is refused before decoding.
  if (base64_of_file.size() > MAX_PUBLIC_KEY_FILE_BYTES * 4 / 3 + 4) return std::unexpected("public key is too long");
  auto file = base64_decode_strict(base64_of_file);
  if (!file) return std::unexpected("public key is not valid base64");
  // The decoded bytes are viewed as characters for the text parser.
  return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::expected<Signature, std::string> parse_signature_file(std::string_view text) {
  if (text.size() > MAX_SIGNATURE_FILE_BYTES) return std::unexpected("signature file is too long");
  LineReader lines(text);

  const auto comment = lines.next();
  if (!comment || !comment->starts_with(UNTRUSTED_PREFIX)) {
    return std::unexpected("untrusted signature comment should start with \"untrusted comment: \"");
  }
  const auto signature_line = lines.next();
  if (!signature_line) return std::unexpected("signature file has no signature line");
  auto record = decode_line(*signature_line, SIGNATURE_RECORD_BYTES, "signature");
  if (!record) return std::unexpected(record.error());
  Signature signature;
  // The case of the second byte alone tells the two algorithms apart.
  const std::uint8_t a0 = (*record)[0], a1 = (*record)[1];
  if (a0 == 'E' && a1 == 'd') {
    signature.algorithm = SignatureAlgorithm::Legacy;
  } else if (a0 == 'E' && a1 == 'D') {
    signature.algorithm = SignatureAlgorithm::Prehashed;
  } else {
    return std::unexpected("unsupported signature algorithm");
  }

  const auto trusted = lines.next();
  if (!trusted || !trusted->starts_with(TRUSTED_PREFIX)) {
    return std::unexpected("trusted signature comment should start with \"trusted comment: \"");
  }
  const auto global_line = lines.next();
  if (!global_line) return std::unexpected("signature file has no global signature line");
  auto global = decode_line(*global_line, GLOBAL_SIGNATURE_BYTES, "global signature");
  if (!global) return std::unexpected(global.error());
  // Checked after the fourth line, so anything beyond it other than line breaks is refused.
  if (!lines.at_end()) return std::unexpected("signature file has more than four lines");

  std::copy_n(record->begin() + 2, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(record->begin() + 10, signature.signature.size(), signature.signature.begin());
  // The comment keeps every byte after its prefix, trailing spaces included, because the global
  // signature covers exactly these bytes.
  signature.trusted_comment = std::string(trusted->substr(TRUSTED_PREFIX.size()));
  std::copy_n(global->begin(), signature.global_signature.size(), signature.global_signature.begin());
  return signature;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> message) {
  if (!sodium_ready()) return std::unexpected("libsodium could not be initialised");
  // A key id mismatch is reported before any signature work, with both ids in minisign's hex form.
  if (signature.key_id != key.key_id) {
    return std::unexpected("signature key id " + key_id_hex(signature.key_id) + " is not the key id " +
                           key_id_hex(key.key_id) + " of the public key");
  }

  int file_ok = -1;
  if (signature.algorithm == SignatureAlgorithm::Prehashed) {
    // crypto_generichash is BLAKE2b; with an output of crypto_generichash_BYTES_MAX (64 bytes) and
    // no key, it gives the BLAKE2b-512 digest that "ED" signatures are made over.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    file_ok = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    file_ok = crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data());
  }
  // A failing check returns before the trusted comment is looked at.
  if (file_ok != 0) return std::unexpected("signature verification failed");

  // The global signature binds the trusted comment to the file's signature.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  // The signed text is the 64 signature bytes followed by the comment bytes, with no separator
  // between them.
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("comment signature verification failed");
  }
  return {};
}

std::expected<std::string, std::string> verify_base64_signature(const PublicKey& key,
                                                                std::string_view base64_of_signature_file,
                                                                std::span<const std::uint8_t> message) {
  // Uses the same bound as the key setting: 16 KiB decode from at most 21849 characters of base64.
  if (base64_of_signature_file.size() > MAX_SIGNATURE_FILE_BYTES * 4 / 3 + 4) {
    return std::unexpected("signature file is too long");
  }
  const auto file = base64_decode_strict(base64_of_signature_file);
  if (!file) return std::unexpected("signature is not valid base64");
  const auto signature =
      parse_signature_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (!signature) return std::unexpected(signature.error());
  if (auto verified = verify(key, *signature, message); !verified) return std::unexpected(verified.error());
  // The trusted comment is handed out only after both signatures pass.
  return signature->trusted_comment;
}

}  // namespace kelvara::updater
