// The libcurl client against servers on loopback.
#include "updater/http.hpp"

#include "updater_test_support.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kelvara::updater {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// "status body" or "ERR " and the error.
std::string fetch(CurlHttpClient& client, const std::string& url, std::size_t max_bytes = 1024,
                  std::chrono::milliseconds timeout = 30s) {
  // Builds the request from the URL, an Accept value of application/octet-stream, the byte limit
  // and the time-out, and leaves the last field empty. Every test compares one string, so a
  // success and an error differ only by the ERR prefix.
  const auto response = client.get({url, "application/octet-stream", max_bytes, timeout, {}});
  if (!response) return "ERR " + response.error().text;
  return std::to_string(response->status) + " " + text_of(response->body);
}

// Every case runs on one client in turn. A failed request therefore leaves the client usable:
// /moved still answers after /big was refused.
TEST(CurlHttpClient, AnswersLimitsAndRedirects) {
  LoopbackHttpServer server;
  const std::string big(2000, 'b');
  server.serve("/ok", {200, "hello", {}});
  server.serve("/missing", {404, "no", {}});
  server.serve("/big", {200, big, {}});
  // Both 2000-byte bodies are over the default limit of 1024. Whatever the extra serving options
  // change, both end in the same size error.
  server.serve("/big-unannounced", {200, big, {}, false, true});
  // Exactly 1024 bytes is accepted, so the limit is inclusive: 1024 passes and 1025 would not.
  server.serve("/exact", {200, std::string(1024, 'e'), {}});
  server.serve("/moved", {302, "", {"Location: /ok"}});
  // A redirect to itself runs into the redirect cap, reported in libcurl's own words.
  server.serve("/loop", {302, "", {"Location: /loop"}});
  // libcurl refuses a redirect to ftp. A direct ftp URL, tested below, is refused by the client's
  // own scheme check instead, with a different text.
  server.serve("/to-ftp", {302, "", {"Location: ftp://127.0.0.1/x"}});
  CurlHttpClient client;
  const std::pair<std::string, std::string> cases[] = {
      {"/ok", "200 hello"},
      {"/missing", "404 no"},
      {"/big", "ERR response larger than 1024 bytes"},
      {"/big-unannounced", "ERR response larger than 1024 bytes"},
      {"/exact", "200 " + std::string(1024, 'e')},
      {"/moved", "200 hello"},
      {"/loop", "ERR Maximum (5) redirects followed"},
      {"/to-ftp", "ERR Protocol \"ftp\" not supported or disabled in libcurl"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(fetch(client, server.base() + path), expected) << path;

  // Schemes other than http are rejected before any transfer, and the whole URL is quoted in
  // backquotes.
  EXPECT_EQ(fetch(client, "ftp://127.0.0.1/x"), "ERR unsupported URL scheme in `ftp://127.0.0.1/x`");
  EXPECT_EQ(fetch(client, "file:///etc/passwd"), "ERR unsupported URL scheme in `file:///etc/passwd`");
  // Nothing listens on this port. Only the start of the message is fixed, because libcurl's text
  // goes on after the port number.
  const auto port = closed_port();
  EXPECT_TRUE(fetch(client, "http://127.0.0.1:" + std::to_string(port) + "/").starts_with(
      "ERR Failed to connect to 127.0.0.1 port " + std::to_string(port)));
  // The Accept header names what is asked for.
  ASSERT_FALSE(server.requests().empty());
  // The first recorded request carries the Accept value that fetch passed in.
  EXPECT_EQ(server.requests().front().accept, "application/octet-stream");
}

// libcurl is loaded at the first request; a library that cannot serve is a connection not made,
// and the same request with the real library goes through afterwards.
TEST(CurlHttpClient, ALibraryThatCannotServeIsNoConnection) {
  LoopbackHttpServer server;
  server.serve("/ok", {200, "hello", {}});
  const std::pair<std::string, std::string> cases[] = {
      {"libkelvara-no-such-curl.so.4", "cannot load libkelvara-no-such-curl.so.4: libkelvara-no-such-curl.so.4: "
                                       "cannot open shared object file: No such file or directory"},
      {"libz.so.1", "cannot use libz.so.1: it has no curl_global_init"},
  };
  for (const auto& [library, expected] : cases) {
    // The fourth argument names the shared library to load in place of libcurl.
    CurlHttpClient client(steady_clock(), "kelvara-pos", std::nullopt, library);
    for (int attempt = 0; attempt < 2; ++attempt) {  // tried again at each request, failing the same way
      const auto response = client.get({server.base() + "/ok", "application/json", 1024, 30s, {}});
      ASSERT_FALSE(response) << library;
      // A library that fails to load is reported as a Connection error, like an unreachable
      // server. The text differs between a missing file and a library without curl_global_init.
      EXPECT_EQ(response.error(), (HttpError{HttpError::Kind::Connection, expected}));
    }
  }
  // No request ever left the clients whose library failed.
  EXPECT_TRUE(server.requests().empty());
  CurlHttpClient client;
  // A default client in the same process still loads the real library and succeeds.
  EXPECT_EQ(fetch(client, server.base() + "/ok"), "200 hello");
}

TEST(CurlHttpClient, TimesOutOnTheInjectedClock) {
  LoopbackHttpServer server;
  server.serve("/silent", {.status = 200, .body = "", .headers = {}, .hang = true});
  server.serve("/stalls", {.status = 200, .body = std::string(100, 's'), .headers = {}, .stall_after = 10});
  MovableClock clock;
  // The client reads time from this movable clock, so the test decides when time-outs fire instead
  // of waiting on real time.
  CurlHttpClient client(clock.clock());

  // A server that accepts and never answers: the whole request's time-out.
  auto silent = std::async(std::launch::async, [&] { return fetch(client, server.base() + "/silent"); });
  // The clock moves only after the server has the request, so the time-out is judged on a transfer
  // already under way.
  ASSERT_TRUE(server.wait_for_requests(1));
  // 31 seconds is one more than fetch's default of 30, enough to pass the whole-request limit.
  clock.advance(31s);
  EXPECT_EQ(silent.get(), "ERR request timed out after 30 seconds");

  // A download that stops half-way: the pause without a byte.
  auto stalls = std::async(std::launch::async, [&] {
    // The whole-request limit is 24 hours, so only the fifth field can end this transfer: a
    // 30-second limit on a pause without data.
    const auto r = client.get({server.base() + "/stalls", "application/octet-stream", 1024, 24h, 30s});
    return r ? std::string("no error") : r.error().text;
  });
  ASSERT_TRUE(server.wait_for_requests(2));
  // The first bytes may reach the client after any one move of the clock: move it until it gives up.
  for (int i = 0; i < 600 && stalls.wait_for(100ms) != std::future_status::ready; ++i) clock.advance(31s);
  EXPECT_EQ(stalls.get(), "no data received for 30 seconds");
}

TEST(CurlHttpClient, CancelEndsATransferInProgress) {
  LoopbackHttpServer server;
  server.serve("/silent", {.status = 200, .body = "", .headers = {}, .hang = true});
  CurlHttpClient client;
  auto silent = std::async(std::launch::async, [&] { return fetch(client, server.base() + "/silent"); });
  ASSERT_TRUE(server.wait_for_requests(1));
  // Called from the test thread while the other thread is blocked inside the transfer.
  client.cancel();
  EXPECT_EQ(silent.get(), "ERR the program is closing");
  // The cancel lasts: a later request on the same client fails at once with the same text, and the
  // server still counts one request.
  EXPECT_EQ(fetch(client, server.base() + "/silent"), "ERR the program is closing");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CurlHttpClient, ChecksCertificates) {
  // A self-signed certificate for 127.0.0.1 that nothing on this machine trusts.
  TempDir dir;
  const auto key = (dir.path() / "key.pem").string(), cert = (dir.path() / "cert.pem").string();
  const auto made = platform::run_process(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert},
      {});
  ASSERT_TRUE(made && made->success);
  const std::string script =
      "import http.server, ssl, sys\n"
      "s = http.server.HTTPServer(('127.0.0.1', 0), http.server.SimpleHTTPRequestHandler)\n"
      "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])\n"
      "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
      "print(s.server_address[1], flush=True)\n"
      "s.handle_request()\n";
  // The child's standard output goes into this pipe so the parent can learn the port. Binding to
  // port 0 lets the system pick a free one.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  // In the child, a failed exec of python3 ends in exit 127. The parent then reads end of file,
  // and the empty port fails the assertion.
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execlp("python3", "python3", "-c", script.c_str(), cert.c_str(), key.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // Reads byte by byte up to the newline printed after the port. The parent's write end is closed,
  // so a child that dies gives end of file rather than a hang.
  std::string port;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
  ::close(out[0]);
  ASSERT_FALSE(port.empty());
  // A default client has no trust for this self-signed certificate, so the handshake must fail
  // with libcurl's certificate error.
  CurlHttpClient client;
  const std::string got = fetch(client, "https://127.0.0.1:" + port + "/");
  EXPECT_TRUE(got.starts_with("ERR SSL certificate problem: self-signed certificate")) << got;
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace kelvara::updater
