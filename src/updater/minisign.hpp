#pragma once

// Verification of minisign signatures (https://jedisct1.github.io/minisign/) with libsodium.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kelvara::updater {

// Longest signature file accepted: minisign allows a 1 KiB untrusted and an 8 KiB trusted comment.
inline constexpr std::size_t MAX_SIGNATURE_FILE_BYTES = 16 * 1024;
// Longest public-key file accepted (the untrusted comment line included).
inline constexpr std::size_t MAX_PUBLIC_KEY_FILE_BYTES = 2 * 1024;

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm {
  Legacy,     // "Ed": Ed25519 over the file itself
  Prehashed,  // "ED": Ed25519 over the file's BLAKE2b-512 digest
};

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// Key ids as minisign prints them: the 8 bytes read as a little-endian number, in upper-case hex.
[[nodiscard]] std::string key_id_hex(const KeyId& id);

// A public-key file: "untrusted comment: ..." and the base64 of "Ed" + key id + key.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text);

// The form the application settings carry: the base64 of a whole public-key file.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key_setting(std::string_view base64_of_file);

// A signature file (".minisig"): four lines, read in minisign's order.
[[nodiscard]] std::expected<Signature, std::string> parse_signature_file(std::string_view text);

// Checks, in minisign's order, that `signature` was made over `message` with the secret key of
// `key`: key id, the signature over the file, then the global signature over the trusted comment.
// The first failing check is the error; nothing about the message is trusted before all pass.
[[nodiscard]] std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                                      std::span<const std::uint8_t> message);

// The form an update manifest carries: the base64 of a whole signature file. Yields the trusted
// comment once both signatures verified.
[[nodiscard]] std::expected<std::string, std::string> verify_base64_signature(const PublicKey& key,
                                                                       std::string_view base64_of_signature_file,
                                                                       std::span<const std::uint8_t> message);

}  // namespace kelvara::updater
