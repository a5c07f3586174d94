// The printer commands through the command bridge, with real transports on loopback.
#include "print/commands.hpp"

#include "print/escpos/escpos.hpp"
#include "print_test_support.hpp"
#include "view_printer.hpp"
#include "util/codec.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kelvara::print {
namespace {

using testing::LoopbackPrinter;

// Every call in these tests carries this caller, so a reply depends only on the command name and
// its arguments.
const Caller kPage{"main", "https://localhost:8443/kasir", "https://localhost:8443", false};

// Each test gets its own config home, journal, till clock, runtime and main-thread queue. The
// print commands are registered on the dispatcher before any call is made.
class PrintCommands : public ::testing::Test {
 protected:
  PrintCommands() { register_print_commands(dispatcher_, runtime_, till_, &journal_); }

  // Calls `name` as the page would and waits for its reply: compact JSON, or "ERR " and the rejection text.
  std::string call(std::string name, Json args) {
    const auto result = call_result(std::move(name), std::move(args));
    return result ? to_compact(*result) : "ERR " + result.error();
  }

  // Dispatches as the page would, then pumps the main-thread queue until the reply arrives or 60 s
  // pass. It expects the command to be handled and answered exactly once; a missing reply becomes
  // the error "no reply".
  CommandResult call_result(std::string name, Json args) {
    std::optional<CommandResult> outcome;
    int replies = 0;
    const bool handled = dispatcher_.dispatch_command(
        Call{std::move(name), args.dump(), kPage, Reply([&](CommandResult r) {
               ++replies;
               outcome = std::move(r);
             })});
    EXPECT_TRUE(handled);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!outcome && std::chrono::steady_clock::now() < deadline) main_.wait_and_drain(std::chrono::seconds(1));
    // A second reply would silently overwrite outcome, so the count is checked on its own.
    EXPECT_EQ(replies, 1);
    if (!outcome) return std::unexpected(std::string("no reply"));
    return *outcome;
  }

  static Json network_config(std::uint16_t port, Json extra = Json::object()) {
    Json config = {{"kind", "network"}, {"target", "127.0.0.1:" + std::to_string(port)}, {"paperMm", 58}};
    for (auto& [k, v] : extra.items()) config[k] = v;
    return config;
  }

  // Returns the stored printer.json text, or "<missing>" when there is none, so tests can compare
  // the file before and after a call.
  std::string stored_text() const { return read_file(*printer_config_path()).value_or("<missing>"); }

  static std::string error(std::string text) { return "ERR " + text; }

  testing::TempConfigHome home_;
  Journal journal_{home_.dir() / "journal"};
  std::atomic<int> now_s_{0};  // the till's clock, in seconds
  // The till's clock reads now_s_ seconds after steady_clock's zero point, so tests move time by
  // adding to now_s_.
  TillActivity till_{[this] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(now_s_.load()); }};
  Runtime runtime_{2, 2};
  QueuedMainThread main_;
  Dispatcher dispatcher_{runtime_, main_};
  // A 240x90 PNG made once per test, and its base64 text as the page would send it.
  const std::vector<std::uint8_t> png_ = testing::make_png(240, 90);
  const std::string png_text_ = base64_encode(png_);
};

TEST_F(PrintCommands, PrintRasterChecksInOrder) {
  // One character over the length limit.
  const std::string too_long(MAX_PNG_TEXT_LEN + 1, 'A');
  const Json valid = {{"kind", "system"}, {"target", "receipt"}, {"paperMm", 80}};
  const Json jpeg = base64_encode(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0});
  // Several cases break more than one rule, so each expected text names the check that must come
  // first.
  const std::pair<Json, std::string> cases[] = {
      // Settings come first: no settings at all, before the picture is looked at.
      {{{"png", "not base64!"}}, error("Printer belum diatur. Buka menu Printer untuk memilih printer.")},
      {{{"png", "not base64!"}, {"config", nullptr}}, error("Printer belum diatur. Buka menu Printer untuk memilih printer.")},
      {{{"png", too_long}, {"config", {{"kind", "system"}, {"target", "q"}, {"paperMm", 80}, {"copies", 0}}}},
       error("Jumlah salinan 1 sampai 5")},
      {{{"png", too_long}, {"config", {{"kind", "system"}, {"target", "  "}, {"paperMm", 76}, {"copies", 9}}}},
       error("Pilih atau isi printer terlebih dahulu")},
      // Then the length, counted before trimming; exactly the limit passes on to decoding.
      {{{"png", too_long}, {"config", valid}}, error("Gambar struk terlalu besar")},
      {{{"png", std::string(MAX_PNG_TEXT_LEN - 2, 'A') + "\n\n\n"}, {"config", valid}}, error("Gambar struk terlalu besar")},
      {{{"png", std::string(MAX_PNG_TEXT_LEN, 'A')}, {"config", valid}}, error("Gambar struk rusak")},
      // Strict base64.
      {{{"png", png_text_.substr(0, 40) + "\n" + png_text_.substr(40)}, {"config", valid}}, error("Gambar struk rusak")},
      {{{"png", "data:image/png;base64," + png_text_}, {"config", valid}}, error("Gambar struk rusak")},
      {{{"png", "iVBORw0KGgo"}, {"config", valid}}, error("Gambar struk rusak")},
      {{{"png", ""}, {"config", valid}}, error("gambar struk tidak terbaca: ")},
      // Argument errors of the bridge.
      {{{"config", valid}}, error("invalid args `png` for command `print_raster`: command print_raster missing required key png")},
      {{{"png", 5}}, error("invalid args `png` for command `print_raster`: invalid type: integer `5`, expected a string")},
      {{{"png", png_text_}, {"config", {{"kind", "system"}, {"target", "q"}, {"paperMm", 300}}}},
       error("invalid args `config` for command `print_raster`: invalid value: integer `300`, expected u8")},
      {{{"png", png_text_}, {"config", {{"kind", "system"}, {"target", "q"}, {"paperMm", 58.5}}}},
       error("invalid args `config` for command `print_raster`: invalid type: floating point `58.5`, expected u8")},
      {{{"png", png_text_}, {"config", {{"kind", "usb"}, {"target", "q"}, {"paperMm", 58}}}},
       error("invalid args `config` for command `print_raster`: unknown variant `usb`, expected one of `network`, "
             "`system`, `serial`")},
  };
  // Expected texts that end in ": " are followed by a decoder message, so only their prefix is
  // compared.
  for (const auto& [args, expected] : cases) {
    // The trace is cut to 160 characters because some arguments are thousands of characters long.
    const std::string shown = to_compact(args).substr(0, 160);
    SCOPED_TRACE(shown);
    const auto result = call("print_raster", args);
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(result.starts_with(expected)) << result;
    } else {
      EXPECT_EQ(result, expected);
    }
  }
  // A JPEG is valid base64 but no PNG.
  const auto not_png = call("print_raster", {{"png", jpeg}, {"config", valid}});
  EXPECT_TRUE(not_png.starts_with("ERR gambar struk tidak terbaca: ")) << not_png;
  // No print call stores settings, so printer.json was never created.
  EXPECT_FALSE(std::filesystem::exists(*printer_config_path()));
}

TEST_F(PrintCommands, PrintsCopiesCutsAndKicksTheDrawer) {
  LoopbackPrinter printer;
  ASSERT_TRUE(printer.ok());
  const Json config = network_config(printer.port(), {{"copies", 2}, {"cut", true}, {"openDrawer", true}});
  // A trailing line break after the base64 text is trimmed.
  ASSERT_EQ(call("print_raster", {{"png", png_text_ + "\r\n"}, {"config", config}}), "null");
  const auto bytes = printer.received();
  // The expected copy is encoded on its own at 58 mm with cutting, matching the width and cut in
  // the config.
  const auto copy = escpos::encode_raster(png_, 58, true);
  ASSERT_TRUE(copy);
  const std::vector<std::uint8_t> head = {0x1B, 0x40};
  const std::vector<std::uint8_t> tail = {0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x00};
  // Checks that a copy starts and ends with these fixed sequences, so the concatenation below
  // describes the whole job.
  ASSERT_TRUE(std::ranges::equal(head, std::span(*copy).first(2)));
  ASSERT_TRUE(std::ranges::equal(tail, std::span(*copy).last(7)));
  std::vector<std::uint8_t> expected = *copy;
  expected.insert(expected.end(), copy->begin(), copy->end());
  // The same five bytes that open_drawer sends after its two-byte head in the next test. They go
  // out once, after both copies.
  expected.insert(expected.end(), {0x1B, 0x70, 0x00, 0x19, 0xFA});
  EXPECT_EQ(bytes, expected);
}

TEST_F(PrintCommands, OpenDrawerSendsTheSevenBytesWhateverTheSettingsSay) {
  LoopbackPrinter printer;
  ASSERT_TRUE(printer.ok());
  // openDrawer false and copies 5 make no difference: the command sends only the head and the
  // drawer bytes.
  ASSERT_EQ(call("open_drawer", {{"config", network_config(printer.port(), {{"openDrawer", false}, {"copies", 5}})}}),
            "null");
  EXPECT_EQ(printer.received(), (std::vector<std::uint8_t>{0x1B, 0x40, 0x1B, 0x70, 0x00, 0x19, 0xFA}));

  // Settings are still checked, so the paper-width error comes back rather than a connection error
  // for port 1.
  EXPECT_EQ(call("open_drawer", {{"config", network_config(1, {{"paperMm", 76}})}}),
            error("Lebar kertas harus 58 atau 80 mm"));
  // No config and nothing stored.
  EXPECT_EQ(call("open_drawer", Json::object()), error("Printer belum diatur. Buka menu Printer untuk memilih printer."));
  // A port with nothing listening: the refusal names the host and port and says the drawer was not
  // opened.
  testing::ClosedPort closed;
  EXPECT_EQ(call("open_drawer", {{"config", network_config(closed.port())}}),
            error("printer 127.0.0.1:" + std::to_string(closed.port()) +
                  " tidak menjawab: sambungan ditolak. Laci tidak dibuka; periksa apakah printer menyala dan nomor "
                  "port-nya benar lalu coba lagi."));
}

TEST_F(PrintCommands, StoredSettingsAreUsedWhenThePageSendsNoneAndPageSettingsAreNeverStored) {
  LoopbackPrinter stored_printer;
  LoopbackPrinter page_printer;
  ASSERT_TRUE(stored_printer.ok() && page_printer.ok());
  ASSERT_EQ(call("printer_config_set", {{"config", network_config(stored_printer.port())}}), "null");
  const std::string before = stored_text();

  // A print that brings its own config goes to the page's printer, and the stored file stays byte
  // for byte as it was.
  ASSERT_EQ(call("print_raster", {{"png", png_text_}, {"config", network_config(page_printer.port(), {{"copies", 3}})}}),
            "null");
  EXPECT_FALSE(page_printer.received().empty());
  EXPECT_EQ(stored_text(), before);

  // A null config counts as none, so the stored printer opens its drawer.
  ASSERT_EQ(call("open_drawer", {{"config", nullptr}}), "null");
  EXPECT_EQ(stored_printer.received(), escpos::drawer_pulse());
  EXPECT_EQ(stored_text(), before);
}

TEST_F(PrintCommands, ConfigSetAndGetRoundTrip) {
  EXPECT_EQ(call("printer_config_get", Json::object()), "null");
  EXPECT_EQ(call("printer_config_set", Json::object()), "null");  // nothing to delete

  // The unknown key x is dropped, defaults are filled in, and the spaces around the target are
  // kept as given.
  ASSERT_EQ(call("printer_config_set", {{"config", {{"kind", "system"}, {"target", " kasir "}, {"paperMm", 58}, {"x", 1}}}}),
            "null");
  // Stored pretty-printed with a two-space indent, in this key order.
  EXPECT_EQ(stored_text(),
            "{\n  \"kind\": \"system\",\n  \"target\": \" kasir \",\n  \"paperMm\": 58,\n  \"copies\": 1,\n"
            "  \"cut\": true,\n  \"openDrawer\": false,\n  \"autoPrint\": false,\n  \"baud\": null\n}");
  EXPECT_EQ(call("printer_config_get", Json::object()),
            R"({"kind":"system","target":" kasir ","paperMm":58,"copies":1,"cut":true,"openDrawer":false,"autoPrint":false,"baud":null})");

  // Refused settings leave the file as it was.
  const std::string before = stored_text();
  EXPECT_EQ(call("printer_config_set", {{"config", {{"kind", "system"}, {"target", "   "}, {"paperMm", 58}}}}),
            error("Pilih atau isi printer terlebih dahulu"));
  EXPECT_EQ(call("printer_config_set", {{"config", {{"kind", "system"}, {"target", "q"}, {"paperMm", 76}}}}),
            error("Lebar kertas harus 58 atau 80 mm"));
  // A fractional width fails argument parsing before the settings themselves are checked.
  EXPECT_EQ(call("printer_config_set", {{"config", {{"kind", "system"}, {"target", "q"}, {"paperMm", 58.5}}}}),
            error("invalid args `config` for command `printer_config_set`: invalid type: floating point `58.5`, expected u8"));
  EXPECT_EQ(call("printer_config_set", {{"config", {{"kind", "system"}, {"paperMm", 58}}}}),
            error("invalid args `config` for command `printer_config_set`: missing field `target`"));
  EXPECT_EQ(stored_text(), before);

  // A null config deletes the file.
  EXPECT_EQ(call("printer_config_set", {{"config", nullptr}}), "null");
  EXPECT_FALSE(std::filesystem::exists(*printer_config_path()));
  EXPECT_EQ(call("printer_config_get", Json::object()), "null");
}

TEST_F(PrintCommands, HandEditedSettingsAreReturnedAsTheyAreButRefusedForPrinting) {
  // Written directly, bypassing the checks: copies 9 is outside 1 to 5.
  ASSERT_TRUE(write_file_atomic(*printer_config_path(), R"({"kind":"network","target":"10.0.0.5","paperMm":80,"copies":9})"));
  const auto got = call_result("printer_config_get", Json::object());
  ASSERT_TRUE(got);
  // Get returns the file as parsed, with no check.
  EXPECT_EQ((*got)["copies"], 9);
  EXPECT_EQ(call("print_raster", {{"png", png_text_}}), error("Jumlah salinan 1 sampai 5"));
  // open_drawer checks the same settings even though it sends no copies.
  EXPECT_EQ(call("open_drawer", Json::object()), error("Jumlah salinan 1 sampai 5"));

  // Valid JSON that is not an object reads as no settings.
  ASSERT_TRUE(write_file_atomic(*printer_config_path(), "[]"));
  EXPECT_EQ(call("printer_config_get", Json::object()), "null");
  // Settings are checked first, so the bad base64 is never looked at.
  EXPECT_EQ(call("print_raster", {{"png", "%%%"}}), error("Printer belum diatur. Buka menu Printer untuk memilih printer."));
}

// The updater waits for a quiet minute after the last print or drawer command, and never restarts
// while one runs; other commands do not count.
TEST_F(PrintCommands, PrintAndDrawerCommandsCountAsTillActivity) {
  // The clock starts at 0 and nothing has run yet, so the till is quiet.
  EXPECT_TRUE(till_.quiet_for(std::chrono::seconds(60)));
  EXPECT_EQ(call("printer_config_get", Json::object()), "null");
  // A settings read does not count as activity.
  EXPECT_TRUE(till_.quiet_for(std::chrono::seconds(60)));
  for (const char* command : {"print_raster", "open_drawer"}) {
    SCOPED_TRACE(command);
    // Jumps far past any earlier activity, so each command starts from a quiet till.
    now_s_ += 1000;
    LoopbackPrinter printer;
    Json args = {{"config", network_config(printer.port())}};
    if (std::string_view(command) == "print_raster") args["png"] = base64_encode(png_);
    EXPECT_EQ(call(command, args), "null");
    // The command has replied, so nothing is still counted as running.
    EXPECT_FALSE(till_.in_flight());
    EXPECT_FALSE(till_.quiet_for(std::chrono::seconds(60)));
    // Quiet needs a full 60 s since the command: 59 s is not enough, and the next second makes it
    // quiet.
    now_s_ += 59;
    EXPECT_FALSE(till_.quiet_for(std::chrono::seconds(60)));
    now_s_ += 1;
    EXPECT_TRUE(till_.quiet_for(std::chrono::seconds(60)));
  }
  // A print that fails was a cashier at work all the same.
  now_s_ += 1000;
  // Bad base64 makes the print fail, yet it still counts as activity.
  EXPECT_NE(call("print_raster", {{"png", "%%%"}}), "null");
  EXPECT_FALSE(till_.quiet_for(std::chrono::seconds(60)));
}

TEST_F(PrintCommands, OverlappingPrinterListCallsBothReply) {
  std::vector<CommandResult> replies;
  for (int i = 0; i < 2; ++i) {
    // Both calls are dispatched before either reply is drained, so the two overlap and each must
    // get its own reply.
    ASSERT_TRUE(dispatcher_.dispatch_command(
        Call{"printer_list", "{}", kPage, Reply([&](CommandResult r) { replies.push_back(std::move(r)); })}));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (replies.size() < 2 && std::chrono::steady_clock::now() < deadline) main_.wait_and_drain(std::chrono::seconds(1));
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) {
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->is_object());
    // Exactly three arrays, system, serial and found, with system first in key order.
    EXPECT_EQ(r->size(), 3u);
    EXPECT_TRUE((*r)["system"].is_array());
    EXPECT_TRUE((*r)["serial"].is_array());
    EXPECT_TRUE((*r)["found"].is_array());
    EXPECT_EQ(r->begin().key(), "system");
  }
}

// A printer on loopback that takes two jobs, one connection after the other, answering status
// questions as a ready printer.
class TwoJobPrinter {
 public:
  // Serves exactly two connections in turn, one per job slot. Status queries at the end of what
  // has arrived are answered, so status checks before and after a job succeed.
  TwoJobPrinter() {
    const auto bound = testing::bind_loopback();
    fd_ = bound.fd;
    port_ = bound.port;
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      for (auto& job : jobs_) {
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept fails once the destructor shuts the socket down, which ends the thread early.
        if (conn < 0) return;
        std::uint8_t buffer[65536];
        for (ssize_t n; (n = ::read(conn, buffer, sizeof buffer)) > 0;) {
          job.insert(job.end(), buffer, buffer + n);
          // Checked after every read against all the bytes so far, so a query split across two
          // reads is still answered.
          if (LoopbackPrinter::ends_with_status_query(job)) (void)!::write(conn, "\x12\x12\x12\x12", 4);
        }
        ::close(conn);
        // Status queries are stripped, so each job holds only what was meant to print and the two
        // jobs can be compared.
        job = LoopbackPrinter::without_status_queries(std::move(job));
      }
    });
  }
  ~TwoJobPrinter() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  TwoJobPrinter(const TwoJobPrinter&) = delete;
  TwoJobPrinter& operator=(const TwoJobPrinter&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Both jobs, once the second sender closed its connection.
  [[nodiscard]] std::array<std::vector<std::uint8_t>, 2> jobs() {
    thread_.join();
    // An empty thread replaces the joined one, so the destructor's join still has something
    // joinable.
    thread_ = std::thread([] {});
    // Read after the join, so the server thread has finished writing both jobs.
    return jobs_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::array<std::vector<std::uint8_t>, 2> jobs_;
  std::thread thread_;
};

TEST_F(PrintCommands, TheJournalListsEveryJobAndSendsOneAgainByteForByte) {
  // The receipt becomes job 0; the resend below becomes job 1.
  TwoJobPrinter printer;
  ASSERT_EQ(call("print_raster", {{"png", png_text_}, {"config", network_config(printer.port())}, {"label", "Struk #0042"}}),
            "null");
  testing::ClosedPort closed;
  // A failed drawer command is journaled too.
  ASSERT_TRUE(call("open_drawer", {{"config", network_config(closed.port())}}).starts_with("ERR printer 127.0.0.1:"));

  const auto listed = call_result("print_journal", Json::object());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Newest first: the drawer failure, then the receipt.
  const Json& drawer = (*listed)[0];
  const Json& receipt = (*listed)[1];
  EXPECT_EQ(drawer["kind"], "drawer");
  EXPECT_EQ(drawer["state"], "failed");
  EXPECT_TRUE(drawer["message"].get<std::string>().starts_with("printer 127.0.0.1:")) << drawer;
  EXPECT_EQ(receipt["kind"], "receipt");
  EXPECT_EQ(receipt["state"], "printed");
  EXPECT_EQ(receipt["label"], "Struk #0042");
  EXPECT_EQ(receipt["resendable"], true);

  // Sent again, byte for byte, to the printer it was meant for.
  ASSERT_EQ(call("print_journal_resend", {{"id", receipt["id"]}}), "null");
  const auto jobs = printer.jobs();
  // The journal's byte count equals what the printer received once status queries are removed.
  EXPECT_EQ(receipt["bytes"], jobs[0].size());
  EXPECT_FALSE(jobs[0].empty());
  EXPECT_EQ(jobs[1], jobs[0]);
  const auto relisted = call_result("print_journal", Json::object());
  ASSERT_TRUE(relisted);
  ASSERT_EQ(relisted->size(), 3u);
  // The resend is a new entry, listed first, pointing back at the original and keeping its label.
  EXPECT_EQ((*relisted)[0]["resendOf"], receipt["id"]);
  EXPECT_EQ((*relisted)[0]["label"], "Struk #0042");
  EXPECT_EQ((*relisted)[0]["state"], "printed");

  // An id of the right shape with no entry, a path-like id, and no id at all.
  const std::pair<Json, std::string> refusals[] = {
      {{{"id", "1700000000000-0000abcd"}}, error(std::string(JOURNAL_NO_ENTRY))},
      {{{"id", "../printer.json"}}, error("invalid args `id` for command `print_journal_resend`: not a journal id")},
      {Json::object(), error("invalid args `id` for command `print_journal_resend`: command print_journal_resend missing required key id")},
  };
  for (const auto& [args, expected] : refusals) EXPECT_EQ(call("print_journal_resend", args), expected) << args;
  // Labels may not hold control characters such as a line break.
  EXPECT_EQ(call("print_raster", {{"png", png_text_}, {"config", network_config(printer.port())}, {"label", "a\nb"}}),
            error("invalid args `label` for command `print_raster`: label holds a control character"));
}

// Printers by role: stored beside the receipt printer's "printer.json", and bad input stores
// nothing.
TEST_F(PrintCommands, RolesAreStoredByNameAndBadInputStoresNothing) {
  // Network at port 9100 on 80 mm paper. It is only stored, never printed to, in this test.
  const Json kitchen = network_config(9100, {{"paperMm", 80}});
  ASSERT_EQ(call("printer_role_set", {{"printer", "kitchen"}, {"config", kitchen}}), "null");
  const auto roles_file = home_.dir() / "com.kelvarahouse.pos.desktop" / "printers.json";
  const std::string stored = read_file(roles_file).value_or("<missing>");
  ASSERT_NE(stored, "<missing>");
  const auto bad_name = [](std::string_view command, std::string_view key, std::string_view detail) {
    return error(invalid_args_message(key, command, detail));
  };
  const std::string letters = "printer role may hold only letters, digits, '-' and '_'";
  // Covers an over-long role, a space, a non-ASCII letter, a path, an empty name, a backup holding
  // a tab, a bad width, a role backing itself up and a backup never stored.
  const std::pair<Json, std::string> refusals[] = {
      {{{"printer", std::string(33, 'a')}, {"config", kitchen}},
       bad_name("printer_role_set", "printer", "printer role longer than 32 characters")},
      {{{"printer", "dapur utama"}, {"config", kitchen}}, bad_name("printer_role_set", "printer", letters)},
      {{{"printer", "d\xC3\xA1pur"}, {"config", kitchen}}, bad_name("printer_role_set", "printer", letters)},
      {{{"printer", "../x"}, {"config", kitchen}}, bad_name("printer_role_set", "printer", letters)},
      {{{"printer", ""}, {"config", kitchen}}, bad_name("printer_role_set", "printer", "empty printer role")},
      {{{"printer", "bar"}, {"config", kitchen}, {"backup", "a\tb"}}, bad_name("printer_role_set", "backup", letters)},
      {{{"printer", "bar"}, {"config", network_config(9100, {{"paperMm", 76}})}}, error("Lebar kertas harus 58 atau 80 mm")},
      {{{"printer", "bar"}, {"config", kitchen}, {"backup", "bar"}},
       error("Printer cadangan harus printer lain yang sudah diatur.")},
      {{{"printer", "bar"}, {"config", kitchen}, {"backup", "spare"}}, error(role_not_set_text("spare"))},
  };
  for (const auto& [args, expected] : refusals) {
    EXPECT_EQ(call("printer_role_set", args), expected) << args;
    // Every refusal must leave the roles file as it was.
    EXPECT_EQ(read_file(roles_file).value_or("<missing>"), stored) << args;
  }
  // A role that was never stored cannot be printed to.
  EXPECT_EQ(call("print_raster", {{"png", png_text_}, {"printer", "bar"}}), error(role_not_set_text("bar")));
  // printer_status checks role names the same way.
  EXPECT_EQ(call("printer_status", {{"printer", "x y"}}), bad_name("printer_status", "printer", letters));

  // Sixteen besides the receipt printer; the seventeenth is refused, a known one may still change.
  for (int i = 2; i <= 16; ++i)
    ASSERT_EQ(call("printer_role_set", {{"printer", "r" + std::to_string(i)}, {"config", kitchen}}), "null") << i;
  // kitchen plus r2 to r16 already make 16 roles, so r17 would be the seventeenth.
  EXPECT_EQ(call("printer_role_set", {{"printer", "r17"}, {"config", kitchen}}),
            error("Paling banyak 16 printer selain printer struk."));
  // A known role may still change at the limit, here by gaining r2 as its backup.
  EXPECT_EQ(call("printer_role_set", {{"printer", "kitchen"}, {"config", kitchen}, {"backup", "r2"}}), "null");

  const Json list = *call_result("printer_roles", Json::object());
  // The receipt entry plus 16 roles. Receipt comes first, with null config and backup, because
  // this test stored no printer.json.
  ASSERT_EQ(list.size(), 17u);
  EXPECT_EQ(list[0], (Json{{"printer", "receipt"}, {"config", nullptr}, {"backup", nullptr}}));
  const auto entry = std::find_if(list.begin(), list.end(), [](const Json& e) { return e["printer"] == "kitchen"; });
  ASSERT_NE(entry, list.end());
  EXPECT_EQ((*entry)["backup"], "r2");
  EXPECT_EQ((*entry)["config"]["paperMm"], 80);

  // Removed by storing no settings.
  EXPECT_EQ(call("printer_role_set", {{"printer", "kitchen"}, {"config", nullptr}}), "null");
  // Removing kitchen leaves the receipt entry plus 15 roles.
  EXPECT_EQ(call_result("printer_roles", Json::object())->size(), 16u);
}

// A file that cannot be read as roles is kept aside when a role is stored, not written over.
TEST_F(PrintCommands, ADamagedRolesFileIsKeptAside) {
  const auto roles_file = home_.dir() / "com.kelvarahouse.pos.desktop" / "printers.json";
  ASSERT_EQ(call("printer_config_get", Json::object()), "null");  // makes the folder
  // Truncated JSON, which cannot be read as roles.
  ASSERT_TRUE(write_file_atomic(roles_file, "{\"kitchen\": {\"kind\": \"network\", \"target\""));
  // An unreadable roles file lists only the receipt entry.
  EXPECT_EQ(call_result("printer_roles", Json::object())->size(), 1u);
  EXPECT_EQ(call("printer_role_set", {{"printer", "bar"}, {"config", network_config(9100)}}), "null");
  // The old text is moved to printers.json.damaged unchanged, and bar is written to a new file.
  EXPECT_EQ(read_file(roles_file.string() + ".damaged").value_or(""), "{\"kitchen\": {\"kind\": \"network\", \"target\"");
  EXPECT_EQ(call_result("printer_roles", Json::object())->size(), 2u);
}

// A role's backup takes a job its printer refuses before the first byte (paper out, not
// reachable), once: a backup's own backup is never asked, and a job that reached its printer is
// never sent elsewhere.
TEST_F(PrintCommands, ABackupPrintsWhatItsPrinterRefusedAndNothingElse) {
  using testing::ViewPrinter;
  // One printer out of paper, one ready, and one set up to run out of paper partway and to answer
  // process IDs; off below is a closed port.
  ViewPrinter empty("paper-out", false);
  ViewPrinter spare("ready", false);
  ViewPrinter runs_out("ready", false, {"--paper-out-after", "5", "--process-id"});
  const testing::ClosedPort off;
  ASSERT_TRUE(empty.ok() && spare.ok() && runs_out.ok());
  const auto as_json = [](const ViewPrinter& p) { return printer_config_to_json(p.config()); };
  const auto set = [&](std::string role, Json config, std::string backup) {
    ASSERT_EQ(call("printer_role_set", {{"printer", role}, {"config", config}, {"backup", backup}}), "null") << role;
  };
  // spare has to be stored before it can be named as a backup.
  ASSERT_EQ(call("printer_role_set", {{"printer", "spare"}, {"config", as_json(spare)}}), "null");
  set("kitchen", as_json(empty), "spare");
  set("spare", as_json(spare), "kitchen");  // a loop, were backups followed further
  set("bar", as_json(runs_out), "spare");
  set("dead", network_config(off.port()), "kitchen");
  // Sends a marker straight to the spare: its next job line is the marker when nothing came before.
  int spare_jobs = 0;
  // Sends a two-byte job straight to spare and expects it to be the next numbered job. Had a
  // command sent spare anything, the report would show that job instead.
  const auto expect_spare_untouched = [&] {
    ASSERT_TRUE(send_to_printer(PrinterKind::Network, spare.name(), std::nullopt, std::vector<std::uint8_t>{0x1B, 0x40}));
    char line[32];
    std::snprintf(line, sizeof line, "job-%03d: 2 bytes", ++spare_jobs);
    EXPECT_TRUE(spare.next_report().starts_with(line)) << "the spare was sent something";
  };

  // kitchen is out of paper, so the receipt goes to spare, and the reply is a note rather than an
  // error.
  EXPECT_EQ(call("print_raster", {{"png", png_text_}, {"printer", "kitchen"}, {"label", "A-1"}}),
            "\"Struk dicetak di printer cadangan (spare).\"");
  EXPECT_TRUE(empty.next_report().starts_with("status: 4 requests, paper-out"));
  const std::string printed = spare.next_report();
  EXPECT_TRUE(printed.starts_with("job-001: ") && printed.find("tidak dicetak") == std::string::npos) << printed;
  // Counts the job the backup printed, so the marker's expected number stays in step.
  ++spare_jobs;
  const Json journal = *call_result("print_journal", Json::object());
  // The backup print is journaled as printed.
  EXPECT_EQ(journal[0]["state"], "printed");

  // Not reachable, and its backup out of paper: refused, the backup's backup never asked.
  const std::string dead = call("print_raster", {{"png", png_text_}, {"printer", "dead"}});
  EXPECT_TRUE(dead.starts_with("ERR ") && dead.find("Printer cadangan (kitchen): Printer " + empty.name() + ": kertas habis") !=
                                              std::string::npos) << dead;
  EXPECT_TRUE(empty.next_report().starts_with("status: 4 requests, paper-out"));
  expect_spare_untouched();

  // Out of paper in the middle of the receipt: it reached its printer, so it goes nowhere else.
  const std::string cut = call("print_raster", {{"png", png_text_}, {"printer", "bar"}});
  EXPECT_NE(cut.find("Struk mungkin tidak tercetak"), std::string::npos) << cut;
  EXPECT_NE(runs_out.next_report().find("paper ran out"), std::string::npos);
  expect_spare_untouched();

  // The receipt printer's backup, kept beside "printer.json", which stays the record it always was.
  ASSERT_EQ(call("printer_config_set", {{"config", as_json(empty)}}), "null");
  const std::string receipt_setting = stored_text();
  // Storing a backup for the receipt role leaves printer.json untouched.
  ASSERT_EQ(call("printer_role_set", {{"printer", "receipt"}, {"config", as_json(empty)}, {"backup", "spare"}}), "null");
  EXPECT_EQ(stored_text(), receipt_setting);
  // A print with no settings uses the receipt printer, which is out of paper, and falls back to
  // spare.
  EXPECT_EQ(call("print_raster", {{"png", png_text_}}), "\"Struk dicetak di printer cadangan (spare).\"");
  EXPECT_TRUE(spare.next_report().starts_with("job-"));
  ++spare_jobs;
  // The page's own settings are one printer, as ever: no backup.
  const std::string own = call("print_raster", {{"png", png_text_}, {"config", as_json(empty)}});
  EXPECT_NE(own.find("kertas habis. Struk tidak dicetak"), std::string::npos) << own;
  // And the drawer hangs on its own printer.
  const std::string drawer = call("open_drawer", {{"printer", "kitchen"}});
  EXPECT_NE(drawer.find("Laci tidak dibuka"), std::string::npos) << drawer;
  expect_spare_untouched();
}

}  // namespace
}  // namespace kelvara::print
