/*
 * Implements the end-to-end test harness declared beside it. certificate_dir makes one certificate
 * per test process. DemoOrigin reads that certificate and starts the Python demo server, taking
 * its ports from the server's first output line. RecordingBrowser points HOME and the XDG
 * variables at a temporary home whose default URL handler is a shell script that logs each URL.
 * Program builds the real application in-process and answers JavaScript questions by running the
 * main loop until a callback arrives or a deadline passes.
 */
#include "harness.hpp"

#include "util/json.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvara::testing {

namespace fs = std::filesystem;

namespace {
// The tests' private session bus has no accessibility service: do not wait for one.
[[maybe_unused]] const int no_accessibility_bus = setenv("NO_AT_BRIDGE", "1", 1);
}  // namespace

// Each line is read until the child's output ends and is given back its "\n", so a final line
// without a newline still gets one.
std::string run_command(const std::vector<std::string>& argv) {
  ChildProcess child(argv, ChildOptions::reading_stdout());
  std::string out;
  while (auto line = child.next_line()) out += *line + "\n";
  return out;
}

namespace {

// A file that cannot be opened gives an empty string, which is how DemoOrigin notices that the
// certificate script failed.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// One certificate per test process, so that an origin started later is accepted too.
const fs::path& certificate_dir() {
  // Function-local statics are initialised once, so the script runs on the first call only. Its
  // output is discarded, and every later origin reuses the same certificate files.
  static TempDir dir;
  static const bool made = [] {
    (void)run_command({std::string(KELVARA_SOURCE_DIR) + "/demo/cert.sh", dir.path().string()});
    return true;
  }();
  (void)made;
  return dir.path();
}

DemoOrigin::DemoOrigin(int fixed_port) {
  cert_pem = read_file(certificate_dir() / "cert.pem");
  if (cert_pem.empty()) throw std::runtime_error("demo certificate was not made");
  // Zero ports let the server choose free ones.
  start(fixed_port, 0, 0);
}

void DemoOrigin::start(int fixed_port, int fixed_second, int fixed_http) {
  const std::string source = KELVARA_SOURCE_DIR;
  const fs::path& certs = certificate_dir();
  // Assigning replaces the previous child, which is how restart() starts the server again after
  // stop().
  server_ = ChildProcess({"python3", source + "/demo/server.py", "--cert", (certs / "cert.pem").string(), "--key",
                          (certs / "key.pem").string(), "--port", std::to_string(fixed_port), "--second-port",
                          std::to_string(fixed_second), "--http-port", std::to_string(fixed_http)},
                         ChildOptions::reading_stdout());
  const auto ready = server_.next_line();
  if (!ready) throw std::runtime_error("demo origin did not start");
  std::istringstream words(*ready);
  std::string word;
  // The first line must read "ready <port> <second_port> <http_port>"; the three numbers fill the
  // public port fields.
  words >> word >> port >> second_port >> http_port;
  if (word != "ready") throw std::runtime_error("demo origin said: " + *ready);
}

// log_ may use home_ here only because home_ is declared before it in the class and so is
// constructed first.
RecordingBrowser::RecordingBrowser() : log_(home_.path() / "opened.txt") {
  const fs::path apps = home_.path() / "data" / "applications";
  const fs::path config = home_.path() / "config";
  fs::create_directories(apps);
  fs::create_directories(config);
  const fs::path recorder = home_.path() / "record.sh";
  {
    std::ofstream script(recorder);
    // The script appends its first argument, the URL, as one line. The log path is single-quoted
    // so the shell does not split it.
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string() << "'\n";
  }
  fs::permissions(recorder, fs::perms::owner_all);
  const char* schemes[] = {"http", "https", "mailto", "tel", "whatsapp"};
  {
    std::ofstream desktop(apps / "recorder.desktop");
    // %u hands the script one URL as $1.
    desktop << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
            << " %u\nNoDisplay=true\nMimeType=";
    for (const char* s : schemes) desktop << "x-scheme-handler/" << s << ";";
    desktop << "\n";
  }
  {
    std::ofstream list(config / "mimeapps.list");
    list << "[Default Applications]\n";
    for (const char* s : schemes) list << "x-scheme-handler/" << s << "=recorder.desktop\n";
  }
  // The variables are set only after the files exist, so the first GIO lookup finds the recorder
  // as the default for each scheme.
  setenv("HOME", home_.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_.path() / "cache").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

std::vector<std::string> RecordingBrowser::urls() const {
  std::vector<std::string> out;
  std::istringstream lines(read_file(log_));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

Program::Program(const std::string& prod_url, const std::string& cert_pem,
                 std::function<bool(std::string_view)> navigation_override, bool hardware_acceleration) {
  auto options = app::default_options();
  options.prod_url = prod_url;
  options.navigation_override = std::move(navigation_override);
  options.tls_certificate_pem = cert_pem;
  options.tls_host = "localhost";
  options.ephemeral = true;
  options.console_to_stderr = true;
  options.hardware_acceleration = hardware_acceleration;
  options.update_loop = false;
  // deep_links_ is declared before program_, so it is constructed first and outlives the program
  // that holds it.
  program_ = std::make_unique<app::Program>(std::move(options), deep_links_, nullptr);
  if (auto built = program_->build(); !built) throw std::runtime_error(built.error());
  // app_ is not owned; it points into program_ and is valid only while program_ lives.
  app_ = &program_->app();
  if (!app_->start()) throw std::runtime_error("set-up failed");
}

// Resetting explicitly destroys the program before any other member.
Program::~Program() { program_.reset(); }

std::expected<std::string, std::string> Program::eval(const std::string& body, std::chrono::milliseconds limit) {
  std::optional<std::expected<std::string, std::string>> result;
  // The callback stores the result, and the main loop is run until it has been called or the limit
  // passes.
  main().evaluate(body, [&](std::expected<std::string, std::string> r) { result = std::move(r); });
  if (!platform::iterate_until([&] { return result.has_value(); }, limit)) return std::unexpected("time-out");
  return *result;
}

bool Program::wait_for_uri(const std::string& uri, std::chrono::milliseconds limit) {
  // The web view names the new address while the old document may still be shown: wait until the
  // document itself is the new one and has loaded.
  return platform::iterate_until([&] { return main().uri() == uri; }, limit) &&
         wait_for_js("return location.href === " + Json(uri).dump() + " && document.readyState === 'complete';",
                     limit);
}

bool Program::wait_for_js(const std::string& body, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each look may take up to 5 s and counts only when the JSON result is exactly true. An error
    // or time-out just leads to another try until the deadline.
    if (auto r = eval(body, 5s); r && *r == "true") return true;
    // Let the page move on between looks.
    (void)platform::iterate_until([] { return false; }, 50ms);
  }
  return false;
}

void screenshot(const std::string& name) {
  const char* keep = std::getenv("KELVARA_SCREENSHOTS");
  const char* services = std::getenv("KELVARA_SERVICES_DIR");
  // KELVARA_SCREENSHOTS comes first, then KELVARA_SERVICES_DIR, then /tmp.
  const std::string dir = keep ? keep : services ? services : "/tmp";
  (void)run_command({"import", "-window", "root", dir + "/" + name + ".png"});
}

}  // namespace kelvara::testing
