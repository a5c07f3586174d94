#pragma once

// Desktop sign-in through the system browser: a proof key for code exchange (RFC 7636, method
// S256), the login page address, and the one flow that waits for the login code to come back by
// deep link or by paste.

#include "core/build_config.hpp"
#include "util/url.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kelvara::auth {

inline constexpr std::chrono::seconds SIGN_IN_TIMEOUT{600};
inline constexpr std::size_t VERIFIER_BYTES = 32;  // 43 characters
inline constexpr std::size_t STATE_BYTES = 16;     // 22 characters
// Largest request to the random source at once (getrandom(2) answers up to 256 bytes in one go).
inline constexpr std::size_t MAX_RANDOM_REQUEST = 256;
inline constexpr std::size_t MIN_CODE_LEN = 16;
inline constexpr std::size_t MAX_CODE_LEN = 128;

inline constexpr std::string_view LOGIN_PATH = "/pos/desktop-login";
inline constexpr std::string_view PLATFORM_NAME = "linux";
inline constexpr std::string_view SIGN_IN_HOST = "auth";

inline constexpr std::string_view MSG_CODE_MISMATCH =
    "Kode login tidak cocok dengan permintaan ini. Klik Masuk dengan Google lagi.";
inline constexpr std::string_view MSG_NOT_WAITING = "Klik Masuk dengan Google dulu, lalu tempel kodenya.";
inline constexpr std::string_view MSG_TIMED_OUT = "Waktu login habis. Klik Masuk dengan Google lagi.";

using MonotonicClock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: time asleep does not count

// The states of one sign-in. The verifier and the code are secrets: they go to the page through
// auth_poll and nowhere else.
struct Idle {};
struct Waiting {
  std::string verifier;
  std::string state;
  MonotonicClock::time_point started;
};
struct Ready {
  std::string code;
  std::string verifier;
};
struct Failed {
  std::string message;
};
using SignInFlow = std::variant<Idle, Waiting, Ready, Failed>;

// Fills its buffer from a cryptographic random source; the error describes the failure.
using RandomSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;

// The application-wide sign-in state: the production origin and the one flow behind one mutex.
// Each operation holds the lock for a single read-and-replace of the flow; random values are made
// before taking it and the browser is opened after releasing it.
class AuthState {
 public:
  using Clock = std::function<MonotonicClock::time_point()>;

  // `clock` and `random` are replaceable for tests.
  explicit AuthState(url::Url prod_url, Clock clock = MonotonicClock::now, RandomSource random = {});

  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  [[nodiscard]] const url::Url& prod_url() const { return prod_url_; }
  [[nodiscard]] MonotonicClock::time_point now() const { return clock_(); }
  [[nodiscard]] const RandomSource& random() const { return random_; }

  // Runs `step` on the flow under the lock and returns what it returns.
  template <class F>
  decltype(auto) with_flow(F&& step) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(step)(flow_);
  }

 private:
  url::Url prod_url_;
  Clock clock_;
  RandomSource random_;
  std::mutex mutex_;
  SignInFlow flow_ = Idle{};
};

// `n` bytes of the random source (asked for at most MAX_RANDOM_REQUEST bytes at a time) as
// unpadded URL-safe base64. On failure: "gagal membuat kunci acak: <the source's description>".
[[nodiscard]] std::expected<std::string, std::string> random_token(std::size_t n, const RandomSource& random);

// RFC 7636 section 4.2, S256: BASE64URL-ENCODE(SHA256(ASCII(code_verifier))), unpadded.
[[nodiscard]] std::string pkce_challenge(std::string_view verifier);

// The login page on the production origin: LOGIN_PATH with the query "challenge", "state" and
// "platform" in that order. The error is the URL parser's.
[[nodiscard]] std::expected<std::string, std::string> login_url(const url::Url& origin, std::string_view challenge,
                                                                std::string_view state);

// 16 to 128 bytes, each an ASCII letter, digit, "-" or "_".
[[nodiscard]] bool is_acceptable_code(std::string_view code);

enum class SubmitOutcome {
  Accepted,    // the flow is Ready
  NotWaiting,  // no flow was waiting; nothing changed
  Rejected,    // the flow is Failed with MSG_CODE_MISMATCH
};

// Checks `code` (and `state`, when one came back) against the waiting flow and replaces it, all
// under one holding of the lock, so two codes arriving together cannot both be accepted. The age
// of the flow is not checked here.
[[nodiscard]] SubmitOutcome submit_code(AuthState& auth, std::string_view code,
                                        std::optional<std::string_view> state);

// The first "code" and "state" members of a URL's query (application/x-www-form-urlencoded).
struct CodeAndState {
  std::optional<std::string> code;
  std::optional<std::string> state;
};
[[nodiscard]] CodeAndState code_and_state(const url::Url& url);

// Handles one batch of deep-link URLs: each "kelvarapos://auth?...&code=...&state=..." with both
// members is submitted; unless no flow was waiting, `bring_main_forward` runs (after the lock is
// released) so that the cashier sees the page again. Anything else is ignored.
void handle_sign_in_links(AuthState& auth, std::span<const std::string> urls,
                          const std::function<void()>& bring_main_forward);

}  // namespace kelvara::auth
