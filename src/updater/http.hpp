#pragma once

// The updater's HTTP GET. Tests drive it, and the flow through it, against servers on loopback.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::updater {

// Redirects followed at most, per request.
inline constexpr long MAX_REDIRECTS = 5;

// The clock a request's time-out is measured on; tests move a fake one forward.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
[[nodiscard]] Clock steady_clock();

struct HttpRequest {
  std::string url;
  std::string accept;
  std::size_t max_bytes = 0;  // a larger body is an error, found before more is read
  std::chrono::milliseconds timeout{0};        // for the whole request
  std::chrono::milliseconds stall_timeout{0};  // when set: longest time without a received byte
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// Why a request got no response, with curl's description (for the log).
struct HttpError {
  enum class Kind {
    Connection,  // no connection: the name did not resolve, refused, TLS, the line dropped, or
                 // libcurl could not be loaded
    TimedOut,    // the time-out or the stall time-out passed
    TooLarge,    // the body is larger than the request allows
    Closing,     // the program is closing
    Other,       // what the server or the address asks for cannot be done (redirects, schemes)
  };
  Kind kind = Kind::Other;
  std::string text;

  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// A self-signed certificate trusted for one host only, in place of the system's authorities: a
// development build's demo origin. Host names and expiry are checked as always.
struct PinnedCertificate {
  std::string host;
  std::string pem;
};

// The libcurl the client loads at its first request. The program does not link it: libcurl and
// what it brings (OpenSSL, LDAP, SSH, RTMP, ...) would take their pages in every till from the
// start, though the first check comes FIRST_CHECK_DELAY later and most checks find nothing.
inline constexpr std::string_view CURL_LIBRARY = "libcurl.so.4";

// libcurl: https with the system's certificate checks always on; plain http only for an http URL.
// A redirect never leaves https for http. The time-out covers the whole request, connecting
// included, and is measured on `clock` (checked at least about once a second). `library` is
// loaded at the first request and stays for the process; one that cannot be loaded (missing, or
// not a libcurl) fails each request as a connection that could not be made, and is tried again
// at the next.
class CurlHttpClient {
 public:
  explicit CurlHttpClient(Clock clock = steady_clock(), std::string user_agent = "kelvara-pos",
                          std::optional<PinnedCertificate> pinned = std::nullopt,
                          std::string library = std::string(CURL_LIBRARY));
  // Blocks until the whole response is read, the time-out passed or the transfer failed.
  [[nodiscard]] std::expected<HttpResponse, HttpError> get(const HttpRequest& request);

  // Ends every transfer in progress within about a second, and refuses new ones: for leaving the
  // program without waiting for a download.
  void cancel() { cancelled_.store(true); }

 private:
  std::atomic<bool> cancelled_{false};
  Clock clock_;
  std::string user_agent_;
  std::optional<PinnedCertificate> pinned_;
  std::string library_;
};

}  // namespace kelvara::updater
