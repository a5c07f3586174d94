// For window_bench, the program as it was when it linked libcurl: loaded into the program with
// LD_PRELOAD, this brings libcurl and the libraries it links (OpenSSL, LDAP, SSH, ...) in at the
// start and initialises it there. It then takes itself out of the environment, so that the WebKit
// processes the program starts do not load it as well.
#include <curl/curl.h>

#include <cstdlib>

namespace {

[[gnu::constructor]] void curl_at_start() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  unsetenv("LD_PRELOAD");
}

}  // namespace
