#pragma once

// Helpers shared by the printing tests: a loopback printer, a temporary configuration folder and
// a small PNG.

#include "support/png_maker.hpp"
#include "support/temp_config_home.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

using kelvara::testing::TempConfigHome;

// A raw TCP "printer" on loopback: accepts one connection and keeps everything sent until the
// sender closes. Already listening when constructed. Like a ready printer it answers the status
// query (DLE EOT 1-4) that the print commands send before and after a job, and what it reports
// as received is the job alone, without those queries.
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
          if (ends_with_status_query(bytes)) (void)!::write(conn, "\x12\x12\x12\x12", 4);
        }
        ::close(conn);
      }
      done.set_value(without_status_queries(std::move(bytes)));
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

  static constexpr std::uint8_t STATUS_QUERY[] = {0x10, 0x04, 0x01, 0x10, 0x04, 0x02,
                                                  0x10, 0x04, 0x03, 0x10, 0x04, 0x04};
  static bool ends_with_status_query(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() >= sizeof STATUS_QUERY &&
           std::equal(std::begin(STATUS_QUERY), std::end(STATUS_QUERY), bytes.end() - sizeof STATUS_QUERY);
  }
  static bool starts_with_status_query(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() >= sizeof STATUS_QUERY && std::equal(std::begin(STATUS_QUERY), std::end(STATUS_QUERY), bytes.begin());
  }
  // GS ( H fn 48 without its four ID bytes: the question whether the printer gives process IDs,
  // asked after the first status answer. This printer gives none.
  static constexpr std::uint8_t PROCESS_ID_REQUEST[] = {0x1D, 0x28, 0x48, 0x06, 0x00, 0x30, 0x30};
  static std::vector<std::uint8_t> without_status_queries(std::vector<std::uint8_t> bytes) {
    if (starts_with_status_query(bytes)) bytes.erase(bytes.begin(), bytes.begin() + sizeof STATUS_QUERY);
    if (bytes.size() >= sizeof PROCESS_ID_REQUEST + 4 &&
        std::equal(std::begin(PROCESS_ID_REQUEST), std::end(PROCESS_ID_REQUEST), bytes.begin()))
      bytes.erase(bytes.begin(), bytes.begin() + sizeof PROCESS_ID_REQUEST + 4);
    if (ends_with_status_query(bytes)) bytes.erase(bytes.end() - sizeof STATUS_QUERY, bytes.end());
    return bytes;
  }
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

// A TCP socket bound to a free port of 127.0.0.1, and that port.
struct BoundSocket {
  int fd = -1;
  std::uint16_t port = 0;
  sockaddr_in address{};
};
inline BoundSocket bind_loopback() {
  BoundSocket bound;
  bound.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bound.address.sin_family = AF_INET;
  bound.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof bound.address;
  ::bind(bound.fd, reinterpret_cast<sockaddr*>(&bound.address), len);
  getsockname(bound.fd, reinterpret_cast<sockaddr*>(&bound.address), &len);
  bound.port = ntohs(bound.address.sin_port);
  return bound;
}

// A port on loopback where nothing listens: bound, so that no one else takes it, but refusing.
class ClosedPort {
 public:
  ClosedPort() {
    const auto bound = bind_loopback();
    fd_ = bound.fd;
    port_ = bound.port;
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A grey-and-white RGBA picture `width` x `height` as PNG bytes.
inline std::vector<std::uint8_t> make_png(std::uint32_t width, std::uint32_t height) {
  escpos::test_png::PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.rows.resize(std::size_t{width} * height * 4, 255);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      if ((x / 7 + y / 5) % 3 != 0) continue;
      std::uint8_t* p = &spec.rows[(std::size_t{y} * width + x) * 4];
      p[0] = p[1] = p[2] = 0;
    }
  }
  return escpos::test_png::make_png(spec);
}

// Runs `command` through a shell and gives its exit status (test set-up only).
inline int shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace kelvara::print::testing
