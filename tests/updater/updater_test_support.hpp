#pragma once

// Real pieces for the updater tests: a loopback HTTP server, minisign keys made with Debian's
// minisign, tar.gz packages written with libarchive, scripted dialogs and a clock to move.

#include "platform/dialogs.hpp"
#include "platform/process.hpp"
#include "updater/http.hpp"
#include "updater/signed_release.hpp"
#include "util/codec.hpp"
#include "util/paths.hpp"
#include "support/temp_dir.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvara::updater::testing {

namespace fs = std::filesystem;
using kelvara::testing::closed_port;
using kelvara::testing::TempDir;

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }


inline void write_text(const fs::path& path, std::string_view text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, text));
  fs::permissions(path, perms);
}

// Every file, folder and link under `root` with its content or target: a picture of a folder.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  std::error_code ec;
  if (!fs::exists(root, ec)) return seen;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      seen[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      seen[name] = "/";
    } else {
      seen[name] = read_file(it->path()).value_or("<unreadable>");
    }
  }
  return seen;
}

// ---- HTTP on loopback ----

struct Served {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  bool hang = false;                 // read the request, then never answer
  bool without_length = false;       // body ends when the connection closes
  std::size_t stall_after = std::string::npos;  // send this many body bytes, then nothing more
};

struct SeenRequest {
  std::string target;  // path and query as sent
  std::string accept;
  std::string user_agent;
};

// A small HTTP/1.1 server on 127.0.0.1 with a fixed table of answers. Unknown paths get 404.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "loopback server: " << std::strerror(errno);
      return;
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackHttpServer() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : held_) ::close(fd);
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  void serve(const std::string& target, Served answer) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(answer);
  }

  [[nodiscard]] std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  [[nodiscard]] bool requested(std::string_view target) {
    for (const auto& r : requests()) {
      if (r.target == target) return true;
    }
    return false;
  }
  // Waits until `count` requests arrived (or a minute passed, which fails the test).
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::minutes(1), [&] { return requests_.size() >= count; });
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) handle(conn);
    }
  }

  void handle(int conn) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    SeenRequest seen;
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    if (first_space != std::string::npos && second_space != std::string::npos) {
      seen.target = request.substr(first_space + 1, second_space - first_space - 1);
    }
    const auto header = [&](std::initializer_list<std::string_view> names) {
      for (const std::string_view name : names) {
        if (const auto at = request.find(name); at != std::string::npos) {
          const auto start = at + name.size();
          return request.substr(start, request.find("\r\n", start) - start);
        }
      }
      return std::string();
    };
    seen.accept = header({"\r\nAccept: ", "\r\naccept: "});
    seen.user_agent = header({"\r\nUser-Agent: ", "\r\nuser-agent: "});
    Served answer{404, "not found", {}, false, false, std::string::npos};
    {
      std::lock_guard lock(mutex_);
      if (const auto it = routes_.find(seen.target); it != routes_.end()) answer = it->second;
      requests_.push_back(seen);
    }
    arrived_.notify_all();
    if (answer.hang) {
      held_.push_back(conn);  // answered never; closed when the server stops
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nConnection: close\r\n";
    if (!answer.without_length) head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    for (const auto& h : answer.headers) head += h + "\r\n";
    head += "\r\n";
    const std::string body = answer.body.substr(0, answer.stall_after);
    send_all(conn, head);
    send_all(conn, body);
    if (answer.stall_after != std::string::npos) {
      held_.push_back(conn);
      return;
    }
    ::close(conn);
  }

  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client stopped reading (a size limit): fine
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, Served> routes_;
  std::vector<SeenRequest> requests_;
  std::vector<int> held_;
};

// The steady clock moved forward by what the test adds.
class MovableClock {
 public:
  [[nodiscard]] Clock clock() {
    return [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset_.load()); };
  }
  void advance(std::chrono::seconds by) { offset_ += by.count(); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

// ---- minisign ----

inline std::string run(const std::string& program, const std::vector<std::string>& args) {
  const auto out = platform::run_process(program, args, {});
  if (!out) {
    ADD_FAILURE() << program << ": " << out.error().text;
    return {};
  }
  if (!out->success) ADD_FAILURE() << program << " failed: " << out->err;
  return out->out;
}

// The trusted comment scripts/release signs a package with, for this build's product, platform and
// channel unless `target` says otherwise.
inline std::string release_comment(std::string_view version, std::string_view file,
                                   const ReleaseTarget& target = ReleaseTarget::this_build()) {
  return "timestamp:1765000000\tfile:" + std::string(file) + "\tversion:" + std::string(version) +
         "\tproduct:" + target.product + "\tplatform:" + target.platform + "\tchannel:" + target.channel + "\thashed";
}

// A throwaway minisign key pair, made by Debian's minisign without a password.
class MinisignKey {
 public:
  MinisignKey() : keys_(dir_.path()) {
    run("minisign", {"-G", "-W", "-p", (keys_ / "k.pub").string(), "-s", (keys_ / "k.key").string()});
  }
  // The pair already in `folder` as k.pub and k.key.
  explicit MinisignKey(fs::path folder) : keys_(std::move(folder)) {}
  [[nodiscard]] fs::path secret_key() const { return keys_ / "k.key"; }
  [[nodiscard]] std::string public_key_file() const { return read_file(keys_ / "k.pub").value_or(""); }
  // The form the application settings carry.
  [[nodiscard]] std::string public_key_setting() const { return base64_encode(bytes_of(public_key_file())); }

  // The signature file of `bytes`: prehashed by default, legacy with `legacy`.
  [[nodiscard]] std::string sign(std::span<const std::uint8_t> bytes, bool legacy = false,
                                 const std::string& trusted_comment = "") const {
    const fs::path file = dir_.path() / "message";
    EXPECT_TRUE(write_file_atomic(file, text_of(bytes)));
    std::vector<std::string> args = {"-S", "-s", secret_key().string(), "-m", file.string()};
    if (legacy) args.push_back("-l");
    if (!trusted_comment.empty()) args.insert(args.end(), {"-t", trusted_comment});
    run("minisign", args);
    return read_file(file.string() + ".minisig").value_or("");
  }
  // The form an update manifest carries; without a comment, minisign writes its own (a timestamp
  // and the signed file's name, no version).
  [[nodiscard]] std::string sign_base64(std::span<const std::uint8_t> bytes, const std::string& trusted_comment = "") const {
    return base64_encode(bytes_of(sign(bytes, false, trusted_comment)));
  }

 private:
  TempDir dir_;  // the messages signed, and the pair when made here
  fs::path keys_;
};

// A test suite with two throwaway keys, made once for all its tests: the release's and another.
class TwoKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new MinisignKey;
    other_ = new MinisignKey;
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }

  static inline MinisignKey* key_ = nullptr;
  static inline MinisignKey* other_ = nullptr;
};

// ---- tar.gz packages ----

struct Entry {
  enum class Kind { File, Folder, Symlink, Hardlink, CharDevice, Fifo };
  Kind kind = Kind::File;
  std::string name;
  std::string content;  // File: the bytes; Symlink and Hardlink: the target
  int mode = 0644;
};

inline Entry file(std::string name, std::string content, int mode = 0644) {
  return {Entry::Kind::File, std::move(name), std::move(content), mode};
}
inline Entry folder(std::string name) { return {Entry::Kind::Folder, std::move(name), {}, 0755}; }
inline Entry symlink(std::string name, std::string target) {
  return {Entry::Kind::Symlink, std::move(name), std::move(target), 0777};
}
inline Entry hardlink(std::string name, std::string target) {
  return {Entry::Kind::Hardlink, std::move(name), std::move(target), 0644};
}

// A gzip-compressed pax tar of `entries`, in order, names exactly as given.
inline std::vector<std::uint8_t> make_package(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  const auto on_write = [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
    auto* sink = static_cast<std::vector<std::uint8_t>*>(user);
    sink->insert(sink->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return static_cast<la_ssize_t>(size);
  };
  archive_write_open(a, &out, nullptr, on_write, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case Entry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case Entry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case Entry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) ADD_FAILURE() << archive_error_string(a);
    if (e.kind == Entry::Kind::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The program folder of one version: a program that prints its version, and the self-update mark.
inline std::vector<Entry> program_folder(std::string_view version) {
  return {folder("bin"), file("bin/kelvara-pos", "#!/bin/sh\necho " + std::string(version) + "\n", 0755),
          file("share/kelvara-pos/self-update", "self-updating installation\n")};
}

// ---- dialogs ----

// Answers dialogs from a script, in order. An empty step holds the dialog open until release().
class ScriptedDialogs final : public platform::Dialogs {
 public:
  explicit ScriptedDialogs(std::deque<std::optional<platform::DialogAnswer>> script = {}) : script_(std::move(script)) {}

  void show(platform::MessageDialog dialog, std::function<void(platform::DialogAnswer)> on_answer) override {
    std::optional<platform::DialogAnswer> answer = platform::DialogAnswer::None;
    {
      std::lock_guard lock(mutex_);
      shown_.push_back(std::move(dialog));
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      }
      if (!answer) held_.push_back(std::move(on_answer));
    }
    changed_.notify_all();
    if (answer) on_answer(*answer);
  }

  // Answers the oldest dialog held open.
  void release(platform::DialogAnswer answer) {
    std::function<void(platform::DialogAnswer)> on_answer;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return;
      on_answer = std::move(held_.front());
      held_.pop_front();
    }
    on_answer(answer);
  }

  bool wait_for_shown(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return shown_.size() >= count; });
  }

  [[nodiscard]] std::vector<platform::MessageDialog> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::optional<platform::DialogAnswer>> script_;
  std::deque<std::function<void(platform::DialogAnswer)>> held_;
  std::vector<platform::MessageDialog> shown_;
};

// "title | message | buttons", one line per dialog, for comparing against a case's expectation.
inline std::string describe(const platform::MessageDialog& d) {
  return d.title + " | " + d.message + " | " + d.first_label + (d.second_label ? ", " + *d.second_label : "");
}

}  // namespace kelvara::updater::testing
