// The kelvara-print tool: same encoder, same commands, same messages, failure as exit status.
#include "kelvara-print/tool_support.hpp"
#include "platform/process.hpp"
#include "print/commands.hpp"
#include "print/escpos/escpos.hpp"
#include "print/test_page.hpp"
#include "print_test_support.hpp"
#include "view_printer.hpp"
#include "support/child_process.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace kelvara::print {
namespace {

using platform::ProcessOutput;

// Runs the built tool with no stdin and with stdout captured. If the process cannot be started,
// the test fails and an empty ProcessOutput comes back, so callers can still compare its fields.
ProcessOutput tool(const std::vector<std::string>& args) {
  const auto run = platform::run_process(KELVARA_PRINT_TOOL, args, {.feed_stdin = false, .input = {}, .capture_stdout = true});
  EXPECT_TRUE(run) << run.error().text;
  return run ? *run : ProcessOutput{};
}

// Each test gets a temporary config home. path names a file inside it, and put writes one with
// write_file_atomic, failing the test if that write fails.
class PrintTool : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return (home_.dir() / name).string(); }
  void put(std::string_view name, std::string_view text) const { ASSERT_TRUE(write_file_atomic(path(name), text)); }

  testing::TempConfigHome home_;
};

// The job encode writes must be byte for byte the one build_receipt_job makes from the same
// settings as a PrinterConfig: 80 mm paper, two copies, with the drawer and without the cut.
TEST_F(PrintTool, EncodeWritesTheJobThePrintCommandWouldSend) {
  const auto png = testing::make_png(200, 120);
  put("in.png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  const auto run = tool({"encode", "--paper", "80", "--copies", "2", "--drawer", "--no-cut", path("in.png"), path("out.bin")});
  ASSERT_TRUE(run.success) << run.err;
  const auto job = build_receipt_job({PrinterKind::System, "-", 80, 2, false, true, false, std::nullopt}, png);
  ASSERT_TRUE(job);
  EXPECT_EQ(read_file(path("out.bin")), std::string(job->begin(), job->end()));

  // The three bad calls: a paper width of 76, zero copies, and an input that is not a picture (the
  // previous run's output). Only each message's start is compared.
  const std::pair<std::vector<std::string>, std::string> failures[] = {
      {{"encode", "--paper", "76", path("in.png"), path("x.bin")}, "Lebar kertas harus 58 atau 80 mm\n"},
      {{"encode", "--paper", "58", "--copies", "0", path("in.png"), path("x.bin")}, "Jumlah salinan 1 sampai 5\n"},
      {{"encode", "--paper", "58", path("out.bin"), path("x.bin")}, "gambar struk tidak terbaca: "},
  };
  for (const auto& [args, message] : failures) {
    const auto failed = tool(args);
    EXPECT_FALSE(failed.success);
    EXPECT_TRUE(failed.err.starts_with(message)) << failed.err;
  }
  // No failing run may leave its output file behind.
  EXPECT_FALSE(std::filesystem::exists(path("x.bin")));
  // A call with no command, or with print alone, also ends in failure.
  EXPECT_FALSE(tool({}).success);
  EXPECT_FALSE(tool({"print"}).success);
}

TEST_F(PrintTool, DrawerAndSendDeliverThroughTheGivenSettings) {
  testing::LoopbackPrinter printer;
  ASSERT_TRUE(printer.ok());
  // Minimal settings: only kind, target and paperMm are given, aimed at the loopback listener's
  // port.
  put("printer.json", R"({"kind":"network","target":"127.0.0.1:)" + std::to_string(printer.port()) + R"(","paperMm":58})");
  const auto run = tool({"drawer", "--config", path("printer.json")});
  ASSERT_TRUE(run.success) << run.err;
  EXPECT_EQ(printer.received(), escpos::drawer_pulse());

  testing::ClosedPort closed;
  put("closed.json", R"({"kind":"network","target":"127.0.0.1:)" + std::to_string(closed.port()) + R"(","paperMm":80})");
  const auto png = testing::make_png(64, 64);
  put("in.png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  // Nothing listens on the closed port, so send must fail with the connection-refused message for
  // the cashier.
  const auto refused = tool({"send", "--config", path("closed.json"), path("in.png")});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.err, "printer 127.0.0.1:" + std::to_string(closed.port()) + " tidak menjawab: sambungan ditolak. Struk tidak dicetak; "
                         "periksa apakah printer menyala dan nomor port-nya benar lalu coba lagi.\n");

  // Without --config the stored settings are used; there are none here.
  const auto unset = tool({"drawer"});
  EXPECT_FALSE(unset.success);
  EXPECT_EQ(unset.err, "Printer belum diatur. Buka menu Printer untuk memilih printer.\n");

  // A field given twice is an error, rather than the first or last value winning.
  put("twice.json", R"({"kind":"network","kind":"serial","target":"x","paperMm":58})");
  const auto twice = tool({"drawer", "--config", path("twice.json")});
  EXPECT_FALSE(twice.success);
  EXPECT_NE(twice.err.find("duplicate field `kind`"), std::string::npos) << twice.err;
}

// Reads a FIFO from this process until its writer has come and gone.
class FifoReader {
 public:
  // With O_NONBLOCK, opening a FIFO read-only returns at once instead of waiting for a writer. So
  // the constructor never blocks, and the thread below does the waiting.
  explicit FifoReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    // Until a writer has come, poll() waits instead of reporting the end.
    thread_ = std::thread([this] {
      std::uint8_t buffer[65536];
      for (;;) {
        pollfd pfd{fd_, POLLIN, 0};
        // A poll error other than EINTR ends the read.
        if (poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        // EAGAIN is seen while a writer is open but has not written yet. Both it and EINTR simply
        // retry.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A read of 0 means every writer has closed, and an error ends the read the same way.
        if (n <= 0) break;
        bytes_.insert(bytes_.end(), buffer, buffer + n);
      }
    });
  }
  ~FifoReader() {
    // The thread is always joined before the descriptor it reads is closed.
    if (thread_.joinable()) (void)finish();
    ::close(fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  // Everything read, once the writer is done. Comes and goes as a writer itself first (through
  // this process's own descriptor, which reaches the FIFO even when its name no longer does),
  // so that the reader ends even when nobody else ever wrote.
  std::vector<std::uint8_t> finish() {
    // A write-only nonblocking open succeeds because this process already holds the read side.
    // Closing it again counts as a writer that came and went, so the thread's read returns 0 once
    // the data is drained.
    const int self = ::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (self >= 0) ::close(self);
    thread_.join();
    return bytes_;
  }

 private:
  int fd_;
  std::vector<std::uint8_t> bytes_;
  std::thread thread_;
};

// Writes zeros into a FIFO until `total` bytes are written or its reader goes away.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::size_t total) {
    // path and total are captured by value, so the thread does not read through this object.
    thread_ = std::thread([path, total] {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // a reader that leaves gives EPIPE here
      // Without O_NONBLOCK, this open blocks until the tool opens the FIFO for reading.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
      const std::vector<std::uint8_t> zeros(65536);
      for (std::size_t done = 0; fd >= 0 && done < total;) {
        const ssize_t n = ::write(fd, zeros.data(), std::min(zeros.size(), total - done));
        // A write error ends the loop, including EPIPE once the tool has closed its end after
        // reading up to its limit.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (fd >= 0) ::close(fd);
    });
  }
  ~FifoWriter() { thread_.join(); }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

 private:
  std::thread thread_;
};

// lstat, so a symlink is reported as a link and not as its target. A path that does not exist
// gives 0.
mode_t kind_of(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

class PrintToolFiles : public PrintTool {
 protected:
  void SetUp() override {
    put("in.png", std::string_view(reinterpret_cast<const char*>(png_.data()), png_.size()));
    // These are the settings encode must use when given only --paper 58. job_ holds the bytes
    // every successful encode in these tests must produce.
    const auto job = build_receipt_job({PrinterKind::System, "-", 58, 1, true, false, false, std::nullopt}, png_);
    ASSERT_TRUE(job);
    job_ = *job;
  }
  ProcessOutput encode(const std::string& in, const std::string& out) const {
    return tool({"encode", "--paper", "58", in, out});
  }
  std::string job_text() const { return std::string(job_.begin(), job_.end()); }

  const std::vector<std::uint8_t> png_ = testing::make_png(120, 40);
  std::vector<std::uint8_t> job_;
};

// The FIFO must be written through in place, not replaced by a regular file. So the reader gets
// the whole job and the name is still a FIFO afterwards.
TEST_F(PrintToolFiles, OutputFifoIsWrittenThroughAndStaysAFifo) {
  ASSERT_EQ(mkfifo(path("out.fifo").c_str(), 0600), 0);
  FifoReader reader(path("out.fifo"));
  ASSERT_TRUE(reader.ok());
  const auto run = encode(path("in.png"), path("out.fifo"));
  EXPECT_TRUE(run.success) << run.err;
  EXPECT_EQ(reader.finish(), job_);
  EXPECT_EQ(kind_of(path("out.fifo")), S_IFIFO);
}

TEST_F(PrintToolFiles, OutputLinkKeepsBeingALinkAndItsTargetGetsTheJob) {
  // To a regular file: the target is replaced, the link stays.
  put("target.bin", "old");
  // The relative target is resolved from the link's own folder, so it names target.bin in the
  // config home.
  ASSERT_EQ(symlink("target.bin", path("link.bin").c_str()), 0);
  auto run = encode(path("in.png"), path("link.bin"));
  EXPECT_TRUE(run.success) << run.err;
  EXPECT_EQ(kind_of(path("link.bin")), S_IFLNK);
  EXPECT_EQ(read_file(path("target.bin")), job_text());
  // To a device: written through, the link stays.
  ASSERT_EQ(symlink("/dev/null", path("printer").c_str()), 0);
  run = encode(path("in.png"), path("printer"));
  EXPECT_TRUE(run.success) << run.err;
  EXPECT_EQ(kind_of(path("printer")), S_IFLNK);
  EXPECT_EQ(kind_of("/dev/null"), S_IFCHR);
  // To nothing: refused, and nothing is created in its place.
  ASSERT_EQ(symlink("missing/none.bin", path("dangling").c_str()), 0);
  run = encode(path("in.png"), path("dangling"));
  EXPECT_FALSE(run.success);
  // A link to a missing path is refused with the system's error text. The tool neither creates the
  // target nor puts a regular file where the link is.
  EXPECT_EQ(run.err, "gagal menulis " + path("dangling") + ": No such file or directory\n");
  EXPECT_EQ(kind_of(path("dangling")), S_IFLNK);
}

TEST_F(PrintToolFiles, OutputRegularFileIsReplacedAtomically) {
  put("out.bin", "old receipt");
  // A second name of the old file keeps the old content: the file was replaced, not rewritten.
  ASSERT_EQ(link(path("out.bin").c_str(), path("old.bin").c_str()), 0);
  const auto run = encode(path("in.png"), path("out.bin"));
  ASSERT_TRUE(run.success) << run.err;
  EXPECT_EQ(read_file(path("out.bin")), job_text());
  EXPECT_EQ(read_file(path("old.bin")), "old receipt");
  // A failed encode leaves the file as it was.
  put("bad.png", "not a picture");
  EXPECT_FALSE(encode(path("bad.png"), path("out.bin")).success);
  // A failed encode changes nothing: out.bin still holds the job from the earlier run.
  EXPECT_EQ(read_file(path("out.bin")), job_text());
  // A new file is created; nothing else is left in the folder.
  ASSERT_TRUE(encode(path("in.png"), path("new.bin")).success);
  EXPECT_EQ(read_file(path("new.bin")), job_text());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home_.dir())) ++entries;
  // Exactly these five entries are left, so no temporary file survives a successful or a failed
  // write.
  EXPECT_EQ(entries, 5u);  // in.png, out.bin, old.bin, bad.png, new.bin
}

TEST_F(PrintToolFiles, FoldersAndSocketsAreNoOutputs) {
  std::filesystem::create_directory(path("folder"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = path("socket");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // Binding creates the socket file on disk, which is the output path tried below.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (const auto* name : {"folder", "socket"}) {
    const auto run = encode(path("in.png"), path(name));
    EXPECT_FALSE(run.success);
    EXPECT_EQ(run.err, "gagal menulis " + path(name) + ": bukan berkas biasa, FIFO atau perangkat karakter\n");
  }
  ::close(sock);
  // The tool refuses both paths and writes nothing into the folder. The socket file keeps its
  // kind.
  EXPECT_TRUE(std::filesystem::is_empty(path("folder")));
  EXPECT_EQ(kind_of(path("socket")), S_IFSOCK);
}

TEST_F(PrintToolFiles, HugeAndEndlessInputsAreRefusedBeforeTheyAreReadWhole) {
  const std::string too_large = ": lebih besar dari " + std::to_string(MAX_PNG_BYTES) + " byte\n";
  // A regular file is refused by its size without reading it (64 GiB, sparse).
  {
    const int fd = ::open(path("huge.png").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 64 << 30 is 64 GiB. ftruncate sets that size without writing data, so only a check by size
    // can refuse it quickly.
    ASSERT_EQ(ftruncate(fd, off_t{64} << 30), 0);
    ::close(fd);
  }
  // One byte over the limit is refused; the limit itself passes on to the picture decoder.
  {
    const int fd = ::open(path("over.png").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(MAX_PNG_BYTES + 1)), 0);
    ::close(fd);
    const int at = ::open(path("at.png").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // A file of exactly MAX_PNG_BYTES passes the size check. Being all zeros, it then fails in the
    // picture decoder, which shows the limit is inclusive.
    ASSERT_EQ(ftruncate(at, static_cast<off_t>(MAX_PNG_BYTES)), 0);
    ::close(at);
  }
  for (const auto* name : {"huge.png", "over.png"}) {
    const auto run = encode(path(name), path("out.bin"));
    EXPECT_FALSE(run.success);
    EXPECT_EQ(run.err, "gagal membaca " + path(name) + too_large);
  }
  const auto at_limit = encode(path("at.png"), path("out.bin"));
  EXPECT_TRUE(at_limit.err.starts_with("gambar struk tidak terbaca: ")) << at_limit.err;
  // Streams without end are read up to the limit and no further.
  const auto zero = encode("/dev/zero", path("out.bin"));
  // /dev/zero has no size to check, so the tool must stop reading at the limit and give the same
  // "too large" message.
  EXPECT_EQ(zero.err, "gagal membaca /dev/zero" + too_large);
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0600), 0);
  {
    // The writer offers 2^40 bytes, far over the limit. Once the tool stops reading and closes the
    // FIFO, the writer gets EPIPE and ends, so the destructor's join at the end of this block
    // returns.
    FifoWriter endless(path("in.fifo"), std::size_t{1} << 40);
    const auto fifo = encode(path("in.fifo"), path("out.bin"));
    EXPECT_EQ(fifo.err, "gagal membaca " + path("in.fifo") + too_large);
  }
  // "send" reads its picture by the same rule, before anything is delivered.
  put("p.json", R"({"kind":"network","target":"127.0.0.1:1","paperMm":58})");
  // send must fail while reading the picture, before any connection to port 1 is tried.
  const auto send = tool({"send", "--config", path("p.json"), "/dev/zero"});
  EXPECT_EQ(send.err, "gagal membaca /dev/zero" + too_large);
  // A folder is not a picture.
  const auto folder = encode(home_.dir().string(), path("out.bin"));
  EXPECT_EQ(folder.err, "gagal membaca " + home_.dir().string() + ": bukan berkas biasa, FIFO atau perangkat karakter\n");
  // None of the failing runs above created out.bin.
  EXPECT_FALSE(std::filesystem::exists(path("out.bin")));
}

TEST_F(PrintToolFiles, InputFromAFifoIsRead) {
  ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0600), 0);
  // This open blocks until the tool opens the FIFO for reading. The thread is joined only after
  // the tool has exited.
  std::thread writer([&] {
    const int fd = ::open(path("in.fifo").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, png_.data(), png_.size());
    ::close(fd);
  });
  const auto run = encode(path("in.fifo"), path("out.bin"));
  writer.join();
  ASSERT_TRUE(run.success) << run.err;
  EXPECT_EQ(read_file(path("out.bin")), job_text());
}

// run_command gives a result for every task. A coroutine that throws comes back as an error
// carrying "task panicked: " followed by the exception's what().
TEST(PrintToolRunner, EveryTaskGivesAResultEvenWhenItThrows) {
  Runtime runtime(1, 1);
  const auto value = print_tool::run_command(runtime, []() -> asio::awaitable<CommandResult> { co_return Json(7); });
  EXPECT_EQ(value, CommandResult(Json(7)));
  const auto thrown = print_tool::run_command(runtime, []() -> asio::awaitable<CommandResult> {
    throw std::out_of_range("number overflow");
    co_return Json(nullptr);
  });
  EXPECT_EQ(thrown, CommandResult(std::unexpected(std::string("task panicked: number overflow"))));
}

TEST_F(PrintTool, DamagedSettingsGiveAnErrorNeverAnAbortOrAWait) {
  // 1e400 overflows a double, so this settings text is valid in form but cannot be read as printer
  // settings.
  const std::string beyond = R"({"kind":"network","target":"127.0.0.1:1","paperMm":1e400})";
  put("p.json", beyond);
  const auto given = tool({"drawer", "--config", path("p.json")});
  EXPECT_FALSE(given.success);
  EXPECT_TRUE(given.err.starts_with("setelan printer " + path("p.json") + " tidak terbaca: ")) << given.err;
  // The same text as the stored settings: none are stored, as far as printing is concerned.
  const auto stored_path = printer_config_path();
  ASSERT_TRUE(stored_path);
  ASSERT_TRUE(write_file_atomic(*stored_path, beyond));
  // Unreadable stored settings count as no settings at all, and the tool must leave the stored
  // file exactly as it was.
  const auto stored = tool({"drawer"});
  EXPECT_FALSE(stored.success);
  EXPECT_EQ(stored.err, "Printer belum diatur. Buka menu Printer untuk memilih printer.\n");
  EXPECT_EQ(read_file(*stored_path), beyond);
  // --config is a settings file too: a FIFO or a device is not read at all.
  ASSERT_EQ(mkfifo(path("p.fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", path("zero.json").c_str()), 0);
  for (const auto* name : {"p.fifo", "zero.json"}) {
    const auto run = tool({"drawer", "--config", path(name)});
    EXPECT_EQ(run.err, "gagal membaca " + path(name) + ": not a regular file\n");
  }
  const auto missing = tool({"drawer", "--config", path("none.json")});
  EXPECT_EQ(missing.err, "gagal membaca " + path("none.json") + ": No such file or directory\n");
}

TEST_F(PrintTool, TestPageArrivesAtEscposViewAndIsPrinted) {
  const auto paper = home_.dir() / "paper";
  // Port 0 lets escpos-view pick a free port and report it on its first line. --count 1 makes it
  // handle one job and exit, which wait_exit checks with status 0.
  kelvara::testing::ChildProcess view({ESCPOS_VIEW_EXE, "--port", "0", "--count", "1", paper.string()},
                                      kelvara::testing::ChildOptions::reading_stdout());
  const std::string first = view.next_line().value_or("");
  ASSERT_TRUE(first.starts_with("listening on 127.0.0.1:")) << first;
  const std::string target = first.substr(first.find("127.0.0.1:"));
  put("printer.json", R"({"kind":"network","target":")" + target + R"(","paperMm":80})");
  const auto run = tool({"test", "--config", path("printer.json"), "--role", "dapur"});
  ASSERT_TRUE(run.success) << run.err;
  EXPECT_EQ(run.out, "Halaman tes terkirim ke " + target + ".\n");
  const std::string report = view.next_line().value_or("");
  EXPECT_EQ(view.wait_exit(), 0);
  // Printed: the stand-in drew its paper.
  EXPECT_TRUE(std::filesystem::exists(paper / "job-001.png")) << report;
  // The page as the program builds it, byte for byte but for the date: the tool reads the clock.
  const std::string got = read_file(paper / "job-001.bin").value_or("");
  // The report line must give the byte count of the job that escpos-view stored.
  EXPECT_TRUE(report.starts_with("job-001: " + std::to_string(got.size()) + " bytes")) << report;
  // A zero date is used because the tool reads the clock. The bytes before "Tanggal: " and from
  // that line's LF onward must match; only the date text may differ.
  const auto page = test_page_bytes({PrinterKind::Network, target, 80, 1, true, false, false, std::nullopt}, "dapur",
                                    std::chrono::local_seconds{});
  ASSERT_TRUE(page);
  std::string expected(page->begin(), page->end());
  const std::string date = "Tanggal: ";
  const auto at = expected.find(date), got_at = got.find(date);
  ASSERT_NE(got_at, std::string::npos);
  EXPECT_EQ(got.substr(0, got_at), expected.substr(0, at));
  EXPECT_EQ(got.substr(got.find('\n', got_at)), expected.substr(expected.find('\n', at)));

  // Settings are checked as for a receipt before anything is built or sent.
  put("narrow.json", R"({"kind":"network","target":")" + target + R"(","paperMm":76})");
  const auto narrow = tool({"test", "--config", path("narrow.json")});
  EXPECT_FALSE(narrow.success);
  // A paper width of 76 is refused with the same message a receipt gets, before anything is sent.
  EXPECT_EQ(narrow.err, "Lebar kertas harus 58 atau 80 mm\n");
}

TEST_F(PrintTool, ListPrintsWhatPrinterListSees) {
  const auto run = tool({"list"});
  ASSERT_TRUE(run.success) << run.err;
  // The list output must be JSON with "system" and "serial" arrays. Their contents depend on the
  // machine, so only their type is checked.
  const auto parsed = parse_json(run.out);
  ASSERT_TRUE(parsed) << run.out;
  EXPECT_TRUE((*parsed)["system"].is_array());
  EXPECT_TRUE((*parsed)["serial"].is_array());
}

// Printers by role from the terminal: stored with the page's checks, listed, and used by name.
TEST_F(PrintTool, RolesAreSetListedAndUsedByName) {
  testing::ViewPrinter kitchen("ready", false);
  testing::ViewPrinter spare("ready", false);
  ASSERT_TRUE(kitchen.ok() && spare.ok());
  // Builds a settings JSON from a listener's config. A non-empty backup adds a "backup" field
  // naming another role.
  const auto setting = [](const testing::ViewPrinter& p, std::string backup) {
    Json json = printer_config_to_json(p.config());
    if (!backup.empty()) json["backup"] = backup;
    return json.dump();
  };
  put("kitchen.json", setting(kitchen, "spare"));
  put("spare.json", setting(spare, ""));
  // The kitchen settings name "spare" as their backup, so setting kitchen fails until spare has
  // been set. The order of the next two calls matters.
  const auto early = tool({"set", "kitchen", path("kitchen.json")});
  EXPECT_FALSE(early.success);
  EXPECT_EQ(early.err, role_not_set_text("spare") + "\n");
  ASSERT_TRUE(tool({"set", "spare", path("spare.json")}).success);
  const auto stored = tool({"set", "kitchen", path("kitchen.json")});
  ASSERT_TRUE(stored.success) << stored.err;

  const auto listed = parse_json(tool({"printers"}).out);
  // Three roles are listed: receipt first, then kitchen with its backup, then spare.
  ASSERT_TRUE(listed && listed->size() == 3) << tool({"printers"}).out;
  EXPECT_EQ((*listed)[0]["printer"], "receipt");
  EXPECT_EQ((*listed)[1]["printer"], "kitchen");
  EXPECT_EQ((*listed)[1]["backup"], "spare");

  const auto status = tool({"status", "--printer", "kitchen"});
  EXPECT_TRUE(status.success) << status.err;
  // status --printer goes to kitchen's listener, and its report must read as ready.
  EXPECT_EQ(kitchen.next_report(), "status: 4 requests, ready");
  put("in.png", [] {
    const auto png = testing::make_png(120, 40);
    return std::string(png.begin(), png.end());
  }());
  const auto sent = tool({"send", "--printer", "kitchen", path("in.png")});
  EXPECT_TRUE(sent.success) << sent.err;
  EXPECT_TRUE(kitchen.next_report().starts_with("job-001: "));

  // The refusals: a role never set; a role name with a space; --config together with --printer; a
  // settings file that does not exist.
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"send", "--printer", "bar", path("in.png")}, role_not_set_text("bar") + "\n"},
      {{"drawer", "--printer", "ba r"}, "--printer: printer role may hold only letters, digits, '-' and '_'\n"},
      {{"drawer", "--printer", "kitchen", "--config", path("spare.json")}, "--config dan --printer tidak bisa dipakai bersama\n"},
      {{"set", "kitchen", path("none.json")}, "gagal membaca " + path("none.json") + ": No such file or directory\n"},
  };
  for (const auto& [args, err] : refusals) {
    const auto run = tool(args);
    EXPECT_FALSE(run.success) << args[0];
    EXPECT_TRUE(run.err.starts_with(err)) << run.err;
  }
  // --remove drops kitchen's setting, leaving two entries in the list.
  ASSERT_TRUE(tool({"set", "kitchen", "--remove"}).success);
  EXPECT_EQ(parse_json(tool({"printers"}).out)->size(), 2u);
}

}  // namespace
}  // namespace kelvara::print
