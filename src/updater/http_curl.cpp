#include "updater/http.hpp"

#include "util/url.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kelvara::updater {

namespace {

struct Transfer {
  const HttpRequest& request;
  const Clock& clock;
  const std::atomic<bool>& cancelled;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point last_byte;
  curl_off_t received = 0;
  std::vector<std::uint8_t> body{};
  bool too_large = false;
  bool timed_out = false;
  bool stalled = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;  // curl promises size == 1
  if (n > transfer.request.max_bytes - transfer.body.size()) {
    transfer.too_large = true;
    return 0;  // aborts the transfer
  }
  transfer.body.insert(transfer.body.end(), data, data + n);
  return n;
}

// Called often while data flows and about once a second while nothing happens.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.cancelled.load()) return 1;
  const auto now = transfer.clock();
  if (received != transfer.received) {
    transfer.received = received;
    transfer.last_byte = now;
  }
  if (now >= transfer.deadline) {
    transfer.timed_out = true;
    return 1;
  }
  const auto stall = transfer.request.stall_timeout;
  if (stall.count() > 0 && now - transfer.last_byte >= stall) {
    transfer.stalled = true;
    return 1;
  }
  return 0;
}

std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " milliseconds";
}

// The transfer failed on the way (no network, a name that does not resolve, a refused or dropped
// connection, TLS): what the cashier knows as "no connection".
bool is_connection_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Clock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

CurlHttpClient::CurlHttpClient(Clock clock, std::string user_agent, std::optional<PinnedCertificate> pinned)
    : clock_(std::move(clock)), user_agent_(std::move(user_agent)), pinned_(std::move(pinned)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<HttpResponse, HttpError> CurlHttpClient::get(const HttpRequest& request) {
  // Only the URL's own scheme is spoken, and a redirect may go from http to https but never back.
  const char* protocols = nullptr;
  const char* redirect_protocols = nullptr;
  if (request.url.starts_with("https://")) {
    protocols = "https";
    redirect_protocols = "https";
  } else if (request.url.starts_with("http://")) {
    protocols = "http";
    redirect_protocols = "http,https";
  } else {
    return std::unexpected(HttpError{HttpError::Kind::Other, "unsupported URL scheme in `" + request.url + "`"});
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpError{HttpError::Kind::Other, "could not start an HTTP transfer"});
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
  if (!headers) return std::unexpected(HttpError{HttpError::Kind::Other, "could not start an HTTP transfer"});

  const auto start = clock_();
  Transfer transfer{request, clock_, cancelled_, start + request.timeout, start};  // the rest starts empty
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (pinned_ && protocols == std::string_view("https")) {
    if (const auto target = url::Url::parse(request.url); target && target->hostname() == pinned_->host) {
      curl_blob blob{pinned_->pem.data(), pinned_->pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
  }
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);

  using Kind = HttpError::Kind;
  const auto failed = [](Kind kind, std::string text) { return std::unexpected(HttpError{kind, std::move(text)}); };
  if (cancelled_.load()) return failed(Kind::Closing, "the program is closing");
  const CURLcode code = curl_easy_perform(e);
  if (cancelled_.load()) return failed(Kind::Closing, "the program is closing");
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return failed(Kind::TooLarge, "response larger than " + std::to_string(request.max_bytes) + " bytes");
  }
  if (transfer.stalled) return failed(Kind::TimedOut, "no data received for " + duration_text(request.stall_timeout));
  if (transfer.timed_out || code == CURLE_OPERATION_TIMEDOUT) {
    return failed(Kind::TimedOut, "request timed out after " + duration_text(request.timeout));
  }
  if (code != CURLE_OK) {
    return failed(is_connection_failure(code) ? Kind::Connection : Kind::Other,
                  error_text[0] ? std::string(error_text) : curl_easy_strerror(code));
  }

  HttpResponse response;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace kelvara::updater
