// Benchmark, run by hand under tests/services.sh (not a test): pin_secret through the bridge's
// native side (access check, decoding, the task, the blocking pool, gnome-keyring over D-Bus, the
// reply through the main thread), and the Secret Service lookup alone.
//   tests/services.sh build/tests/auth/pin_bench [calls]

#include "auth/commands.hpp"
#include "auth_test_support.hpp"
#include "core/bridge.hpp"
#include "platform/secret_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Takes the timings by value and sorts that copy, so the caller's order is untouched and the
// largest value is last for max.
void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  // Picks index floor(q·n), held to the last index: with n = 1000, p50 is element 500 and p99 is
  // element 990; with n = 10, p99 gives 9.9, truncated to 9.
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  std::printf("%-34s n=%zu  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", what, ms.size(), at(0.50), at(0.99), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvara;
  // The count applies to each of the two timing loops, so the default is 1000 bridge calls and
  // 1000 direct lookups.
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  // Exit code 2 marks a missing environment, kept apart from 1, which marks a wrong result.
  if (!std::getenv("KELVARA_SERVICES_DIR")) {
    std::fprintf(stderr, "run under tests/services.sh (needs the keyring)\n");
    return 2;
  }
  testing::TempConfigHome home;
  Runtime runtime;
  QueuedMainThread main;
  Dispatcher dispatcher(runtime, main);
  Bridge bridge(dispatcher, "kelvara://localhost");
  const auto prod = *url::Url::parse("https://pos.example.test");
  (void)bridge.add_capability(pos_remote_capability(prod));
  auth::SignInFlow sign_in(prod);
  // A sign-in flow needs an opener to register the commands; this one accepts every address and
  // opens nothing.
  struct : platform::Opener {
    std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  } opener;
  platform::SecretServiceStore store;
  auth::register_auth_commands(dispatcher, runtime, sign_in, opener, store);

  // Sends one command from the "main" frame on the same origin that was given the capability, then
  // drains the main-thread queue in one-second slices until the reply callback has filled the
  // outcome.
  const auto call = [&](std::string command, std::string args) {
    std::optional<CommandResult> outcome;
    bridge.receive({"main", "https://pos.example.test", "https://pos.example.test/kasir", std::move(command), std::move(args)},
                   Reply([&](CommandResult r) { outcome = std::move(r); }));
    while (!outcome) main.wait_and_drain(std::chrono::seconds(1));
    return *outcome;
  };
  const std::string secret(43, 'b');
  // Saves the secret once, so every timed pin_secret finds an item.
  if (!call("pin_save", R"({"account":{"email":"bench@toko.test"},"deviceSecret":")" + secret + "\"}")) {
    std::fprintf(stderr, "pin_save failed\n");
    return 1;
  }
  std::vector<double> bridge_ms, store_ms;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    // The address is in a different letter case from the saved one, so a correct answer shows the
    // lookup folds case.
    const auto r = call("pin_secret", R"({"email":"Bench@Toko.test"})");
    bridge_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r || *r != secret) {
      std::fprintf(stderr, "wrong answer\n");
      return 1;
    }
  }
  // Reads the already lower-case key straight from the store, so the gap between the two reports
  // is the cost added by the bridge path.
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    (void)store.get(auth::PIN_SERVICE, "bench@toko.test");
    store_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  (void)call("pin_forget", R"({"email":"bench@toko.test"})");
  report("pin_secret, call to reply", bridge_ms);
  report("Secret Service lookup alone", store_ms);
  return 0;
}
