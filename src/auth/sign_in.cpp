/*
 * Builds the browser sign-in. It makes random verifier and state tokens, derives the PKCE
 * challenge and puts both into the login page address. `SignInFlow` is a small state machine under
 * one mutex. `start` moves it to Waiting, and `submit_code` moves it to Ready or Failed. `poll`
 * hands out either result once and returns to Idle, and it also applies the timeout. Codes come in
 * through `submit` (pasted text) or `receive_links` (deep links), and both go through
 * `submit_code`.
 */
#include "auth/sign_in.hpp"

#include "util/codec.hpp"
#include "util/text.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace kelvara::auth {

// The random source is filled in chunks. For example, n = 600 asks for 256, 256 and then 88 bytes.
// n = 0 makes no request and gives an empty token.
std::expected<std::string, std::string> random_token(std::size_t n, const RandomSource& random) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t done = 0; done < n;) {
    const std::size_t chunk = std::min(MAX_RANDOM_REQUEST, n - done);
    if (auto filled = random(std::span(bytes).subspan(done, chunk)); !filled)
      return std::unexpected("gagal membuat kunci acak: " + filled.error());
    done += chunk;
  }
  auto token = base64url_encode(bytes);
  // The raw bytes are wiped once encoded, so only the returned text holds the secret.
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

std::string pkce_challenge(std::string_view verifier) {
  return base64url_encode(sha256(verifier));
}

std::expected<std::string, std::string> login_url(const url::Url& origin, std::string_view challenge,
                                                  std::string_view state) {
  // An absolute path replaces whatever path the origin URL has.
  const auto page = url::Url::parse(LOGIN_PATH, &origin);
  if (!page) return std::unexpected(page.error());
  const std::string query = url::form_urlencoded_serialize({
      {"challenge", std::string(challenge)},
      {"state", std::string(state)},
      {"platform", std::string(PLATFORM_NAME)},
  });
  // A relative reference made only of a query keeps the login page's path and sets that query.
  const auto address = url::Url::parse("?" + query, &*page);
  if (!address) return std::unexpected(address.error());
  return address->href();
}

bool is_acceptable_code(std::string_view code) {
  if (code.size() < MIN_CODE_LEN || code.size() > MAX_CODE_LEN) return false;
  return std::ranges::all_of(code, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

CodeAndState code_and_state(const url::Url& url) {
  CodeAndState out;
  const std::string search = url.search();
  // `search()` includes the leading "?", which is dropped before form parsing. An empty search
  // parses as no members.
  const std::string_view query = search.empty() ? std::string_view() : std::string_view(search).substr(1);
  for (auto& [name, value] : url::form_urlencoded_parse(query)) {
    // Only the first "code" and the first "state" count. Later repeats are ignored.
    if (name == "code" && !out.code) out.code = std::move(value);
    else if (name == "state" && !out.state) out.state = std::move(value);
  }
  return out;
}

namespace {

bool same_state(std::string_view a, std::string_view b) {
  // The lengths are compared first, and two empty values are equal without a comparison.
  // `sodium_memcmp` compares equal-length contents in constant time.
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

bool is_sign_in_link(const url::Url& link) {
  // The path and query are not checked here. Only the scheme and the host have to match.
  return link.scheme() == build::DEEP_LINK_SCHEME && link.has_host() && link.hostname() == SIGN_IN_HOST;
}

}  // namespace

SignInFlow::SignInFlow(url::Url prod_url, Clock clock, RandomSource random)
    : prod_url_(std::move(prod_url)),
      clock_(std::move(clock)),
      random_(random ? std::move(random) : RandomSource(os_random)) {}

std::expected<void, std::string> SignInFlow::start(platform::Opener& opener) {
  auto verifier = random_token(VERIFIER_BYTES, random_);
  if (!verifier) return std::unexpected(verifier.error());
  auto state = random_token(STATE_BYTES, random_);
  if (!state) return std::unexpected(state.error());
  const auto address = login_url(prod_url_, pkce_challenge(*verifier), *state);
  if (!address) return std::unexpected(address.error());
  const auto started = clock_();
  {
    std::lock_guard lock(mutex_);
    // This overwrites any earlier state, including a Ready or Failed result that was never polled.
    state_ = Waiting{std::move(*verifier), std::move(*state), started};
  }
  if (auto opened = opener.open_url(*address); !opened)
    return std::unexpected("tidak bisa membuka browser: " + opened.error());
  return {};
}

SignInStatus SignInFlow::poll() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (auto* waiting = std::get_if<Waiting>(&state_)) {
    // With a flow started at time t, a poll at t+600s still returns Pending (the comparison is
    // <=), and a poll at t+601s returns Failed.
    if (now - waiting->started <= SIGN_IN_TIMEOUT) return Pending{};
    state_ = Idle{};
    return Failed{std::string(MSG_TIMED_OUT)};
  }
  SignInStatus found = Idle{};
  // The result is moved out and the state reset under the same lock, so two polls cannot both
  // receive it.
  if (auto* ready = std::get_if<Ready>(&state_)) found = std::move(*ready);
  else if (auto* failed = std::get_if<Failed>(&state_)) found = std::move(*failed);
  state_ = Idle{};
  return found;
}

void SignInFlow::cancel() {
  std::lock_guard lock(mutex_);
  state_ = Idle{};
}

SubmitOutcome SignInFlow::submit(std::string_view pasted) {
  const std::string_view text = trim_white_space(pasted);
  // A pasted sign-in link gives its members; its host and path do not matter here.
  if (auto link = url::Url::parse(text); link && link->scheme() == build::DEEP_LINK_SCHEME) {
    const auto [code, state] = code_and_state(*link);
    return submit_code(code.value_or(""), state ? std::optional<std::string_view>(*state) : std::nullopt);
  }
  // A bare code has no state, so only its format is checked.
  return submit_code(text, std::nullopt);
}

bool SignInFlow::receive_links(std::span<const platform::DeepLink> links) {
  bool taken = false;
  for (const auto& link : links) {
    if (!is_sign_in_link(link.url)) continue;
    const auto [code, state] = code_and_state(link.url);
    // Links without a state are skipped, so every deep link that is submitted has its state
    // checked.
    if (!code || !state) continue;
    // A Rejected link also counts as taken, because it changed the waiting flow to Failed.
    if (submit_code(*code, *state) != SubmitOutcome::NotWaiting) taken = true;
  }
  return taken;
}

SubmitOutcome SignInFlow::submit_code(std::string_view code, std::optional<std::string_view> state) {
  std::lock_guard lock(mutex_);
  auto* waiting = std::get_if<Waiting>(&state_);
  if (!waiting) return SubmitOutcome::NotWaiting;
  if (is_acceptable_code(code) && (!state || same_state(*state, waiting->state))) {
    // The verifier is moved out of the Waiting state before `state_` is overwritten, which would
    // otherwise destroy it.
    std::string verifier = std::move(waiting->verifier);
    state_ = Ready{std::string(code), std::move(verifier)};
    return SubmitOutcome::Accepted;
  }
  // One bad code ends the flow: a guessed or stale code cannot be retried against it.
  state_ = Failed{std::string(MSG_CODE_MISMATCH)};
  return SubmitOutcome::Rejected;
}

}  // namespace kelvara::auth
