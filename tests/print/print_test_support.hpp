#pragma once

// Helpers shared by the printing tests: a loopback printer, a temporary configuration folder and
// a small PNG.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spng.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvara::print::testing {

// A raw TCP "printer" on loopback: accepts one connection and keeps everything sent until the
// sender closes. Already listening when constructed.
class LoopbackPrinter {
 public:
  explicit LoopbackPrinter(int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&addr);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    thread_ = std::thread([this, done = std::move(promise_)]() mutable {
      std::vector<std::uint8_t> bytes;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        std::uint8_t buffer[65536];
        for (;;) {
          const ssize_t n = ::read(conn, buffer, sizeof buffer);
          if (n <= 0) break;
          bytes.insert(bytes.end(), buffer, buffer + n);
        }
        ::close(conn);
      }
      done.set_value(std::move(bytes));
    });
  }
  ~LoopbackPrinter() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes accept() if nobody came
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackPrinter(const LoopbackPrinter&) = delete;
  LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // What one sender delivered, once it closed the connection (empty when nothing came in time).
  [[nodiscard]] std::vector<std::uint8_t> received(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!result_.valid() || result_.wait_for(limit) != std::future_status::ready) return {};
    return result_.get();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::promise<std::vector<std::uint8_t>> promise_;
  std::future<std::vector<std::uint8_t>> result_ = promise_.get_future();
  std::thread thread_;
};

// A port on loopback where nothing listens: bound, so that no one else takes it, but refusing.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), len);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Points XDG_CONFIG_HOME at a fresh folder for the life of the object.
class TempConfigHome {
 public:
  TempConfigHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvara-print-test.XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  ~TempConfigHome() {
    if (old_) setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempConfigHome(const TempConfigHome&) = delete;
  TempConfigHome& operator=(const TempConfigHome&) = delete;
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

// A grey-and-white RGBA picture `width` x `height` as PNG bytes.
inline std::vector<std::uint8_t> make_png(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t v = ((x / 7 + y / 5) % 3 == 0) ? 0 : 255;
      std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  std::vector<std::uint8_t> png;
  if (spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    std::size_t size = 0;
    int error = 0;
    if (void* buffer = spng_get_png_buffer(ctx, &size, &error)) {
      const auto* bytes = static_cast<const std::uint8_t*>(buffer);
      png.assign(bytes, bytes + size);
      std::free(buffer);
    }
  }
  spng_ctx_free(ctx);
  return png;
}

// Runs `command` through a shell and gives its exit status (test set-up only).
inline int shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace kelvara::print::testing
