/*
 * Tests for the bridge that takes page messages, checks them against access rules and size limits,
 * decodes arguments and hands them to registered handlers. The BridgeTest fixture registers a few
 * main-thread and async handlers on a Dispatcher, feeds messages to a Bridge either whole or in
 * parts, and records each reply through a Reply that writes into an Outcome. Async replies land
 * only when the test drains the queued main thread, so helpers loop on wait_and_drain until a
 * reply shows. The last tests cover Reply's single answer and Runtime::run_blocking on its own.
 */
#include "core/acl.hpp"
#include "core/bridge.hpp"
#include "core/dispatch.hpp"
#include "core/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace kelvara {
namespace {

using ::testing::HasSubstr;

// What a page's promise ended with; counts replies so a second one shows.
struct Outcome {
  // Stays at 1 for a normal call; a 2 would mean the bridge answered one call twice.
  int replies = 0;
  CommandResult result;
};

// The lambda holds a reference, so the Outcome must still be alive when the reply arrives, which
// for async commands is during a later drain.
Reply recording(Outcome& outcome) {
  return Reply([&outcome](CommandResult r) {
    ++outcome.replies;
    outcome.result = std::move(r);
  });
}

constexpr const char* kProd = "https://localhost:8443";

// Stand-ins for the rooms' argument records.
struct UrlArgs {
  std::string url;
  // A missing or non-string "url" passes the reader's error text through unchanged; the tests
  // expect the bridge to prefix it with "invalid args `url` for command ...".
  static std::expected<UrlArgs, std::string> decode(ArgReader& reader) {
    auto url = reader.string("url");
    if (!url) return std::unexpected(url.error());
    return UrlArgs{*url};
  }
};

// Accepts objects with an integer "paperMm".
std::expected<int, std::string> paper_of(const Json& v) {
  // The type_mismatch text is what the tests expect for {"config":5}: "invalid type: integer `5`,
  // expected struct PrinterConfig".
  if (!v.is_object()) return std::unexpected(type_mismatch(v, "struct PrinterConfig"));
  if (!v.contains("paperMm")) return std::unexpected("missing field `paperMm`");
  return v.at("paperMm").get<int>();
}

struct ConfigArgs {
  std::optional<int> paper;
  static std::expected<ConfigArgs, std::string> decode(ArgReader& reader) {
    // Absent and null "config" both come back as an empty optional, which the handler records as
    // -1.
    auto paper = reader.optional_object<int>("config", paper_of);
    if (!paper) return std::unexpected(paper.error());
    return ConfigArgs{*paper};
  }
};

struct PrintArgs {
  std::string png;
  std::optional<int> paper;
  static std::expected<PrintArgs, std::string> decode(ArgReader& reader) {
    auto png = reader.string("png");
    if (!png) return std::unexpected(png.error());
    // "png" is read first, so a call missing it reports that error even when "config" is also bad.
    auto paper = reader.optional_object<int>("config", paper_of);
    if (!paper) return std::unexpected(paper.error());
    return PrintArgs{*png, *paper};
  }
};

// One part of a call sent in parts, as the bridge's script sends it.
struct Piece {
  std::string command;
  std::string text;
  std::string call;
  std::uint32_t index;
  bool more;
  // Defaults make a piece come from the production page in the main window unless a test overrides
  // them.
  std::string origin = kProd;
  std::string window = "main";
};

// The address of a page at `origin`, as the tests' callers have it.
std::string page_of(const std::string& origin) { return origin + "/kasir"; }

class BridgeTest : public ::testing::Test {
 protected:
  // The handlers' results are simple so that tests can tell which path ran: app_info returns fixed
  // JSON, open_external and printer_config_set record their arguments, and print_raster echoes
  // "png/paper".
  BridgeTest() {
    auto prod = url::Url::parse(kProd);
    EXPECT_TRUE(prod) << prod.error();
    // On a parse failure the EXPECT reports it, and prod_ stays default so later asserts fail
    // instead of the constructor aborting.
    if (prod) prod_ = *prod;
    dispatcher_.register_main<NoArgs>("app_info", [](const Caller&, NoArgs) -> CommandResult {
      return Json{{"version", "0.3.1"}, {"platform", "linux"}, {"arch", "x86_64"}};
    });
    dispatcher_.register_main<UrlArgs>("open_external", [this](const Caller&, UrlArgs args) -> CommandResult {
      opened_.push_back(args.url);
      return nullptr;
    });
    dispatcher_.register_main<NoArgs>("toggle_fullscreen", [](const Caller&, NoArgs) -> CommandResult {
      // Shows that a throwing main-thread handler is turned into the reply "task panicked: boom".
      throw std::runtime_error("boom");
    });
    dispatcher_.register_main<ConfigArgs>("printer_config_set", [this](const Caller&, ConfigArgs args) -> CommandResult {
      configs_.push_back(args.paper.value_or(-1));
      return nullptr;
    });
    // Runs as a coroutine on the runtime; its reply reaches the page only when main_ is drained.
    dispatcher_.register_async<PrintArgs>("print_raster", [](Caller, PrintArgs args) -> asio::awaitable<CommandResult> {
      co_return Json(args.png + "/" + std::to_string(args.paper.value_or(-1)));
    });
  }

  // Until this runs, the bridge has no capability and refuses every command.
  void allow_production() { ASSERT_TRUE(bridge_.add_capability(pos_remote_capability(prod_))); }

  Outcome call(std::string name, const Json& args, std::string origin = kProd, std::string window = "main",
               std::optional<std::string> page = std::nullopt) {
    return call_text(std::move(name), args.dump(), std::move(origin), std::move(window), std::move(page));
  }

  // `page`: the calling document's address, by default a page of `origin`.
  Outcome call_text(std::string name, std::string args, std::string origin = kProd, std::string window = "main",
                    std::optional<std::string> page = std::nullopt) {
    Outcome outcome;
    // With no explicit page, the caller's address is "<origin>/kasir", a production path when
    // origin is kProd.
    std::string url = page ? std::move(*page) : page_of(origin);
    bridge_.receive(BridgeMessage{std::move(window), std::move(origin), std::move(url), std::move(name), std::move(args)},
                    recording(outcome));
    return outcome;
  }

  // An async command's reply arrives through the main thread.
  Outcome call_async(std::string name, const Json& args) { return call_async_text(std::move(name), args.dump()); }
  Outcome call_async_text(std::string name, std::string args) {
    Outcome outcome = call_text(std::move(name), std::move(args));
    // A main-thread handler would have replied inside receive; for async commands a reply here
    // would mean it skipped the main thread.
    EXPECT_EQ(outcome.replies, 0) << "an async reply must come through the main thread";
    // Drains until a reply lands or a drain handles nothing within ten seconds, so a lost reply
    // fails the test rather than hanging it.
    while (outcome.replies == 0 && main_.wait_and_drain(std::chrono::seconds(10)) > 0) {
    }
    return outcome;
  }

  // Sends one part; a call completed by it is dispatched, and an async reply waited for.
  Outcome send(const Piece& piece) {
    Outcome outcome;
    // Every piece is checked against the same window, origin and page rules as a whole message.
    bridge_.receive_part(BridgeMessage{piece.window, piece.origin, page_of(piece.origin), piece.command, piece.text},
                         MessagePart{piece.call, piece.index, piece.more}, recording(outcome));
    while (outcome.replies == 0 && main_.wait_and_drain(std::chrono::seconds(10)) > 0) {
    }
    // Each piece, kept or final, must get exactly one reply.
    EXPECT_EQ(outcome.replies, 1);
    return outcome;
  }

  url::Url prod_;
  Runtime runtime_{2, 2};
  QueuedMainThread main_;
  Dispatcher dispatcher_{runtime_, main_};
  // The second argument is the origin the case table treats as the packaged page.
  Bridge bridge_{dispatcher_, "kelvara://app"};
  std::vector<std::string> opened_;
  std::vector<int> configs_;
};

TEST_F(BridgeTest, EverythingIsRefusedUntilTheCapabilityExists) {
  for (const auto& command : COMMANDS) {
    // Empty arguments are enough because the ACL refusal comes before any decoding.
    const auto outcome = call(std::string(command.name), Json::object());
    ASSERT_EQ(outcome.replies, 1);
    EXPECT_EQ(outcome.result.error(), "Command " + std::string(command.name) + " not allowed by ACL");
  }
}

TEST_F(BridgeTest, CapabilityGrantsEveryCommandToProductionPages) {
  allow_production();
  const auto cap = pos_remote_capability(prod_);
  EXPECT_EQ(cap.identifier, "pos-remote");
  EXPECT_TRUE(cap.local);
  EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(cap.remote_urls, std::vector<std::string>{"https://localhost:8443/*"});
  // The index checks pin the first, tenth and last permission names, so any change to the order or
  // count shows up.
  ASSERT_EQ(cap.permissions.size(), 23u);
  EXPECT_EQ(cap.permissions.front(), "allow-app-info");
  EXPECT_EQ(cap.permissions[9], "allow-printer-list");
  EXPECT_EQ(cap.permissions.back(), "allow-print-test-page");

  const auto outcome = call("app_info", Json::object());
  ASSERT_EQ(outcome.replies, 1);
  // Checks the key order of the handler's JSON as well as its content.
  EXPECT_EQ(to_compact(*outcome.result), R"({"version":"0.3.1","platform":"linux","arch":"x86_64"})");
}

TEST_F(BridgeTest, AccessDependsOnWindowAndTheCallingDocumentsOriginAndAddress) {
  allow_production();
  struct Case {
    const char* what;
    const char* window;
    const char* origin;
    const char* page;  // null: a page of `origin`
    bool allowed;
  };
  // Access needs all three to agree: window "main", an origin that matches the pattern or the
  // packaged origin, and a page address on that same origin. A document with a matching origin but
  // a blob:, about: or data: address is refused, and so is a production address reported under
  // another or opaque origin.
  const Case cases[] = {
      {"production origin", "main", "https://localhost:8443", nullptr, true},
      {"production page with a query", "main", "https://localhost:8443", "https://localhost:8443/kasir?x=1#y", true},
      {"packaged page", "main", "kelvara://app", "kelvara://app/index.html", true},
      {"another port", "main", "https://localhost:8444", nullptr, false},
      {"default port", "main", "https://localhost", nullptr, false},
      {"plain http", "main", "http://localhost:8443", nullptr, false},
      {"another origin", "main", "https://www.google.com", nullptr, false},
      {"subdomain", "main", "https://a.localhost:8443", nullptr, false},
      {"lookalike prefix", "main", "https://localhost:84430", nullptr, false},
      {"opaque origin of a sandboxed document", "main", "null", nullptr, false},
      {"sandboxed production page", "main", "null", "https://localhost:8443/kasir", false},
      {"empty origin", "main", "", nullptr, false},
      {"not an origin", "main", "not a url", nullptr, false},
      // Documents of the production origin without a production address.
      {"blob: document", "main", kProd, "blob:https://localhost:8443/0b6f3c1e-8d1a-4c55-9a51-5d1c4e2b7f10", false},
      {"about:blank frame", "main", kProd, "about:blank", false},
      {"about:srcdoc frame", "main", kProd, "about:srcdoc", false},
      {"data: document", "main", kProd, "data:text/html,x", false},
      {"empty address", "main", kProd, "", false},
      {"production address, another origin", "main", "https://www.google.com", "https://localhost:8443/kasir", false},
      {"packaged origin, blob: document", "main", "kelvara://app", "blob:kelvara://app/0b6f3c1e", false},
      {"packaged origin, about:blank frame", "main", "kelvara://app", "about:blank", false},
      {"packaged address, production origin", "main", kProd, "kelvara://app/index.html", false},
      {"packaged page, other window", "other", "kelvara://app", "kelvara://app/index.html", false},
      {"production origin, a pop-up", "popup", "https://localhost:8443", nullptr, false},
      {"production origin, no window", "", "https://localhost:8443", nullptr, false},
  };
  for (const auto& c : cases) {
    const auto outcome = call("app_info", Json::object(), c.origin, c.window,
                              c.page ? std::optional<std::string>(c.page) : std::nullopt);
    ASSERT_EQ(outcome.replies, 1) << c.what;
    if (c.allowed) EXPECT_TRUE(outcome.result) << c.what;
    else EXPECT_EQ(outcome.result.error(), "Command app_info not allowed by ACL") << c.what;
  }
}

TEST_F(BridgeTest, MessagesOverTheLimitAreRefusedBeforeAnythingElse) {
  allow_production();
  // The largest receipt the print path accepts fits.
  const std::string receipt(11'184'814, 'A');
  const auto fits = call_async("print_raster", Json{{"png", receipt}});
  ASSERT_TRUE(fits.result) << fits.result.error();
  const std::string huge(MAX_MESSAGE_BYTES + 1, ' ');
  // The disallowed origin gets the size error and not the ACL error, which shows size is checked
  // first.
  for (const char* origin : {kProd, "https://evil.example"}) {
    const auto outcome = call_text("app_info", huge, origin);
    ASSERT_EQ(outcome.replies, 1);
    EXPECT_EQ(outcome.result.error(), message_too_large_text());
  }
  EXPECT_EQ(message_too_large_text(), "invalid IPC payload: message larger than 12582912 bytes");
}

TEST_F(BridgeTest, MalformedArgumentTextIsAPayloadError) {
  allow_production();
  // Unbalanced brace, out-of-range number at top level and inside an object, trailing comma, and
  // empty text; none may reach the handler.
  for (const char* text : {"{", "1e999999", R"({"url":1e400})", R"({"url":"x",})", ""}) {
    opened_.clear();
    const auto outcome = call_text("open_external", text);
    ASSERT_EQ(outcome.replies, 1) << text;
    ASSERT_FALSE(outcome.result) << text;
    EXPECT_THAT(outcome.result.error(), ::testing::StartsWith("invalid IPC payload: ")) << text;
    EXPECT_TRUE(opened_.empty());
  }
  // An async command with well-formed but incomplete arguments reports a decode error, not a
  // payload error.
  EXPECT_THAT(call_async("print_raster", Json::object()).result.error(), HasSubstr("missing required key png"));
}

TEST_F(BridgeTest, AnObjectArgumentThatNamesAMemberTwiceIsRefused) {
  allow_production();
  // Repeated members inside an object argument are caught even though the JSON text itself parses.
  EXPECT_EQ(call_text("printer_config_set", R"({"config":{"paperMm":58,"paperMm":80}})").result.error(),
            "invalid args `config` for command `printer_config_set`: duplicate field `paperMm`");
  EXPECT_EQ(call_async_text("print_raster", R"({"png":"x","config":{"paperMm":58,"paperMm":80}})").result.error(),
            "invalid args `config` for command `print_raster`: duplicate field `paperMm`");
  // Only object arguments: a repeated top-level member keeps its last value, as before.
  EXPECT_TRUE(call_text("printer_config_set", R"({"config":{"paperMm":58},"x":1,"x":2})").result);
  EXPECT_EQ(configs_.back(), 58);
}

TEST_F(BridgeTest, AThrowingHandlerAnswersAndTheProgramGoesOn) {
  allow_production();
  const auto outcome = call("toggle_fullscreen", Json::object());
  ASSERT_EQ(outcome.replies, 1);
  EXPECT_EQ(outcome.result.error(), "task panicked: boom");
  // The next call still succeeds, so the exception did not leave the dispatcher stuck.
  EXPECT_TRUE(call("app_info", Json::object()).result);
}

TEST_F(BridgeTest, DefaultPortProductionDoesNotMatchExplicitPorts) {
  const auto prod = url::Url::parse("https://pos.example.com/");
  ASSERT_TRUE(prod);
  EXPECT_EQ(origin_pattern(*prod), "https://pos.example.com/*");
  // For https the explicit :443 is the default port, so it matches the portless pattern; :8443
  // does not.
  EXPECT_TRUE(url_pattern_matches("https://pos.example.com/*", "https://pos.example.com:443/x"));
  EXPECT_FALSE(url_pattern_matches("https://pos.example.com/*", "https://pos.example.com:8443/x"));
}

TEST_F(BridgeTest, NamesAreMatchedExactly) {
  allow_production();
  // Case changes, surrounding spaces, prefixes, unknown names and the empty name all get the ACL
  // refusal, not "not found".
  for (const char* name : {"APP_INFO", "app_info ", " app_info", "App_info", "app", "no_such_command_here", ""}) {
    const auto outcome = call(name, Json::object());
    ASSERT_EQ(outcome.replies, 1) << name;
    EXPECT_EQ(outcome.result.error(), "Command " + std::string(name) + " not allowed by ACL") << name;
  }
}

TEST_F(BridgeTest, CommandsWithoutAHandlerAreNotFound) {
  allow_production();
  // Passing the ACL but having no registered handler in this fixture gives "not found" rather than
  // an ACL refusal.
  const auto outcome = call("pin_accounts", Json::object());
  ASSERT_EQ(outcome.replies, 1);
  EXPECT_EQ(outcome.result.error(), "Command pin_accounts not found");
  EXPECT_EQ(call("update_check", Json::object()).result.error(), "Command update_check not found");
}

TEST_F(BridgeTest, DecodesArgumentsWithExactRejections) {
  allow_production();
  const std::string prefix = "invalid args `url` for command `open_external`: ";
  struct Case {
    Json args;
    std::string error;  // empty: accepted
  };
  // Extra keys are ignored, key names are case-sensitive, and a top-level array is treated as
  // having no "url" key at all.
  const Case cases[] = {
      {{{"url", "https://example.com"}}, ""},
      {{{"url", "https://example.com"}, {"x", 1}}, ""},
      {Json::object(), prefix + "command open_external missing required key url"},
      {{{"url", 5}}, prefix + "invalid type: integer `5`, expected a string"},
      {{{"url", nullptr}}, prefix + "invalid type: null, expected a string"},
      {{{"url", Json::array({"a"})}}, prefix + "invalid type: sequence, expected a string"},
      {{{"URL", "https://example.com"}}, prefix + "command open_external missing required key url"},
      {Json::array({"https://example.com"}), prefix + "command open_external missing required key url"},
  };
  for (const auto& c : cases) {
    opened_.clear();
    const auto outcome = call("open_external", c.args);
    ASSERT_EQ(outcome.replies, 1) << c.args;
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.result) << c.args;
      EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com"});
    } else {
      EXPECT_EQ(outcome.result.error(), c.error) << c.args;
      EXPECT_TRUE(opened_.empty()) << "a rejected call must not run";
    }
  }
}

TEST_F(BridgeTest, OptionalConfigAcceptsAbsentAndNull) {
  allow_production();
  EXPECT_TRUE(call("printer_config_set", Json::object()).result);
  EXPECT_TRUE(call("printer_config_set", {{"config", nullptr}}).result);
  EXPECT_TRUE(call("printer_config_set", {{"config", {{"paperMm", 58}}}}).result);
  // Absent and null both record -1; only the object gives 58.
  EXPECT_EQ(configs_, (std::vector<int>{-1, -1, 58}));
  EXPECT_EQ(call("printer_config_set", {{"config", 5}}).result.error(),
            "invalid args `config` for command `printer_config_set`: invalid type: integer `5`, expected struct "
            "PrinterConfig");
}

TEST_F(BridgeTest, AsyncCommandsReplyThroughTheMainThread) {
  allow_production();
  // With no config the paper is -1, so the echo is "abc/-1".
  EXPECT_EQ(*call_async("print_raster", {{"png", "abc"}}).result, "abc/-1");
  EXPECT_EQ(*call_async("print_raster", {{"png", "abc"}, {"config", {{"paperMm", 80}}}}).result, "abc/80");
  // The first failing argument stops decoding; the error arrives from the task.
  EXPECT_EQ(call_async("print_raster", {{"config", 1}}).result.error(),
            "invalid args `png` for command `print_raster`: command print_raster missing required key png");
  // An empty config object reaches paper_of and fails on its missing "paperMm".
  EXPECT_EQ(call_async("print_raster", {{"png", "x"}, {"config", Json::object()}}).result.error(),
            "invalid args `config` for command `print_raster`: missing field `paperMm`");
}

TEST_F(BridgeTest, OverlappingAsyncCallsAllReply) {
  allow_production();
  constexpr int kCalls = 50;
  std::vector<Outcome> outcomes(kCalls);
  // All 50 calls are queued before any drain, so their tasks overlap on the runtime.
  for (int i = 0; i < kCalls; ++i)
    bridge_.receive(BridgeMessage{"main", kProd, page_of(kProd), "print_raster", Json{{"png", std::to_string(i)}}.dump()},
                    recording(outcomes[i]));
  int answered = 0;
  // Recounts after each drain and stops once all 50 have answered or a drain finds nothing.
  while (answered < kCalls && main_.wait_and_drain(std::chrono::seconds(10)) > 0)
    answered = static_cast<int>(std::ranges::count_if(outcomes, [](const Outcome& o) { return o.replies > 0; }));
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(outcomes[i].replies, 1);
    // Each reply matches its own call's number, so replies were not crossed.
    EXPECT_EQ(*outcomes[i].result, std::to_string(i) + "/-1");
  }
}

TEST_F(BridgeTest, ACallInPartsIsDispatchedOnceItsLastPartIsIn) {
  allow_production();
  const std::string args = Json{{"png", std::string(3 * 1000, 'Q') + "\u00e9"}}.dump();
  // The cuts at byte offsets 1000 and 2000 fall inside the run of Q, and the last piece carries
  // the é.
  const std::vector<std::string> pieces{args.substr(0, 1000), args.substr(1000, 1000), args.substr(2000)};
  for (std::uint32_t i = 0; i + 1 < pieces.size(); ++i) {
    const auto kept = send(Piece{"print_raster", pieces[i], "a1", i, true});
    ASSERT_TRUE(kept.result) << kept.result.error();
    // Kept parts are answered at once with null; only the final part runs the command.
    EXPECT_TRUE(kept.result->is_null()) << "a part is acknowledged with null";
  }
  const auto done = send(Piece{"print_raster", pieces[2], "a1", 2, false});
  ASSERT_TRUE(done.result) << done.result.error();
  EXPECT_EQ(*done.result, std::string(3 * 1000, 'Q') + "\u00e9/-1");
}

TEST_F(BridgeTest, PartsThatDoNotContinueTheirCallEndIt) {
  allow_production();
  struct Case {
    const char* what;
    Piece second;
    std::string error;
  };
  // Each case breaks call "t" in one way and expects the call to be dropped. For the whole-call
  // case the first part is 7 bytes and the second MAX_MESSAGE_BYTES - 4, which adds up to 3 bytes
  // over the limit even though each part fits alone.
  const Case cases[] = {
      {"a part out of order", {"print_raster", "x", "t", 2, true}, "invalid IPC message"},
      {"a part repeated", {"print_raster", "x", "t", 0, true}, "invalid IPC message"},
      {"another command", {"app_info", "x", "t", 1, false}, "invalid IPC message"},
      {"the whole call over the limit", {"print_raster", std::string(MAX_MESSAGE_BYTES - 4, 'x'), "t", 1, false},
       message_too_large_text()},
      {"one part over the limit", {"print_raster", std::string(MAX_MESSAGE_BYTES + 1, 'x'), "t", 1, false},
       message_too_large_text()},
  };
  for (const auto& c : cases) {
    // Every case starts call "t" afresh with the 7-byte text {"png":.
    ASSERT_TRUE(send(Piece{"print_raster", "{\"png\":", "t", 0, true}).result) << c.what;
    EXPECT_EQ(send(c.second).result.error(), c.error) << c.what;
    // The call is gone: its next part starts nothing.
    EXPECT_EQ(send(Piece{"print_raster", "\"x\"}", "t", 1, false}).result.error(), "invalid IPC message") << c.what;
  }
  // A final part for a call that never started is refused even with a later index.
  EXPECT_EQ(send(Piece{"print_raster", "{}", "never-started", 3, false}).result.error(), "invalid IPC message");
  // Empty and 65-character call names are refused even on a first part that would complete the
  // call.
  for (const std::string& name : {std::string(), std::string(65, 'n')})
    EXPECT_EQ(send(Piece{"print_raster", "{}", name, 0, false}).result.error(), "invalid IPC message");
}

TEST_F(BridgeTest, OnlyTheCallerThatStartedACallCanAddToIt) {
  allow_production();
  // A second capability lets print_raster run from another origin and window, so its piece passes
  // the ACL and reaches the part store.
  ASSERT_TRUE(bridge_.add_capability(Capability{"other", "", false, {"other"}, {"https://other.example/*"},
                                                {"allow-print-raster"}, std::nullopt}));
  // Starts call "t" with {"png":"ab; the final part c"} below completes it to {"png":"abc"}.
  ASSERT_TRUE(send(Piece{"print_raster", R"({"png":"ab)", "t", 0, true}).result);
  // Refused callers are answered before anything is kept.
  EXPECT_EQ(send(Piece{"print_raster", "EVIL", "t", 1, true, "https://evil.example"}).result.error(),
            "Command print_raster not allowed by ACL");
  // An allowed caller elsewhere using the same call name has a call of its own, not this one.
  EXPECT_EQ(send(Piece{"print_raster", "EVIL", "t", 1, true, "https://other.example", "other"}).result.error(),
            "invalid IPC message");
  const auto last = send(Piece{"print_raster", R"(c"})", "t", 1, false});
  ASSERT_TRUE(last.result) << last.result.error();
  EXPECT_EQ(*last.result, "abc/-1");
}

TEST_F(BridgeTest, StartingOneCallTooManyDropsTheOldest) {
  allow_production();
  // Starts MAX_CALLS_IN_PARTS + 1 calls, one more than are kept, so c0, the oldest, is dropped.
  for (std::size_t i = 0; i <= MAX_CALLS_IN_PARTS; ++i)
    ASSERT_TRUE(send(Piece{"print_raster", R"({"png":"x"})", "c" + std::to_string(i), 0, true}).result);
  EXPECT_EQ(send(Piece{"print_raster", "", "c0", 1, false}).result.error(), "invalid IPC message");
  // An empty final part still completes the call from its stored text {"png":"x"}.
  EXPECT_EQ(*send(Piece{"print_raster", "", "c" + std::to_string(MAX_CALLS_IN_PARTS), 1, false}).result, "x/-1");
}

TEST(Reply, AnswersOnlyOnce) {
  int replies = 0;
  Reply reply([&](CommandResult) { ++replies; });
  // The copy answers for the same call, so its later error reply is dropped.
  Reply copy = reply;
  reply(Json(nullptr));
  copy(std::unexpected("late"));
  EXPECT_EQ(replies, 1);
}

TEST(Runtime, RunBlockingTurnsAFailedWorkerIntoText) {
  Runtime runtime(1, 1);
  std::promise<std::expected<int, std::string>> done;
  runtime.spawn([&]() -> asio::awaitable<void> {
    // The worker's exception comes back as an error value in the coroutine, not as a thrown
    // exception.
    auto result = co_await runtime.run_blocking([]() -> int { throw std::runtime_error("boom"); });
    done.set_value(result);
  });
  const auto result = done.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "task panicked: boom");
}

TEST(Runtime, RunBlockingKeepsCapturedValuesIntact) {
  Runtime runtime(1, 1);
  std::promise<std::expected<std::size_t, std::string>> done;
  runtime.spawn([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> job(1000, 7);
    // Both captures are moved into the worker; the result of 100 + 1000 = 1100 shows neither was
    // emptied on the way.
    auto work = [text = std::string(100, 'x'), job = std::move(job)] { return text.size() + job.size(); };
    auto result = co_await runtime.run_blocking(std::move(work));
    done.set_value(result);
  });
  EXPECT_EQ(done.get_future().get(), 1100u);
}

}  // namespace
}  // namespace kelvara
