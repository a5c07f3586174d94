#pragma once

// What makes one release of the program differ from the next: its version, its channel and the key
// its updates must be signed with. They are defined by one small generated object (release.cpp.in),
// which each program gets from the kelvara_release library. A program that brings an object of its
// own with these definitions links that one instead: the update tests build the same program as two
// releases that way, without building everything twice.

#include <string_view>

namespace kelvara::release {

// The program's version (semantic version).
[[nodiscard]] std::string_view version() noexcept;
// The release channel (build setting KELVARA_CHANNEL, "stable" unless a build says otherwise): an
// update is installed only when its signature names the same channel.
[[nodiscard]] std::string_view channel() noexcept;
// Base64 of the minisign public-key file that update packages are verified against.
[[nodiscard]] std::string_view update_pubkey() noexcept;
// A release the tests built: it honours TEST_EXIT_AT_START_VARIABLE, to play a version that
// cannot start. Never true in a program built for shops.
[[nodiscard]] bool test_release() noexcept;
inline constexpr const char* TEST_EXIT_AT_START_VARIABLE = "KELVARA_TEST_EXIT_AT_START";

}  // namespace kelvara::release
