// Signatures made by Debian's minisign with a throwaway key, verified with our reader.
#include "updater/minisign.hpp"

#include "core/release.hpp"
#include "updater_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kelvara::updater {
namespace {

using namespace testing;
using namespace std::string_literals;

// TwoKeys provides key_ and other_, the two keys these tests sign and check with.
class Minisign : public TwoKeys {
 protected:
  // Parses the key in its setting form and unwraps it, so a key that fails to parse ends the test
  // by exception.
  static PublicKey public_key(const MinisignKey& k) { return parse_public_key_setting(k.public_key_setting()).value(); }

  // Parse errors come back prefixed with "parse: " so the tables can tell them from verification
  // errors. Success is the word ok.
  static std::string check(const MinisignKey& k, std::string_view signature_file, std::string_view message) {
    const auto signature = parse_signature_file(signature_file);
    if (!signature) return "parse: " + signature.error();
    const auto verified = verify(public_key(k), *signature, bytes_of(message));
    return verified ? "ok" : verified.error();
  }

};

// Splits on newlines and drops them. Both "a\nb\n" and "a\nb" give {a, b}, and "a\n\n" gives {a,
// ""}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Puts a newline after every line, undoing lines_of for text that ends in one.
std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

TEST_F(Minisign, PublicKeyFileAndSettingAgree) {
  const auto from_file = parse_public_key_file(key_->public_key_file());
  ASSERT_TRUE(from_file) << from_file.error();
  const auto from_setting = parse_public_key_setting(key_->public_key_setting());
  ASSERT_TRUE(from_setting) << from_setting.error();
  EXPECT_EQ(from_file->key, from_setting->key);
  // minisign names the key id in the comment line, in the same notation but without leading zeros.
  const std::string id = key_id_hex(from_file->key_id);
  const std::string unpadded = id.substr(std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_NE(key_->public_key_file().find("minisign public key " + unpadded + "\n"), std::string::npos)
      << key_->public_key_file() << " " << id;
}

TEST_F(Minisign, CompiledInKeyIsAValidSetting) {
  const auto key = parse_public_key_setting(release::update_pubkey());
  EXPECT_TRUE(key) << key.error();
  // Pins the length of the compiled-in setting.
  EXPECT_EQ(release::update_pubkey().size(), 152u);
}

TEST_F(Minisign, VerifiesWhatMinisignSigned) {
  // The s suffix keeps the embedded zero byte and everything after it in the message.
  const std::string message = "the package\0with a zero byte"s;
  // Signing with false gives the prehashed form and with true the legacy one, as the asserts below
  // check. The third argument becomes the trusted comment.
  const auto prehashed = key_->sign(bytes_of(message), false, "timestamp:1\tfile:kelvara-pos.tar.gz");
  const auto legacy = key_->sign(bytes_of(message), true);
  ASSERT_EQ(parse_signature_file(prehashed)->algorithm, SignatureAlgorithm::Prehashed);
  ASSERT_EQ(parse_signature_file(legacy)->algorithm, SignatureAlgorithm::Legacy);
  EXPECT_EQ(parse_signature_file(prehashed)->trusted_comment, "timestamp:1\tfile:kelvara-pos.tar.gz");

  EXPECT_EQ(check(*key_, prehashed, message), "ok");
  EXPECT_EQ(check(*key_, legacy, message), "ok");
  const auto crlf = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // CR LF line ends are accepted, and so is a file with no final newline.
  EXPECT_EQ(check(*key_, crlf(prehashed), message), "ok");
  EXPECT_EQ(check(*key_, prehashed.substr(0, prehashed.size() - 1), message), "ok");  // no final line break
  // The whole signature file encoded as base64 also verifies, through the single-string entry
  // point.
  EXPECT_TRUE(verify_base64_signature(public_key(*key_), base64_encode(bytes_of(prehashed)), bytes_of(message)));
}

TEST_F(Minisign, FailsClosedInMinisignsOrder) {
  const std::string message = "release 0.3.2";
  const auto good = key_->sign(bytes_of(message));
  const auto lines = lines_of(good);
  ASSERT_EQ(lines.size(), 4u);
  // The decoded signature line, which the edits below change to build bad records.
  const auto record = base64_decode_strict(lines[1]).value();
  const auto with_record = [&](std::vector<std::uint8_t> r) {
    auto l = lines;
    l[1] = base64_encode(r);
    return join(l);
  };
  const auto with_line = [&](std::size_t i, std::string text) {
    auto l = lines;
    l[i] = std::move(text);
    return join(l);
  };
  auto ed_legacy = record;
  ed_legacy[1] = 'd';  // claims the file itself was signed
  auto unknown = record;
  unknown[0] = 'X';
  auto flipped = record;
  flipped[20] ^= 1;
  auto global = base64_decode_strict(lines[3]).value();
  global[0] ^= 1;

  // Each case breaks one thing in a good file, in the order parsing checks the file, then the two
  // signature checks. Dropping one byte makes 74 into 73. Cutting 4 base64 characters removes 3
  // bytes, so the 64-byte global signature reads as 61.
  const std::pair<std::string, std::string> cases[] = {
      {good, "ok"},
      {"", "parse: untrusted signature comment should start with \"untrusted comment: \""},
      {with_line(0, "comment: x"), "parse: untrusted signature comment should start with \"untrusted comment: \""},
      {lines[0] + "\n", "parse: signature file has no signature line"},
      {with_line(1, "not base64!"), "parse: signature is not valid base64"},
      {with_line(1, lines[1] + " "), "parse: signature is not valid base64"},
      {with_record(std::vector<std::uint8_t>(record.begin(), record.end() - 1)),
       "parse: signature has 73 bytes instead of 74"},
      {with_record(unknown), "parse: unsupported signature algorithm"},
      {with_line(2, "comment: " + lines[2]), "parse: trusted signature comment should start with \"trusted comment: \""},
      {lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", "parse: signature file has no global signature line"},
      {with_line(3, lines[3].substr(4)), "parse: global signature has 61 bytes instead of 64"},
      {good + "extra\n", "parse: signature file has more than four lines"},
      {good + "\n\n", "ok"},
      // Verification: the signature over the file, then the one over the trusted comment.
      {with_record(ed_legacy), "signature verification failed"},
      {with_record(flipped), "signature verification failed"},
      {with_line(2, lines[2] + "x"), "comment signature verification failed"},
      {with_line(3, base64_encode(global)), "comment signature verification failed"},
  };
  for (const auto& [file, expected] : cases) EXPECT_EQ(check(*key_, file, message), expected) << file;

  // A changed message fails the signature over the file.
  EXPECT_EQ(check(*key_, good, message + "!"), "signature verification failed");
  const auto other_key = public_key(*other_);
  // Checked against other_'s public key, the file fails on the key id, and the message names both
  // ids.
  EXPECT_EQ(check(*other_, good, message),
            "signature key id " + key_id_hex(public_key(*key_).key_id) + " is not the key id " +
                key_id_hex(other_key.key_id) + " of the public key");
}

TEST_F(Minisign, RefusesMalformedPublicKeys) {
  const auto lines = lines_of(key_->public_key_file());
  auto record = base64_decode_strict(lines[1]).value();
  // Changing this byte gives an unsupported algorithm.
  record[1] = 'D';
  // Cutting 4 base64 characters off the key line removes 3 of its 42 bytes, leaving 39. A file one
  // byte over the maximum is refused for its size.
  const std::pair<std::string, std::string> cases[] = {
      {"", "public key file does not start with \"untrusted comment: \""},
      {lines[1] + "\n", "public key file does not start with \"untrusted comment: \""},
      {lines[0] + "\n", "public key file has no key line"},
      {lines[0] + "\n" + lines[1] + "\nmore\n", "public key file has more than two lines"},
      {lines[0] + "\n" + lines[1].substr(4) + "\n", "public key has 39 bytes instead of 42"},
      {lines[0] + "\n" + base64_encode(record) + "\n", "unsupported public key algorithm"},
      {std::string(MAX_PUBLIC_KEY_FILE_BYTES + 1, 'u'), "public key file is too long"},
  };
  for (const auto& [file, expected] : cases) {
    const auto key = parse_public_key_file(file);
    EXPECT_EQ(key ? "ok" : key.error(), expected) << file;
  }
  // The setting form and a bare base64 signature each report bad base64 in their own words. An
  // oversized signature file is refused as too long before its contents matter.
  EXPECT_EQ(parse_public_key_setting("not base64").error(), "public key is not valid base64");
  EXPECT_EQ(verify_base64_signature(public_key(*key_), "%%%", bytes_of("x")).error(), "signature is not valid base64");
  EXPECT_EQ(parse_signature_file(std::string(MAX_SIGNATURE_FILE_BYTES + 1, 'x')).error(), "signature file is too long");
}

}  // namespace
}  // namespace kelvara::updater
