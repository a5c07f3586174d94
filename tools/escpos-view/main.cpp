// escpos-view: a loopback stand-in for a network receipt printer (raw TCP, as on port 9100).
//
//   escpos-view [--show] [--port N] [--count N] [--idle-timeout SECONDS] OUTDIR
//
// Listens on 127.0.0.1 (port 0 picks a free one) and prints "listening on 127.0.0.1:PORT" as
// its first line. Connections are taken one after another; each one's bytes, read to the end,
// become OUTDIR/job-NNN.bin (the bytes as received), job-NNN.log (one line per command) and
// job-NNN.png (the printed paper, when anything was printed or fed), and one line on standard
// output once the files are in place. With --count N it stops taking jobs after N connections.
// With --show a window shows the paper roll as it grows, with the cuts and drawer pulses; the
// program then ends when the window is closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "escpos_view.hpp"
#include "roll_window.hpp"

namespace {

// More than any receipt job: five copies of a 16 m receipt stay far below it.
constexpr std::size_t MAX_JOB_BYTES = std::size_t{256} << 20;

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int e) { return std::generic_category().message(e); }

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Written beside, then renamed: whoever watches the folder never sees half a file.
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

// Reads until the peer closes, the idle time-out passes or the job limit is reached.
std::vector<std::uint8_t> read_job(int fd, int idle_ms, std::string& note) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, idle_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      note = "idle time-out";
      return bytes;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      note = "receive failed: " + errno_text(errno);
      return bytes;
    }
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > MAX_JOB_BYTES) {
      note = "job too large, rest dropped";
      return bytes;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

int usage() {
  std::fprintf(stderr, "usage: escpos-view [--show] [--port N] [--count N] [--idle-timeout SECONDS] OUTDIR\n");
  return 2;
}

std::string local_time() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

using kelvara::escpos_view::RollJob;

// Takes jobs until `count` is reached or the listener is shut down; each job's files are in place
// before it is reported. Returns the exit status.
int serve(int listener, const std::filesystem::path& outdir, std::optional<unsigned> count, int idle_seconds,
          const std::function<void(RollJob)>& shown) {
  for (unsigned job = 1; !count || job <= *count; ++job) {
    int fd = -1;
    do {
      fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (fd < 0) {
      // A shut-down listener (the window was closed) is the ordinary end.
      if (errno == EINVAL) return 0;
      std::fprintf(stderr, "escpos-view: accept: %s\n", errno_text(errno).c_str());
      return 1;
    }
    std::string note;
    std::vector<std::uint8_t> bytes;
    {
      Fd connection(fd);
      bytes = read_job(connection.get(), idle_seconds * 1000, note);
    }
    const std::string received = local_time();

    auto printout = kelvara::escpos_view::parse(bytes);
    std::string log;
    for (const auto& command : printout.commands) log += kelvara::escpos_view::describe(command) + "\n";
    if (printout.unlisted > 0) log += "... " + std::to_string(printout.unlisted) + " more commands not listed\n";
    char stem_text[32];
    std::snprintf(stem_text, sizeof stem_text, "job-%03u", job);
    const std::string stem = stem_text;
    const auto base = outdir / stem;
    bool ok = write_file(base.string() + ".bin", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    ok = write_file(base.string() + ".log", log) && ok;
    std::string picture = "no paper";
    if (printout.page.height > 0) {
      auto png = kelvara::escpos_view::encode_png(printout.page);
      if (png) {
        ok = write_file(base.string() + ".png",
                        std::string_view(reinterpret_cast<const char*>(png->data()), png->size())) && ok;
        picture = std::to_string(printout.page.width) + "x" + std::to_string(printout.page.height) + " dots";
        if (printout.page.clipped) picture += " (clipped)";
      } else {
        picture = "picture not written: " + png.error();
      }
    }
    if (!ok) {
      std::fprintf(stderr, "escpos-view: cannot write %s.*\n", base.c_str());
      return 1;
    }
    std::printf("%s: %zu bytes, %zu commands, %s%s%s\n", stem.c_str(), bytes.size(),
                printout.commands.size() + printout.unlisted, picture.c_str(), note.empty() ? "" : ", ", note.c_str());
    std::fflush(stdout);
    if (shown) {
      shown(RollJob{.number = job,
                    .received = received,
                    .bytes = bytes.size(),
                    .marks = kelvara::escpos_view::marks(printout),
                    .page = std::move(printout.page),
                    .note = note});
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::optional<unsigned> count;
  int idle_seconds = 30;
  bool show = false;
  std::optional<std::filesystem::path> outdir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      auto v = number<std::uint16_t>(argv[++i]);
      if (!v) return usage();
      port = *v;
    } else if (arg == "--count" && has_value) {
      count = number<unsigned>(argv[++i]);
      if (!count || *count == 0) return usage();
    } else if (arg == "--idle-timeout" && has_value) {
      auto v = number<int>(argv[++i]);
      if (!v || *v <= 0 || *v > 3600) return usage();
      idle_seconds = *v;
    } else if (arg == "--show") {
      show = true;
    } else if (!arg.starts_with("-") && !outdir) {
      outdir = std::filesystem::path(arg);
    } else {
      return usage();
    }
  }
  if (!outdir) return usage();
  if (show && !kelvara::escpos_view::roll_window_available()) {
    std::fprintf(stderr, "escpos-view: built without the window (--show)\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(*outdir, ec);
  if (ec) {
    std::fprintf(stderr, "escpos-view: cannot create %s: %s\n", outdir->c_str(), ec.message().c_str());
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) {
    std::fprintf(stderr, "escpos-view: socket: %s\n", errno_text(errno).c_str());
    return 1;
  }
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    std::fprintf(stderr, "escpos-view: cannot listen on 127.0.0.1:%u: %s\n", port, errno_text(errno).c_str());
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::printf("listening on %s\n", address.c_str());
  std::fflush(stdout);

  if (!show) return serve(listener.get(), *outdir, count, idle_seconds, {});
  return kelvara::escpos_view::show_roll(
      argc, argv, address,
      [&](const std::function<void(RollJob)>& shown) {
        return serve(listener.get(), *outdir, count, idle_seconds, shown);
      },
      // Wakes the blocked accept; the loop then ends as after its last job.
      [&] { ::shutdown(listener.get(), SHUT_RDWR); });
}
