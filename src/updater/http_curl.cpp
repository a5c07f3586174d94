/*
 * Implements CurlHttpClient::get on a libcurl loaded with dlopen at the first request; load_curl
 * resolves the needed functions once for each library name and keeps them for the process. Each
 * get builds an easy handle and limits protocols and redirects to the URL's scheme. It hands a
 * Transfer to the body and progress callbacks, which collect the body within the size limit and
 * abort on cancellation, the deadline or a stall. After curl_easy_perform, the flags set by the
 * callbacks are read before curl's own code, in the order cancellation, size, stall, time-out, so
 * the error kind names the client's own limit.
 */
#include "updater/http.hpp"

#include "util/url.hpp"

#include <curl/curl.h>

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

namespace kelvara::updater {

namespace {

// The functions of libcurl the client calls, from the library loaded at the first request. Only
// the headers' declarations are used here; the program is not linked with libcurl.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Loads `library` once per process and initialises it (curl_global_init is not safe beside other
// threads' transfers: the lock keeps every first load to itself). A failure is not kept: a
// library installed later serves the next request.
std::expected<const CurlApi*, std::string> load_curl(const std::string& library) {
  static std::mutex mutex;
  // Never destroyed: a transfer on a worker may still use it while the process ends.
  static auto* loaded = new std::map<std::string, CurlApi, std::less<>>;
  std::lock_guard lock(mutex);
  if (const auto it = loaded->find(library); it != loaded->end()) return &it->second;

  ::dlerror();
  // RTLD_NOW resolves every symbol at load, so a library with missing dependencies fails here and
  // not midway through a transfer; RTLD_LOCAL keeps its symbols out of the process's global
  // namespace.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected("cannot load " + library + ": " + (why ? why : "unknown error"));
  }
  CurlApi api;
  const char* missing = nullptr;
  // Every name is tried, and only the first one that is missing is kept for the message.
  const auto resolve = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
    if (!function && !missing) missing = name;
  };
  resolve(api.global_init, "curl_global_init");
  resolve(api.easy_init, "curl_easy_init");
  resolve(api.easy_cleanup, "curl_easy_cleanup");
  resolve(api.easy_setopt, "curl_easy_setopt");
  resolve(api.easy_perform, "curl_easy_perform");
  resolve(api.easy_getinfo, "curl_easy_getinfo");
  resolve(api.easy_strerror, "curl_easy_strerror");
  resolve(api.slist_append, "curl_slist_append");
  resolve(api.slist_free_all, "curl_slist_free_all");
  if (missing) {
    ::dlclose(handle);
    return std::unexpected("cannot use " + library + ": it has no " + missing);
  }
  if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    // Left loaded: a library that started initialising must not be unmapped under itself.
    return std::unexpected("cannot start " + library + ": " + api.easy_strerror(code));
  }
  // Only a library that loaded and initialised is stored; each failure above is tried again at the
  // next request.
  return &loaded->emplace(library, api).first->second;
}

// The state both callbacks share; it lives on the stack of get for the length of
// curl_easy_perform, and its references point at the request, the client's clock and its cancel
// flag.
struct Transfer {
  const HttpRequest& request;
  const Clock& clock;
  const std::atomic<bool>& cancelled;
  std::chrono::steady_clock::time_point deadline;
  // Starts at the request's start, so a stall counts from the start of the request, connecting
  // included.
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
  // Written as a subtraction so it cannot overflow; the body never exceeds max_bytes, because a
  // chunk is appended only when it fits. Example: max_bytes 100 with 90 bytes held refuses a
  // 20-byte chunk; a max_bytes of 0 refuses any body.
  if (n > transfer.request.max_bytes - transfer.body.size()) {
    transfer.too_large = true;
    // The short count makes curl fail with a write error; the too_large flag lets get report it as
    // TooLarge instead.
    return 0;  // aborts the transfer
  }
  transfer.body.insert(transfer.body.end(), data, data + n);
  return n;
}

// Called often while data flows and about once a second while nothing happens.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  // A nonzero return makes curl abort the transfer; cancellation is checked before the clock is
  // read.
  if (transfer.cancelled.load()) return 1;
  const auto now = transfer.clock();
  // The stall timer restarts only when the received count changes, not at every call.
  if (received != transfer.received) {
    transfer.received = received;
    transfer.last_byte = now;
  }
  // The deadline is measured on the injected clock, so a test moving a fake clock forward ends the
  // transfer.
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
  // Example: 30000 ms reads "30 seconds", 1500 ms reads "1500 milliseconds".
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
  const CurlApi* api;
  // The deleters carry the loaded table because the cleanup functions exist only in the library
  // opened by dlopen.
  void operator()(CURL* easy) const { api->easy_cleanup(easy); }
};
struct ListDeleter {
  const CurlApi* api;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};

}  // namespace

Clock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

CurlHttpClient::CurlHttpClient(Clock clock, std::string user_agent, std::optional<PinnedCertificate> pinned,
                               std::string library)
    : clock_(std::move(clock)),
      user_agent_(std::move(user_agent)),
      pinned_(std::move(pinned)),
      library_(std::move(library)) {}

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

  if (cancelled_.load()) return std::unexpected(HttpError{HttpError::Kind::Closing, "the program is closing"});
  const auto loaded = load_curl(library_);
  if (!loaded) return std::unexpected(HttpError{HttpError::Kind::Connection, loaded.error()});
  const CurlApi& api = **loaded;

  std::unique_ptr<CURL, EasyDeleter> easy(api.easy_init(), EasyDeleter{&api});
  if (!easy) return std::unexpected(HttpError{HttpError::Kind::Other, "could not start an HTTP transfer"});
  std::unique_ptr<curl_slist, ListDeleter> headers(
      api.slist_append(nullptr, ("Accept: " + request.accept).c_str()), ListDeleter{&api});
  if (!headers) return std::unexpected(HttpError{HttpError::Kind::Other, "could not start an HTTP transfer"});

  const auto start = clock_();
  // The deadline is start plus the time-out, and the stall timer begins at the start.
  Transfer transfer{request, clock_, cancelled_, start + request.timeout, start};  // the rest starts empty
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  api.easy_setopt(e, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  api.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols);
  api.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(e, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  api.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes curl check that the certificate names the host, beside the peer check above.
  api.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // TLS 1.2 is the lowest version accepted.
  api.easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (pinned_ && protocols == std::string_view("https")) {
    // The pinned certificate replaces the system's authorities only when the URL's host equals the
    // pinned host; CURL_BLOB_COPY has curl copy the PEM, so the local blob may go out of scope.
    if (const auto target = url::Url::parse(request.url); target && target->hostname() == pinned_->host) {
      curl_blob blob{pinned_->pem.data(), pinned_->pem.size(), CURL_BLOB_COPY};
      api.easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
  }
  // Keeps curl from using signals for time-outs, since transfers run on worker threads.
  api.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // curl's own time-out with the same length backs up the deadline checked in on_progress.
  api.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Lets curl refuse a body whose announced length is already too large; on_body catches a body
  // that grows past the limit.
  api.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  api.easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());
  api.easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  api.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  api.easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
  // Without this curl would never call on_progress, and neither the time-out, the stall time-out
  // nor cancellation would be checked there.
  api.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);

  using Kind = HttpError::Kind;
  const auto failed = [](Kind kind, std::string text) { return std::unexpected(HttpError{kind, std::move(text)}); };
  if (cancelled_.load()) return failed(Kind::Closing, "the program is closing");
  const CURLcode code = api.easy_perform(e);
  // Cancellation is checked again after the transfer, so an abort caused by closing is reported as
  // Closing rather than as the error curl returns.
  if (cancelled_.load()) return failed(Kind::Closing, "the program is closing");
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return failed(Kind::TooLarge, "response larger than " + std::to_string(request.max_bytes) + " bytes");
  }
  // Checked before the time-out because an abort from on_progress also leaves curl with a generic
  // abort code.
  if (transfer.stalled) return failed(Kind::TimedOut, "no data received for " + duration_text(request.stall_timeout));
  if (transfer.timed_out || code == CURLE_OPERATION_TIMEDOUT) {
    return failed(Kind::TimedOut, "request timed out after " + duration_text(request.timeout));
  }
  if (code != CURLE_OK) {
    // curl's error buffer, when filled, is more specific than the general text for the code.
    return failed(is_connection_failure(code) ? Kind::Connection : Kind::Other,
                  error_text[0] ? std::string(error_text) : api.easy_strerror(code));
  }

  HttpResponse response;
  // The status is not judged here: a 404 is a response, and callers decide what it means.
  api.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace kelvara::updater
