// Desktop sign-in: the flow through the four commands and the deep links, with a recording
// browser and a clock that the test moves.

#include "auth/commands.hpp"
#include "auth/sign_in.hpp"
#include "util/codec.hpp"
#include "util/url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kelvara::auth {
namespace {

using namespace std::chrono_literals;

// Records every address it is asked to open, refused ones included, so a test can read the login
// address that the last start produced.
class RecordingOpener final : public platform::Opener {
 public:
  std::vector<std::string> opened;
  std::string failure;  // non-empty: refuse with this description
  std::expected<void, std::string> open_url(std::string_view url) override {
    opened.emplace_back(url);
    if (!failure.empty()) return std::unexpected(failure);
    return {};
  }
};

// An origin with a port plus a path, query and fragment, so the login-address test can check that
// only scheme, host and port carry over.
url::Url prod() { return *url::Url::parse("https://pos.example.test:8443/some/path?x=1#y"); }

// What the browser was sent to, taken apart.
struct LoginAddress {
  std::string origin_and_path;
  std::vector<std::pair<std::string, std::string>> query;
  // Both accessors read by position, query[0] and query[1], and at() throws when the query has
  // fewer pairs; the order they rely on is checked in
  // LoginAddressHasChallengeStateAndPlatformInOrder.
  std::string challenge() const { return query.at(0).second; }
  std::string state() const { return query.at(1).second; }
};

// search() includes the leading "?", which substr(1) drops before form decoding.
LoginAddress parse_login(const std::string& href) {
  const auto u = url::Url::parse(href);
  EXPECT_TRUE(u) << href;
  LoginAddress out;
  out.origin_and_path = u->origin().serialize() + u->pathname();
  out.query = url::form_urlencoded_parse(u->search().substr(1));
  return out;
}

// The clock lambda returns the member `now`, so an Advance step moves time just by adding to it.
// `now` and `opener` are declared before `auth`, so they already exist when `auth` is built.
struct Harness {
  MonotonicClock::time_point now{};
  RecordingOpener opener;
  SignInFlow auth{prod(), [this] { return now; }};
  // A running total of taken batches; each Link step compares it before and after, so it must move
  // by exactly 0 or 1.
  int taken = 0;

  // As the deep-link facility hands them over: picked out and parsed there, once.
  void links(std::vector<std::string> urls) {
    taken += auth.receive_links(platform::deep_link_urls(urls, build::DEEP_LINK_SCHEME));
  }
};

// Results become their compact JSON and rejections "!" plus their text. For example, a successful
// start gives "null" and a mismatch gives "!" + MSG_CODE_MISMATCH, so a single string comparison
// covers both outcomes.
std::string show(const CommandResult& r) { return r ? to_compact(*r) : "!" + r.error(); }

// CODE16 uses every kind of character the table treats as valid (letters of both cases, digits,
// "-" and "_"). With CODE128 it marks the accepted lengths; cases built from it check that 15 and
// 129 characters fail.
const std::string CODE16 = "abcdEFGH0123-_xy";
const std::string CODE128(128, 'a');
const std::string MISMATCH = "!" + std::string(MSG_CODE_MISMATCH);
const std::string NOT_WAITING = "!" + std::string(MSG_NOT_WAITING);
const std::string IDLE = R"({"status":"idle"})";
const std::string WAITING = R"({"status":"waiting"})";
const std::string ERROR_MISMATCH = R"({"status":"error","message":")" + std::string(MSG_CODE_MISMATCH) + "\"}";
const std::string TIMED_OUT = R"({"status":"error","message":")" + std::string(MSG_TIMED_OUT) + "\"}";
// The "{verifier}" placeholder is filled in by the Poll step only after that verifier has been
// checked against the latest challenge.
std::string ready(const std::string& code) {
  return R"({"status":"ready","code":")" + code + R"(","verifier":"{verifier}"})";
}

enum class Op { Start, Poll, Cancel, Submit, Link, Advance };
struct Step {
  Op op;
  // Submit: the pasted text; Link: one URL, or several separated by " | ". "{state}" stands for
  // the state of the latest start, "{state1}" for that of the first.
  std::string arg;
  // Commands: the compact result or "!" + the rejection; "{verifier}" stands for the verifier
  // that the latest start made. Link: "taken" or "" (whether a waiting flow took the batch).
  std::string expect;
  // Read only by Advance steps; every other step leaves it at zero.
  std::chrono::nanoseconds advance{};
};
struct Case {
  std::string name;
  std::vector<Step> steps;
};

// start and cancel always expect "null", the result of a command that succeeds with no value.
Step start() { return {Op::Start, "", "null"}; }
Step poll(std::string expect) { return {Op::Poll, "", std::move(expect)}; }
Step submit(std::string input, std::string expect) { return {Op::Submit, std::move(input), std::move(expect)}; }
// Maps the flag to the strings the Link step compares with: "taken" or "".
Step link(std::string urls, bool taken) { return {Op::Link, std::move(urls), taken ? "taken" : ""}; }
Step cancel() { return {Op::Cancel, "", "null"}; }
Step advance(std::chrono::nanoseconds by) { return {Op::Advance, "", "", by}; }

const std::vector<Case>& cases() {
  // Each row lists the steps and expected results for one behaviour. A row such as "exactly 600 s
  // is still waiting" shows that the limit is inclusive. The "%{state}" rows escape the state's
  // first character, so they pass only if pasted links are form-decoded.
  static const std::vector<Case> all = {
      {"poll before any start is idle", {poll(IDLE), poll(IDLE)}},
      {"start then waiting until a code arrives", {start(), poll(WAITING), poll(WAITING)}},
      {"bare code of 16 is ready once then idle",
       {start(), submit(CODE16, "null"), poll(ready(CODE16)), poll(IDLE)}},
      {"bare code of 128 is accepted", {start(), submit(CODE128, "null"), poll(ready(CODE128))}},
      {"code of 15 fails once then idle",
       {start(), submit(CODE16.substr(1), MISMATCH), poll(ERROR_MISMATCH), poll(IDLE)}},
      {"code of 129 fails", {start(), submit(CODE128 + "a", MISMATCH), poll(ERROR_MISMATCH)}},
      {"code with plus fails", {start(), submit("abcdefgh+ijklmnop", MISMATCH), poll(ERROR_MISMATCH)}},
      {"code with slash fails", {start(), submit("abcdefgh/ijklmnop", MISMATCH), poll(ERROR_MISMATCH)}},
      {"code with equals fails", {start(), submit("abcdefghijklmnop=", MISMATCH), poll(ERROR_MISMATCH)}},
      {"code with inner space fails", {start(), submit("abcdefgh ijklmnop", MISMATCH), poll(ERROR_MISMATCH)}},
      {"code with non-ASCII letter fails", {start(), submit("abcdefghijklmnoé", MISMATCH), poll(ERROR_MISMATCH)}},
      {"empty paste fails", {start(), submit(" \t ", MISMATCH), poll(ERROR_MISMATCH)}},
      {"white space around a code is ignored",
       {start(), submit("\u3000\t " + CODE16 + "\u00A0\r\n\u2029", "null"), poll(ready(CODE16))}},
      {"pasted link with any host and path gives code and state",
       {start(), submit("  kelvarapos://elsewhere/a/b?x=1&code=" + CODE16 + "&state={state}&code=zz ", "null"),
        poll(ready(CODE16))}},
      {"pasted link members are form-decoded",
       {start(), submit("kelvarapos://auth?code=" + CODE16 + "&state=%{state}", "null"), poll(ready(CODE16))}},
      {"pasted link decoding a plus makes a bad code",
       {start(), submit("kelvarapos://auth?code=abcdefgh%2Bijklmnop&state={state}", MISMATCH), poll(ERROR_MISMATCH)}},
      {"pasted link without code fails", {start(), submit("kelvarapos://auth?state={state}", MISMATCH), poll(ERROR_MISMATCH)}},
      {"pasted link without state is checked on the code alone",
       {start(), submit("kelvarapos://auth?code=" + CODE16, "null"), poll(ready(CODE16))}},
      {"pasted link with a wrong state fails",
       {start(), submit("kelvarapos://auth?code=" + CODE16 + "&state=AAAAAAAAAAAAAAAAAAAAAA", MISMATCH),
        poll(ERROR_MISMATCH)}},
      {"pasted link of another scheme is a bare code",
       {start(), submit("https://auth/?code=" + CODE16, MISMATCH), poll(ERROR_MISMATCH)}},
      {"submit without a start", {submit(CODE16, NOT_WAITING), poll(IDLE)}},
      {"second submit after success leaves ready alone",
       {start(), submit(CODE16, "null"), submit(CODE128, NOT_WAITING), poll(ready(CODE16)), poll(IDLE)}},
      {"submit after a failure is not waiting",
       {start(), submit("short", MISMATCH), submit(CODE16, NOT_WAITING), poll(ERROR_MISMATCH)}},
      {"exactly 600 s is still waiting, a nanosecond more times out once",
       {start(), advance(600s), poll(WAITING), advance(1ns), poll(TIMED_OUT), poll(IDLE), submit(CODE16, NOT_WAITING)}},
      {"code after the time-out but before a poll is accepted",
       {start(), advance(601s), submit(CODE16, "null"), poll(ready(CODE16))}},
      {"ready does not expire", {start(), submit(CODE16, "null"), advance(3600s), poll(ready(CODE16))}},
      {"cancel ends a waiting flow",
       {start(), cancel(), link("kelvarapos://auth?code=" + CODE16 + "&state={state}", false),
        submit(CODE16, NOT_WAITING), poll(IDLE)}},
      {"cancel when idle and after ready", {cancel(), start(), submit(CODE16, "null"), cancel(), poll(IDLE)}},
      {"a start replaces a ready flow", {start(), submit(CODE16, "null"), start(), poll(WAITING)}},
      {"deep link with code and state is ready and taken",
       {start(), link("kelvarapos://auth?code=" + CODE16 + "&state={state}", true), poll(ready(CODE16)), poll(IDLE)}},
      {"deep link with the state of an earlier start fails and is taken",
       {start(), start(), link("kelvarapos://auth?code=" + CODE16 + "&state={state1}", true), poll(ERROR_MISMATCH),
        poll(IDLE)}},
      {"deep link with a bad code fails and is taken",
       {start(), link("kelvarapos://auth?code=short&state={state}", true), poll(ERROR_MISMATCH)}},
      {"deep link of another host is ignored",
       {start(), link("kelvarapos://login?code=" + CODE16 + "&state={state}", false), poll(WAITING)}},
      {"deep link host compares case as received",
       {start(), link("kelvarapos://AUTH?code=" + CODE16 + "&state={state}", false), poll(WAITING)}},
      {"deep link host with more labels is ignored",
       {start(), link("kelvarapos://auth.x?code=" + CODE16 + "&state={state}", false), poll(WAITING)}},
      {"deep link without a host is ignored",
       {start(), link("kelvarapos:auth?code=" + CODE16 + "&state={state}", false), poll(WAITING)}},
      {"deep link without state is ignored",
       {start(), link("kelvarapos://auth?code=" + CODE16, false), poll(WAITING)}},
      {"deep link without code is ignored", {start(), link("kelvarapos://auth?state={state}", false), poll(WAITING)}},
      {"deep link of another scheme is ignored",
       {start(), link("https://auth/?code=" + CODE16 + "&state={state} | not a url", false), poll(WAITING)}},
      {"deep link while idle is ignored silently",
       {link("kelvarapos://auth?code=" + CODE16 + "&state=AAAAAAAAAAAAAAAAAAAAAA", false), poll(IDLE)}},
      {"deep link scheme is case-insensitive",
       {start(), link("KelvaraPOS://auth?code=" + CODE16 + "&state={state}", true), poll(ready(CODE16))}},
      {"in one batch the first good link wins and the second is not waiting",
       {start(),
        link("kelvarapos://x?code=" + CODE16 + "&state={state} | kelvarapos://auth?code=" + CODE16 +
                 "&state={state} | kelvarapos://auth?code=" + CODE128 + "&state={state}",
             true),
        poll(ready(CODE16))}},
  };
  // A function-local static, so the table is built once and INSTANTIATE_TEST_SUITE_P can read it
  // by reference.
  return all;
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// scanned again and cannot loop.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// "%{state}" percent-encodes the state's first character, so form decoding is needed to match.
std::string fill(std::string text, const std::vector<LoginAddress>& starts) {
  // With no start yet, placeholders stay literal: the "submit without a start" row pastes CODE16
  // unchanged.
  if (starts.empty()) return text;
  const auto& latest = starts.back().state();
  char escaped[4];
  // "%" plus two hex digits plus the terminator fills exactly 4 bytes. A state starting with 'A'
  // (0x41) becomes "%41" followed by the other 21 characters. This replacement must come before
  // "{state}", which is a substring of "%{state}".
  std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(latest[0]));
  text = replace_all(text, "%{state}", escaped + latest.substr(1));
  text = replace_all(text, "{state1}", starts.front().state());
  return replace_all(text, "{state}", latest);
}

class SignInFlowTest : public testing::TestWithParam<Case> {};

// Each case runs on a fresh harness; `starts` keeps every login address in order, so the
// placeholders resolve to the first and the latest start.
TEST_P(SignInFlowTest, Steps) {
  Harness h;
  std::vector<LoginAddress> starts;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.op) {
      case Op::Start: {
        EXPECT_EQ(show(auth_start(h.auth, h.opener)), step.expect);
        // Every start in the table must reach the browser; without an opened address the later
        // placeholders could not be filled.
        ASSERT_FALSE(h.opener.opened.empty());
        starts.push_back(parse_login(h.opener.opened.back()));
        break;
      }
      case Op::Poll: {
        const auto result = auth_poll(h.auth);
        ASSERT_TRUE(result);
        std::string expect = step.expect;
        // Only ready results carry a verifier. It must be 43 characters (32 bytes in unpadded
        // base64url), and its challenge must equal the one sent with the latest start, not an
        // earlier one.
        if (expect.find("{verifier}") != std::string::npos) {
          // The verifier handed out is the one whose challenge went to the login page.
          const std::string verifier = result->at("verifier").get<std::string>();
          EXPECT_EQ(verifier.size(), 43u);
          EXPECT_EQ(pkce_challenge(verifier), starts.back().challenge());
          expect = replace_all(expect, "{verifier}", verifier);
        }
        EXPECT_EQ(to_compact(*result), expect);
        break;
      }
      case Op::Cancel: EXPECT_EQ(show(auth_cancel(h.auth)), step.expect); break;
      case Op::Submit: EXPECT_EQ(show(auth_submit(h.auth, fill(step.arg, starts))), step.expect); break;
      case Op::Link: {
        std::vector<std::string> urls;
        const std::string all = fill(step.arg, starts);
        // Splits on " | ": "a | b" gives {"a", "b"}, and text without the separator gives a single
        // URL, which may be empty.
        for (std::size_t from = 0;;) {
          const auto bar = all.find(" | ", from);
          urls.push_back(all.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
          if (bar == std::string::npos) break;
          from = bar + 3;
        }
        // A batch counts once even when several links in it match, as the "first good link wins"
        // row requires.
        const int before = h.taken;
        h.links(urls);
        EXPECT_EQ(h.taken - before, step.expect == "taken" ? 1 : 0);
        break;
      }
      // Only the harness clock moves; the flow sees the new time the next time it reads its clock.
      case Op::Advance: h.now += step.advance; break;
    }
  }
}

// Parameter names may hold only letters, digits and "_", so every other character becomes "_":
// "poll before any start is idle" becomes "poll_before_any_start_is_idle".
INSTANTIATE_TEST_SUITE_P(Table, SignInFlowTest, testing::ValuesIn(cases()), [](const auto& param) {
  std::string name;
  for (char c : param.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// The login path replaces prod's "/some/path". A 43-character challenge and a 22-character state
// are 32 and 16 bytes in unpadded base64url.
TEST(SignIn, LoginAddressHasChallengeStateAndPlatformInOrder) {
  Harness h;
  ASSERT_TRUE(auth_start(h.auth, h.opener));
  ASSERT_EQ(h.opener.opened.size(), 1u);
  const auto& href = h.opener.opened[0];
  const auto login = parse_login(href);
  EXPECT_EQ(login.origin_and_path, "https://pos.example.test:8443/pos/desktop-login");
  ASSERT_EQ(login.query.size(), 3u);
  EXPECT_EQ(login.query[0].first, "challenge");
  EXPECT_EQ(login.query[1].first, "state");
  EXPECT_EQ(login.query[2].first, "platform");
  EXPECT_EQ(login.challenge().size(), 43u);
  EXPECT_EQ(login.state().size(), 22u);
  EXPECT_EQ(login.query[2].second, "linux");
  // Nothing needed escaping and nothing of the origin's path, query or fragment is kept.
  EXPECT_EQ(href, "https://pos.example.test:8443/pos/desktop-login?challenge=" + login.challenge() +
                      "&state=" + login.state() + "&platform=linux");
  // Every value stays within the base64url alphabet, which is why the full address can be compared
  // as plain text.
  for (const auto& [name, value] : login.query)
    EXPECT_TRUE(std::ranges::all_of(value, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }))
        << value;
}

// The harness passes no random source, so this checks that the default source gives different
// verifiers and states across two starts.
TEST(SignIn, TwoStartsMakeDifferentVerifiersAndStates) {
  Harness h;
  ASSERT_TRUE(auth_start(h.auth, h.opener));
  ASSERT_TRUE(auth_submit(h.auth, CODE16));
  const auto first = auth_poll(h.auth);
  ASSERT_TRUE(auth_start(h.auth, h.opener));
  ASSERT_TRUE(auth_submit(h.auth, CODE16));
  const auto second = auth_poll(h.auth);
  EXPECT_NE(first->at("verifier"), second->at("verifier"));
  EXPECT_NE(parse_login(h.opener.opened[0]).state(), parse_login(h.opener.opened[1]).state());
}

// The start is rejected, yet the flow already counts as waiting, so a code pasted by hand still
// brings it to ready.
TEST(SignIn, BrowserFailureRejectsAndKeepsWaiting) {
  Harness h;
  h.opener.failure = "no handler for https";
  EXPECT_EQ(show(auth_start(h.auth, h.opener)), "!tidak bisa membuka browser: no handler for https");
  EXPECT_EQ(show(auth_poll(h.auth)), WAITING);
  EXPECT_EQ(show(auth_submit(h.auth, CODE16)), "null");
  EXPECT_EQ(show(auth_poll(h.auth)).substr(0, 18), R"({"status":"ready",)");
}

TEST(SignIn, RandomSourceFailureRejectsAndLeavesTheFlow) {
  MonotonicClock::time_point now{};
  int calls = 0;
  int fail_at = 0;
  // The source counts its calls and fails only the call numbered fail_at; every other call fills
  // the buffer with 7s.
  RandomSource random = [&](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
    if (++calls == fail_at) return std::unexpected("entropy gone");
    std::ranges::fill(out, std::uint8_t{7});
    return {};
  };
  SignInFlow auth(prod(), [&] { return now; }, random);
  RecordingOpener opener;
  ASSERT_TRUE(auth_start(auth, opener));
  ASSERT_TRUE(auth_submit(auth, CODE16));
  // Each failing start opens no browser and leaves the earlier ready flow in place, as the checks
  // after the loop confirm.
  for (int which : {1, 2}) {  // the verifier's request, then the state's
    calls = 0;
    fail_at = which;
    EXPECT_EQ(show(auth_start(auth, opener)), "!gagal membuat kunci acak: entropy gone");
  }
  EXPECT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(show(auth_poll(auth)).substr(0, 18), R"({"status":"ready",)");
}

TEST(SignIn, RandomTokenAsksAtMost256BytesAtATime) {
  std::vector<std::size_t> requests;
  RandomSource random = [&](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
    requests.push_back(out.size());
    std::ranges::fill(out, std::uint8_t{0xFF});
    return {};
  };
  // 600 bytes arrive in requests of at most 256: 256 + 256 + 88. Each 3 bytes of 0xFF encode to
  // "____", so 200 groups give 800 characters.
  const auto token = random_token(600, random);
  ASSERT_TRUE(token);
  EXPECT_EQ(requests, (std::vector<std::size_t>{256, 256, 88}));
  EXPECT_EQ(*token, std::string(800, '_'));
  // 32 bytes give ceil(32·4/3) = 43 characters without padding; 16 bytes give 22.
  EXPECT_EQ(random_token(32, os_random)->size(), 43u);
  EXPECT_EQ(random_token(16, os_random)->size(), 22u);
}

TEST(SignIn, Rfc7636AppendixB) {
  const std::vector<std::uint8_t> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                            125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                            191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // The source copies the same 32 fixed octets each time, so the verifier and challenge below are
  // exact expected strings rather than properties.
  RandomSource random = [&](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
    std::ranges::copy(octets, out.begin());
    return {};
  };
  const auto verifier = random_token(32, random);
  ASSERT_TRUE(verifier);
  EXPECT_EQ(*verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pkce_challenge(*verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace kelvara::auth
