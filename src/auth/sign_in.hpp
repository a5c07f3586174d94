#pragma once

// Desktop sign-in through the system browser: a proof key for code exchange (RFC 7636, method
// S256), the login page address, and the one flow that waits for the login code to come back by
// deep link or by paste.

#include "core/build_config.hpp"
#include "platform/facilities/deep_link.hpp"
#include "platform/opener.hpp"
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

// Fills its buffer from a cryptographic random source; the error describes the failure.
using RandomSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;

// What a poll finds. The code and the verifier are secrets: they go to the page through auth_poll
// and nowhere else.
struct Idle {};
struct Pending {};  // a sign-in was started and its code has not come back yet
struct Ready {
  std::string code;
  std::string verifier;
};
struct Failed {
  std::string message;
};
using SignInStatus = std::variant<Idle, Pending, Ready, Failed>;

enum class SubmitOutcome {
  Accepted,    // the flow is Ready
  NotWaiting,  // no flow was waiting; nothing changed
  Rejected,    // the flow is Failed with MSG_CODE_MISMATCH
};

// The application's one sign-in, for the production origin. Its state changes only here, each
// time under one holding of the mutex: two codes arriving together cannot both be accepted, and a
// poll cannot see a half-made flow. Random values are made before taking the lock and the browser
// is opened after releasing it. Any thread.
class SignInFlow {
 public:
  using Clock = std::function<MonotonicClock::time_point()>;

  // `clock` and `random` are replaceable for tests.
  explicit SignInFlow(url::Url prod_url, Clock clock = MonotonicClock::now, RandomSource random = {});

  SignInFlow(const SignInFlow&) = delete;
  SignInFlow& operator=(const SignInFlow&) = delete;

  // Replaces whatever was there with a fresh wait and sends `opener`'s browser to the login page.
  // When the random source fails the flow stays as it was; when the browser fails ("tidak bisa
  // membuka browser: ...") the flow keeps waiting, so a code pasted by hand is still accepted.
  [[nodiscard]] std::expected<void, std::string> start(platform::Opener& opener);

  // Ready or Failed is handed out once, and the flow is Idle again. A wait longer than
  // SIGN_IN_TIMEOUT ends here, as Failed with MSG_TIMED_OUT; a code that arrives late but before
  // this poll is still accepted.
  [[nodiscard]] SignInStatus poll();

  void cancel();

  // What the cashier pasted: a bare code, or a link of the deep-link scheme whose code and state
  // are used whatever its host and path. White space around it does not count.
  [[nodiscard]] SubmitOutcome submit(std::string_view pasted);

  // One batch of deep links: each "kelvarapos://auth?...&code=...&state=..." with both members is
  // submitted; anything else is ignored. True when a waiting flow took one: accepted, or failed
  // with a message that the page collects by polling.
  bool receive_links(std::span<const platform::DeepLink> links);

 private:
  struct Waiting {
    std::string verifier;
    std::string state;
    MonotonicClock::time_point started;
  };
  using State = std::variant<Idle, Waiting, Ready, Failed>;

  // Checks `code` (and `state`, when one came back) against the waiting flow. The age of the flow
  // is not checked here.
  SubmitOutcome submit_code(std::string_view code, std::optional<std::string_view> state);

  url::Url prod_url_;
  Clock clock_;
  RandomSource random_;
  std::mutex mutex_;
  State state_ = Idle{};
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

// The first "code" and "state" members of a URL's query (application/x-www-form-urlencoded).
struct CodeAndState {
  std::optional<std::string> code;
  std::optional<std::string> state;
};
[[nodiscard]] CodeAndState code_and_state(const url::Url& url);

}  // namespace kelvara::auth
