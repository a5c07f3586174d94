#pragma once

// One update run's world for the flow tests: an installed 0.3.1, the update server, the updater
// with scripted dialogs, a clock to move and the till's activity; and the packages they offer.

#include "updater/updater.hpp"
#include "updater_test_support.hpp"

#include <sodium.h>

#include <asio/co_spawn.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

namespace kelvara::updater::testing {

using namespace std::chrono_literals;

using platform::DialogAnswer;

inline constexpr std::string_view DOWNLOAD_PAGE = "https://pos.example.test/pos/unduh";

// One run's world: an installed 0.3.1, the update server, the updater.
struct Scene {
  Scene(std::deque<std::optional<DialogAnswer>> answers, const std::string& pubkey,
        std::size_t max_package_bytes = MAX_PACKAGE_BYTES, std::string http_library = std::string(CURL_LIBRARY))
      : dialogs(std::move(answers)),
        updater(runtime, dialogs, settings(pubkey, max_package_bytes, std::move(http_library)),
                [this](fs::path program) {
                  std::lock_guard lock(mutex);
                  restarted = std::move(program);
                  changed.notify_all();
                },
                hooks(), clock.clock()) {}
  // Nothing of a run outlives the scene it uses.
  ~Scene() { runtime.stop(); }

  Settings settings(const std::string& pubkey, std::size_t max_package_bytes, std::string http_library) {
    // An installation as the launcher finds it: 0.3.1 beside the launcher, and current.
    write_text(prefix / "bin/kelvara-pos", "launcher", fs::perms(0755));
    for (const auto& e : program_folder("0.3.1")) {
      if (e.kind == Entry::Kind::File) write_text(prefix / "versions/0.3.1" / e.name, e.content, fs::perms(e.mode));
    }
    write_text(prefix / "current", "0.3.1\n");
    Settings s;
    s.current_version = "0.3.1";
    s.pubkey = pubkey;
    s.default_update_url = server.base() + "/latest.json";
    s.download_page_url = std::string(DOWNLOAD_PAGE);
    s.user_agent = "kelvara-pos";
    s.prefix = prefix;
    s.max_package_bytes = max_package_bytes;
    s.fleet_file = fleet_file();
    s.http_library = std::move(http_library);
    return s;
  }

  Hooks hooks() {
    Hooks h;
    h.update_url_from_environment = [this] { return env_url; };
    h.write_error = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      errors.emplace_back(line);
    };
    h.sleep = [this](std::chrono::seconds d) { return sleep(d); };
    h.till = &till;
    return h;
  }

  std::future<UpdateStatus> start(bool interactive) {
    auto done = std::make_shared<std::promise<UpdateStatus>>();
    auto future = done->get_future();
    asio::co_spawn(runtime.tasks(), updater.check_for_update(interactive), [done](std::exception_ptr e, UpdateStatus s) {
      if (e) done->set_exception(e);
      else done->set_value(std::move(s));
    });
    return future;
  }

  // The status of a run, or "restart" once the restart was asked for (the run itself never ends).
  std::string outcome(std::future<UpdateStatus>& run) {
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + 1min;
    while (!restarted && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      if (run.wait_for(10ms) == std::future_status::ready) return to_compact(run.get().to_json());
      lock.lock();
    }
    return restarted ? "restart" : "no result";
  }

  // The version the launcher would start, as its program says.
  [[nodiscard]] std::string installed_version() const {
    const std::string current = read_file(prefix / "current").value_or("<none>\n");
    const auto program = read_file(prefix / "versions" / current.substr(0, current.find('\n')) / "bin/kelvara-pos");
    return program ? program->substr(15, 5) : "<none>";
  }
  // Where the updater keeps its place in the fleet; drawn at its first use unless a case wrote it.
  [[nodiscard]] fs::path fleet_file() const { return root.path() / "state" / std::string(FLEET_FILE); }
  // The self-update mark of the installed 0.3.1.
  [[nodiscard]] fs::path marker() const { return prefix / "versions/0.3.1" / SELF_UPDATE_MARKER; }

  TempDir root;
  const fs::path prefix = root.path() / "opt/kelvara-pos";  // the installation
  LoopbackHttpServer server;
  MovableClock clock;
  TillActivity till{clock.clock()};
  ScriptedDialogs dialogs;
  std::optional<std::string> env_url;
  std::function<asio::awaitable<void>(std::chrono::seconds)> sleep = sleep_on_timer;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> errors;
  std::optional<fs::path> restarted;
  Runtime runtime{2, 2};
  Updater updater;
};

// The update loop's pauses as it takes them; the `last`-th never ends, so that the loop stops
// there and a test reads the ones before it. Made before the scene that sleeps through it.
class RecordedPauses {
 public:
  explicit RecordedPauses(std::size_t last) : last_(last) {}
  [[nodiscard]] std::function<asio::awaitable<void>(std::chrono::seconds)> sleeper() {
    return [this](std::chrono::seconds d) -> asio::awaitable<void> {
      std::size_t n = 0;
      {
        std::lock_guard lock(mutex_);
        pauses_.push_back(d);
        n = pauses_.size();
      }
      paused_.notify_all();
      if (n >= last_) co_await sleep_on_timer(std::chrono::hours(24 * 365));
    };
  }
  // The pauses once the last has begun, or those taken within a minute.
  [[nodiscard]] std::vector<std::chrono::seconds> all() {
    std::unique_lock lock(mutex_);
    paused_.wait_for(lock, std::chrono::minutes(1), [&] { return pauses_.size() >= last_; });
    return pauses_;
  }

 private:
  const std::size_t last_;
  std::mutex mutex_;
  std::condition_variable paused_;
  std::vector<std::chrono::seconds> pauses_;
};

// The packages the cases offer, made once for all of them.
struct Packages {
  Packages() {
    tampered[tampered.size() / 2] ^= 0x20;
    auto escaping_entries = program_folder("0.3.2");
    escaping_entries.push_back(file("../evil", "x"));
    escaping = make_package(escaping_entries);
    std::string noise(100 * 1024, '\0');
    randombytes_buf(noise.data(), noise.size());
    auto large_entries = program_folder("0.3.2");
    large_entries.push_back(file("share/noise", noise));
    large = make_package(large_entries);
  }
  std::vector<std::uint8_t> good = make_package(program_folder("0.3.2"));
  std::vector<std::uint8_t> older = make_package(program_folder("0.3.0"));
  std::vector<std::uint8_t> tampered = good;
  std::vector<std::uint8_t> escaping;
  std::vector<std::uint8_t> large;
};

}  // namespace kelvara::updater::testing
