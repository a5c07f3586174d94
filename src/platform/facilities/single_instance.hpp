#pragma once

// Single instance through GApplication's D-Bus uniqueness: the first process owns the application
// ID on the session bus; a later start forwards its argument list and working directory to it over
// D-Bus (G_APPLICATION_HANDLES_COMMAND_LINE) and ends with the exit status that the first one
// answers, without opening the display. Needs only a GLib main loop on the default context in the
// running process, not a GtkApplication.

#include "platform/facilities/deep_link.hpp"

#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::platform {

// Called in the running process, on the main thread, for every later start.
using SecondStartHandler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

struct InstanceClaim {
  bool primary = true;  // this process runs the program
  int exit_status = 0;  // otherwise: the status to end this process with
};

class SingleInstance {
 public:
  // `deep_links` receives the URLs of this process's own arguments and of every later start's.
  SingleInstance(std::string application_id, DeepLinks& deep_links);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // First thing in the process entry. Registers the application ID on the session bus. Without a
  // session bus, or when the bus refuses the registration, writes one line to `diagnostics` and
  // goes on as a lone instance. When another process already runs, hands it `argv` and the working
  // directory and yields its answer with primary false. Otherwise yields primary true, after
  // handing this process's own arguments to the deep links.
  [[nodiscard]] std::expected<InstanceClaim, std::string> claim(int argc, char** argv, std::FILE* diagnostics = stderr);

  // The running process's reaction to a later start; called after that start's deep links went
  // out. Until one is set, later starts only deliver their deep links.
  void on_second_start(SecondStartHandler handler);

 private:
  struct State;  // the GApplication and who hears of later starts
  std::unique_ptr<State> state_;
};

// "instans tunggal tidak tersedia: {}": the line written when the program runs as a lone instance.
[[nodiscard]] std::string lone_instance_message(std::string_view reason);

}  // namespace kelvara::platform
