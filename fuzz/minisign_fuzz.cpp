// Reads arbitrary bytes as a minisign signature file, as the base64 form an update manifest
// carries and as a public-key file. Nothing may crash; a signature that parses is checked with a
// key of its own key id, so that the verification itself runs on hostile input too.
#include "check.hpp"
#include "core/release.hpp"
#include "updater/minisign.hpp"
#include "util/codec.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using kelvara::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvara;
  using namespace kelvara::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> message(data, size);

  // A real Ed25519 key (the build's); nobody holds its secret key here.
  static const PublicKey build_key = *parse_public_key_setting(release::update_pubkey());
  PublicKey key = build_key;
  if (const auto signature = parse_signature_file(text)) {
    check(signature->trusted_comment.find('\n') == std::string::npos);
    key.key_id = signature->key_id;
    check(!verify(key, *signature, message));  // no secret key made these bytes
    KeyId other = signature->key_id;
    other[0] ^= 1;
    key.key_id = other;
    check(verify(key, *signature, message).error().starts_with("signature key id "));
  }
  (void)verify_base64_signature(key, text, message);
  if (const auto file = base64_decode_strict(text)) {
    (void)verify_base64_signature(key, base64_encode(*file), message);
  }

  if (const auto parsed = parse_public_key_file(text)) {
    check(key_id_hex(parsed->key_id).size() == 16);
  }
  (void)parse_public_key_setting(text);
  return 0;
}
