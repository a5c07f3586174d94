#include "auth/sign_in.hpp"

#include "util/codec.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace kelvara::auth {

AuthState::AuthState(url::Url prod_url, Clock clock, RandomSource random)
    : prod_url_(std::move(prod_url)),
      clock_(std::move(clock)),
      random_(random ? std::move(random) : RandomSource(os_random)) {}

std::expected<std::string, std::string> random_token(std::size_t n, const RandomSource& random) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t done = 0; done < n;) {
    const std::size_t chunk = std::min(MAX_RANDOM_REQUEST, n - done);
    if (auto filled = random(std::span(bytes).subspan(done, chunk)); !filled)
      return std::unexpected("gagal membuat kunci acak: " + filled.error());
    done += chunk;
  }
  auto token = base64url_encode(bytes);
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

namespace {

bool same_state(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

SubmitOutcome submit_code(AuthState& auth, std::string_view code, std::optional<std::string_view> state) {
  return auth.with_flow([&](SignInFlow& flow) {
    auto* waiting = std::get_if<Waiting>(&flow);
    if (!waiting) return SubmitOutcome::NotWaiting;
    if (is_acceptable_code(code) && (!state || same_state(*state, waiting->state))) {
      std::string verifier = std::move(waiting->verifier);
      flow = Ready{std::string(code), std::move(verifier)};
      return SubmitOutcome::Accepted;
    }
    // One bad code ends the flow: a guessed or stale code cannot be retried against it.
    flow = Failed{std::string(MSG_CODE_MISMATCH)};
    return SubmitOutcome::Rejected;
  });
}

CodeAndState code_and_state(const url::Url& url) {
  CodeAndState out;
  const std::string search = url.search();
  const std::string_view query = search.empty() ? std::string_view() : std::string_view(search).substr(1);
  for (auto& [name, value] : url::form_urlencoded_parse(query)) {
    if (name == "code" && !out.code) out.code = std::move(value);
    else if (name == "state" && !out.state) out.state = std::move(value);
  }
  return out;
}

void handle_sign_in_links(AuthState& auth, std::span<const std::string> urls,
                          const std::function<void()>& bring_main_forward) {
  for (const auto& text : urls) {
    const auto link = url::Url::parse(text);
    if (!link || link->scheme() != build::DEEP_LINK_SCHEME || !link->has_host() || link->hostname() != SIGN_IN_HOST) continue;
    const auto [code, state] = code_and_state(*link);
    if (!code || !state) continue;
    if (submit_code(auth, *code, *state) == SubmitOutcome::NotWaiting) continue;
    // Accepted, or failed with a message that the page collects by polling: either way the
    // cashier should see the page again.
    if (bring_main_forward) bring_main_forward();
  }
}

}  // namespace kelvara::auth
