// Printer discovery: "lpstat -e" output, serial device lists, announced network printers (against
// a stand-in Avahi daemon on a private D-Bus bus, announcing a loopback escpos-view), serial ports
// that answer the status question, and all of it against the machine.
#include "print/discovery.hpp"

#include "avahi_stand_in.hpp"
#include "print/printer_status.hpp"
#include "print_test_support.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace kelvara::print {
namespace {

using platform::DnsSdService;

// Tests printer discovery from pure parsing up to the live machine. lpstat text and serial path
// lists are parsed and filtered, DNS-SD announcements and print queues become FoundPrinter
// entries, and printer_list_to_json renders the combined PrinterList. Helper classes run real
// processes: a private dbus-daemon for AvahiStandIn, escpos-view on loopback TCP or a
// pseudo-terminal, and an unread pseudo-terminal. With these, browse_dns_sd, probe_serial_ports
// and list_printers can be driven end to end. The last tests only check properties of whatever the
// machine holds, and one is skipped unless CUPS_SERVER is set.
TEST(PrintQueueList, ReadsOneTrimmedNamePerLineInOrder) {
  // CR, blank lines and the spaces around a name are dropped, but inner spaces stay ("kasir 2");
  // duplicates are kept in their order.
  EXPECT_EQ(parse_lpstat_output("receipt\r\n\n  kasir 2  \n"), (std::vector<std::string>{"receipt", "kasir 2"}));
  EXPECT_EQ(parse_lpstat_output("b\na\nb"), (std::vector<std::string>{"b", "a", "b"}));
  // A byte that is not valid UTF-8 becomes U+FFFD rather than being dropped.
  EXPECT_EQ(parse_lpstat_output("caf\xe9\n"), std::vector<std::string>{"caf\uFFFD"});
  EXPECT_EQ(parse_lpstat_output(" \r\n\r\n"), std::vector<std::string>{});
  EXPECT_EQ(parse_lpstat_output(""), std::vector<std::string>{});
}

TEST(SerialPortList, DropsDialInDevicesSortsAndRemovesDuplicates) {
  // Only the "tty." dial-in twins are dropped; "/dev/ttyUSB0" and "/dev/ttyACM0" stay. The
  // repeated "/dev/cu.Printer-BT" appears once, and the output is sorted.
  EXPECT_EQ(filter_serial_paths({"/dev/tty.usbserial-1420", "/dev/cu.usbserial-1420", "/dev/tty.Printer-BT",
                                 "/dev/cu.Printer-BT", "/dev/cu.Printer-BT", "/dev/ttyUSB0", "/dev/ttyACM0"}),
            (std::vector<std::string>{"/dev/cu.Printer-BT", "/dev/cu.usbserial-1420", "/dev/ttyACM0", "/dev/ttyUSB0"}));
  // Sorting compares bytes: 0xC3 is above 'z' (0x7A), so the non-ASCII name comes last.
  EXPECT_EQ(filter_serial_paths({"/dev/\xc3\xa9", "/dev/z"}), (std::vector<std::string>{"/dev/z", "/dev/\xc3\xa9"}));
}

TEST(PrinterListJson, HasBothListsThenWhatWasFound) {
  // The keys always come in the order system, serial, found, and an empty list is written as [].
  EXPECT_EQ(to_compact(printer_list_to_json({{"receipt"}, {}, {}})), R"({"system":["receipt"],"serial":[],"found":[]})");
  const PrinterList list{{"kasir"},
                         {"/dev/ttyS0", "/dev/ttyUSB0"},
                         {{FoundKind::Network, "127.0.0.1:9100", "Kasir Depan", FoundHow::DnsSd},
                          {FoundKind::Ipp, "ipp://127.0.0.1:631/ipp/print", "Laser", FoundHow::DnsSd},
                          {FoundKind::System, "kasir", "kasir", FoundHow::PrintQueue},
                          {FoundKind::Serial, "/dev/ttyUSB0", "/dev/ttyUSB0", FoundHow::StatusReply}}};
  // Each FoundKind and FoundHow is written as a lower-case word ("print-queue", "status-reply"),
  // and found entries keep the list's order.
  EXPECT_EQ(to_compact(printer_list_to_json(list)),
            R"({"system":["kasir"],"serial":["/dev/ttyS0","/dev/ttyUSB0"],"found":[)"
            R"({"kind":"network","address":"127.0.0.1:9100","name":"Kasir Depan","how":"dns-sd"},)"
            R"({"kind":"ipp","address":"ipp://127.0.0.1:631/ipp/print","name":"Laser","how":"dns-sd"},)"
            R"({"kind":"system","address":"kasir","name":"kasir","how":"print-queue"},)"
            R"({"kind":"serial","address":"/dev/ttyUSB0","name":"/dev/ttyUSB0","how":"status-reply"}]})");
}

TEST(FoundName, OneShortLineOfValidText) {
  // Seventy bytes is over MAX_FOUND_NAME_BYTES, so the name is cut at that limit.
  const std::string long_name(70, 'a');
  // 62 ASCII bytes and a two-byte letter: the letter would end past the limit and is dropped whole.
  const std::string straddling = std::string(62, 'b') + "\xc3\xa9" + "c";
  struct Case {
    std::string raw;
    std::string shown;
  };
  // Tab, newline, ESC and DEL each turn into a space, and spaces at either end are then trimmed.
  // So "\x01\x02" ends up empty, and the trailing DEL leaves nothing after "red".
  const Case cases[] = {
      {"EPSON TM-T20III Receipt", "EPSON TM-T20III Receipt"},
      {"  Kasir\tDepan\n", "Kasir Depan"},
      {"a\x1b[31mred\x7f", "a [31mred"},
      {"caf\xe9", "caf\uFFFD"},
      {"x\xc2\x85y", "x y"},  // NEL, a C1 control
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {long_name, std::string(MAX_FOUND_NAME_BYTES, 'a')},
      {straddling, std::string(62, 'b')},
      {"\x01\x02", ""},
  };
  // PrintToString shows the raw bytes of the failing case.
  for (const auto& c : cases) EXPECT_EQ(found_name(c.raw), c.shown) << ::testing::PrintToString(c.raw);
}

DnsSdService announced(std::string name, std::string type, std::string address, std::uint16_t port,
                       std::vector<std::string> txt = {}, int interface_index = 1) {
  const bool ipv6 = address.find(':') != std::string::npos;
  return {.name = std::move(name),
          .type = std::move(type),
          .domain = "local",
          .host = "printer.local",
          .address = std::move(address),
          .ipv6 = ipv6,
          .interface_index = interface_index,
          .port = port,
          .txt = std::move(txt)};
}

TEST(FoundFromDnsSd, OneEntryPerPrinterWithAnAddressItsTransportTakes) {
  const std::string raw(RAW_PRINTER_SERVICE), ipp(IPP_SERVICE), ipps(IPPS_SERVICE);
  struct Case {
    const char* what;
    std::vector<DnsSdService> services;
    std::vector<FoundPrinter> found;
  };
  // The two lambdas shorten the expected entries; both always carry FoundHow::DnsSd.
  const auto network = [](std::string address, std::string name) {
    return FoundPrinter{FoundKind::Network, std::move(address), std::move(name), FoundHow::DnsSd};
  };
  const auto printer_ipp = [](std::string address, std::string name) {
    return FoundPrinter{FoundKind::Ipp, std::move(address), std::move(name), FoundHow::DnsSd};
  };
  // One name seen at several addresses gives one entry, preferring IPv4, then a global IPv6, then
  // link-local. A link-local address is scoped by its interface inside brackets, and in an IPP URL
  // the '%' is escaped, so interface 2 gives "%252". The resource path comes from the "rp" TXT key
  // in either case, with a leading slash added. A path with a space or '?' falls back to "/".
  const Case cases[] = {
      {"a raw port printer", {announced("Kasir", raw, "192.168.1.20", 9100)}, {network("192.168.1.20:9100", "Kasir")}},
      {"seen over IPv6 and IPv4: the IPv4 address",
       {announced("Kasir", raw, "fe80::1", 9100), announced("Kasir", raw, "2001:db8::5", 9100),
        announced("Kasir", raw, "192.168.1.20", 9100)},
       {network("192.168.1.20:9100", "Kasir")}},
      {"IPv6 only: a global address over a link-local one",
       {announced("Kasir", raw, "fe80::1", 9100), announced("Kasir", raw, "2001:db8::5", 9100)},
       {network("[2001:db8::5]:9100", "Kasir")}},
      {"link-local: scoped by its interface", {announced("Kasir", raw, "fe80::1", 9100, {}, 3)},
       {network("[fe80::1%3]:9100", "Kasir")}},
      {"IPP and IPPS with their resource path",
       {announced("Laser", ipp, "10.0.0.7", 631, {"txtvers=1", "rp=ipp/print"}),
        announced("Laser", ipps, "10.0.0.7", 443, {"RP=/printers/laser"})},
       {printer_ipp("ipp://10.0.0.7:631/ipp/print", "Laser"), printer_ipp("ipps://10.0.0.7:443/printers/laser", "Laser")}},
      {"an IPP path that is no plain path is left out",
       {announced("Laser", ipp, "fe80::2", 631, {"rp=a b?c"}, 2)}, {printer_ipp("ipp://[fe80::2%252]:631/", "Laser")}},
      {"other services, port 0", {announced("Web", "_http._tcp", "10.0.0.9", 80), announced("Kasir", raw, "10.0.0.8", 0)}, {}},
      {"two names for one address are one printer; sorted by kind then name",
       {announced("Zeta", raw, "10.0.0.1", 9100), announced("Alpha", raw, "10.0.0.1", 9100),
        announced("Beta", ipp, "10.0.0.2", 631), announced("Mid", raw, "10.0.0.3", 9100)},
       {network("10.0.0.1:9100", "Alpha"), network("10.0.0.3:9100", "Mid"), printer_ipp("ipp://10.0.0.2:631/", "Beta")}},
      {"a name with nothing to show: the address", {announced("\x01", raw, "10.0.0.4", 9100)},
       {network("10.0.0.4:9100", "10.0.0.4:9100")}},
  };
  // Other cases: _http._tcp and port 0 give nothing. Two names at one address keep the
  // alphabetically first ("Alpha"). Entries are ordered Network before Ipp, then by name, and a
  // name with nothing printable is replaced by the address.
  for (const auto& c : cases) EXPECT_EQ(found_from_dns_sd(c.services), c.found) << c.what;
}

TEST(FoundFromDnsSd, KeepsAtMostItsShareOfManyAnnouncements) {
  std::vector<DnsSdService> many;
  for (int i = 0; i < 200; ++i)
    many.push_back(announced("printer " + std::to_string(1000 + i) + std::string(300, 'x'), std::string(RAW_PRINTER_SERVICE),
                             "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), 9100));
  const auto found = found_from_dns_sd(many);
  // The result is cut to MAX_FOUND_ANNOUNCED. The first entry kept is the smallest name, "printer
  // 1000...", and every name is shortened to the name limit.
  ASSERT_EQ(found.size(), MAX_FOUND_ANNOUNCED);
  EXPECT_TRUE(found.front().name.starts_with("printer 1000"));
  for (const auto& f : found) EXPECT_LE(f.name.size(), MAX_FOUND_NAME_BYTES);
}

TEST(FoundFromQueues, EveryQueueInOrderUpToTheCap) {
  // Each queue name serves as both address and name, in input order.
  EXPECT_EQ(found_from_queues(std::vector<std::string>{"kasir", "dapur"}),
            (std::vector<FoundPrinter>{{FoundKind::System, "kasir", "kasir", FoundHow::PrintQueue},
                                       {FoundKind::System, "dapur", "dapur", FoundHow::PrintQueue}}));
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back("q" + std::to_string(i));
  // Of 100 queues only MAX_FOUND_QUEUES are returned.
  EXPECT_EQ(found_from_queues(many).size(), MAX_FOUND_QUEUES);
}

TEST(AnswersAsPrinter, OneByteWithTheFixedBitsOfAStatus) {
  struct Case {
    std::vector<std::uint8_t> reply;
    bool printer;
  };
  // 0x12 has bits 1 and 4 set and bits 0 and 7 clear. 0x16 and 0x1A add bits 2 and 3 and still
  // pass. An empty reply and a two-byte reply fail, even though each byte fits.
  const Case cases[] = {
      {{0x12}, true},        {{0x16}, true},  // drawer pin high
      {{0x1A}, true},        {{0x13}, false},  // bit 0 set
      {{0x92}, false},       {{0x10}, false},  // bit 7 set; bit 1 clear
      {{}, false},           {{0x12, 0x12}, false},
      {{'R'}, true},  // a letter with the same bits cannot be told from a status
  };
  for (const auto& c : cases) EXPECT_EQ(answers_as_printer(c.reply), c.printer) << ::testing::PrintToString(c.reply);
}

// A D-Bus bus of the test's own (dbus-daemon with the session configuration), so that the
// stand-in's name is nobody else's.
class PrivateBus {
 public:
  // Starts the bus daemon and reads the first stdout line, which --print-address makes the bus
  // address.
  PrivateBus() {
    kelvara::testing::ChildOptions options = kelvara::testing::ChildOptions::reading_stdout();
    options.pipe_stderr = true;  // its complaint about the file limit, as a normal user
    daemon_ = kelvara::testing::ChildProcess({"dbus-daemon", "--session", "--nofork", "--print-address"}, options);
    // If the daemon prints nothing the address stays empty, and every test checks for that before
    // going on.
    address_ = daemon_.next_line().value_or("");
  }
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  kelvara::testing::ChildProcess daemon_;
  std::string address_;
};

// escpos-view on loopback TCP, or on a pseudo-terminal, answering status as a ready printer.
class ViewPrinter {
 public:
  // Starts escpos-view with the temporary directory as its last argument, adding --serial for the
  // pseudo-terminal form.
  explicit ViewPrinter(bool serial) {
    std::vector<std::string> argv{ESCPOS_VIEW_EXE};
    if (serial) argv.emplace_back("--serial");
    argv.push_back(dir_.path().string());
    child_ = kelvara::testing::ChildProcess(argv, kelvara::testing::ChildOptions::reading_stdout());
    const std::string first = child_.next_line().value_or("");
    // 13 is the length of "listening on "; the rest is "host:port" for TCP or a device path for
    // serial, and where_ stays empty on any other first line.
    if (first.starts_with("listening on ")) where_ = first.substr(13);
  }
  ~ViewPrinter() { child_.stop(); }
  [[nodiscard]] const std::string& where() const { return where_; }
  [[nodiscard]] std::uint16_t port() const {
    return static_cast<std::uint16_t>(std::stoi(where_.substr(where_.rfind(':') + 1)));
  }
  // Skips other output up to the next "status: " or "job-" line, and returns "<nothing>" if none
  // arrives.
  std::string next_report() {
    return child_.wait_line([](const std::string& l) { return l.starts_with("status: ") || l.starts_with("job-"); })
        .value_or("<nothing>");
  }

 private:
  kelvara::testing::TempDir dir_;
  kelvara::testing::ChildProcess child_;
  std::string where_;
};

TEST(BrowseDnsSd, NoBusOrNoDaemonOnItIsNothingFound) {
  const kelvara::testing::TempDir dir;
  const std::string nowhere = "unix:path=" + (dir.path() / "no-bus").string();
  const PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  // A socket path that does not exist, a live bus with no Avahi daemon, and text that is not a bus
  // address must all give an empty browse and no DNS-SD entries in list_printers.
  for (const auto& address : {nowhere, bus.address(), std::string("not an address")}) {
    EXPECT_TRUE(platform::browse_dns_sd({.types = {"_pdl-datastream._tcp"}, .bus_address = address}).empty()) << address;
    const auto list = list_printers({.dns_sd_bus = address});
    EXPECT_TRUE(std::ranges::none_of(list.found, [](const FoundPrinter& f) { return f.how == FoundHow::DnsSd; }));
  }
}

TEST(BrowseDnsSd, WhatTheDaemonSaysInAnyOrderOrWithoutItsLastWord) {
  const PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  const std::vector<DnsSdService> services{
      announced("Kasir Depan", "_pdl-datastream._tcp", "127.0.0.1", 9100, {"note=front"}),
      announced("Kasir Depan", "_pdl-datastream._tcp", "::1", 9100),
      announced("Laser", "_ipp._tcp", "127.0.0.1", 631, {"rp=ipp/print"}),
      announced("Web", "_http._tcp", "127.0.0.1", 80),
  };
  struct Case {
    const char* what;
    platform::AvahiStandIn::Manner manner;
    std::chrono::milliseconds time_limit;
  };
  // With never_all_for_now the browse waits out its whole limit, so a 400 ms limit keeps this case
  // short.
  const Case cases[] = {
      {"the reply, then the signals", {}, DNS_SD_BROWSE_TIME},
      {"the signals before the reply", {.signals_before_reply = true}, DNS_SD_BROWSE_TIME},
      // Found all the same; the look then simply lasts its whole time.
      {"never all for now", {.never_all_for_now = true}, std::chrono::milliseconds(400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::AvahiStandIn daemon(bus.address(), services, c.manner);
    ASSERT_TRUE(daemon.ok());
    auto found = platform::browse_dns_sd(
        {.types = {"_pdl-datastream._tcp", "_ipp._tcp"}, .time_limit = c.time_limit, .bus_address = bus.address()});
    std::ranges::sort(found, {}, [](const DnsSdService& s) { return std::tie(s.type, s.address); });
    EXPECT_EQ(found, (std::vector<DnsSdService>{services[2], services[0], services[1]}));
  }
}

TEST(ListPrinters, FindsAnAnnouncedLoopbackPrinterThatAnswers) {
  const PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  ViewPrinter printer(false);
  ASSERT_FALSE(printer.where().empty());
  // The announced port is the one escpos-view actually listens on, so the address built from the
  // announcement should equal printer.where().
  const platform::AvahiStandIn daemon(
      bus.address(), {announced("Kasir Depan", "_pdl-datastream._tcp", "127.0.0.1", printer.port())}, {});
  ASSERT_TRUE(daemon.ok());

  const auto list = list_printers({.dns_sd_bus = bus.address()});
  const FoundPrinter expected{FoundKind::Network, printer.where(), "Kasir Depan", FoundHow::DnsSd};
  // On failure the whole list is printed as JSON.
  ASSERT_NE(std::ranges::find(list.found, expected), list.found.end()) << to_compact(printer_list_to_json(list));
  // The address found is one the printer settings take as they are.
  PrinterConfig config;
  config.kind = PrinterKind::Network;
  config.target = expected.address;
  config.paper_mm = 58;
  StatusMemory memory;
  // A fresh StatusMemory and the discovered address alone must be enough to reach the printer and
  // read it as ready.
  EXPECT_EQ(query_printer_status(config, memory).state, PrinterState::Ready);
  // escpos-view reports the status request it received, which shows the answer came from this
  // printer.
  EXPECT_TRUE(printer.next_report().starts_with("status: "));
}

// A pseudo-terminal nobody reads: a port with nothing on its other end.
class SilentPort {
 public:
  SilentPort() {
    // Only the master side is held open and nothing reads it, so the slave path exists but never
    // answers a status query.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    // path_ stays empty if any step fails, and the test asserts on that.
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 && ::ptsname_r(master_, name, sizeof name) == 0)
      path_ = name;
  }
  ~SilentPort() {
    if (master_ >= 0) ::close(master_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  std::string path_;
};

TEST(ProbeSerialPorts, OnlyWhereAPrinterAnswers) {
  const SilentPort silent;
  ASSERT_FALSE(silent.path().empty());
  ViewPrinter printer(true);
  ASSERT_FALSE(printer.where().empty());
  const kelvara::testing::TempDir dir;
  const std::string regular_file = (dir.path() / "not-a-port").string();
  ASSERT_EQ(testing::shell("touch " + regular_file), 0);

  // Four kinds of port: the silent pseudo-terminal (no reply), escpos-view's serial side
  // (replies), a path that does not exist, and a regular file. Only escpos-view's port may be
  // returned.
  const std::vector<std::string> ports{silent.path(), printer.where(), "/dev/kelvara-no-such-port", regular_file};
  EXPECT_EQ(probe_serial_ports(ports), std::vector<std::string>{printer.where()});
  // "1 requests" shows that the printer received exactly one status question.
  EXPECT_EQ(printer.next_report(), "status: 1 requests, ready");
}

TEST(ListPrinters, SerialPortsAreDevicePathsSortedOnce) {
  // Runs discovery on the real machine, so only properties that hold for any hardware are checked.
  const auto list = list_printers();
  for (const auto& path : list.serial) EXPECT_TRUE(path.starts_with("/dev/")) << path;
  EXPECT_TRUE(std::ranges::is_sorted(list.serial));
  EXPECT_EQ(std::ranges::adjacent_find(list.serial), list.serial.end());
  // A port counts as a printer found only where one answered, and every such port is listed.
  for (const auto& f : list.found) {
    if (f.kind != FoundKind::Serial) continue;
    EXPECT_EQ(f.how, FoundHow::StatusReply);
    EXPECT_NE(std::ranges::find(list.serial, f.address), list.serial.end()) << f.address;
  }
}

TEST(ListPrinters, WithoutLpstatTheQueueListIsEmpty) {
  const testing::TempConfigHome empty;
  // getenv returns null when PATH is unset, and then an empty PATH is restored.
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  // An empty directory as PATH means lpstat cannot be found.
  setenv("PATH", empty.dir().c_str(), 1);
  const auto list = list_printers();
  // PATH is restored right after the call, before the expectations run.
  setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(list.system.empty());
  EXPECT_TRUE(std::ranges::none_of(list.found, [](const FoundPrinter& f) { return f.kind == FoundKind::System; }));
}

TEST(ListPrinters, ShowsTheQueuesOfThePrintServer) {
  if (!std::getenv("CUPS_SERVER")) GTEST_SKIP() << "needs the private cupsd of tests/services.sh (CUPS_SERVER unset)";
  // The process id keeps queue names distinct between concurrent runs.
  const std::string name = "kasir-" + std::to_string(getpid());
  // Adds an enabled raw queue that points at port 9 on loopback; it only needs to exist, not to
  // print.
  ASSERT_EQ(testing::shell("lpadmin -p " + name + " -E -v socket://127.0.0.1:9 -m raw 2>/dev/null"), 0);
  const auto list = list_printers();
  (void)testing::shell("lpadmin -x " + name);
  EXPECT_NE(std::ranges::find(list.system, name), list.system.end());
  const FoundPrinter queue{FoundKind::System, name, name, FoundHow::PrintQueue};
  // The same queue must also appear as a found System entry.
  EXPECT_NE(std::ranges::find(list.found, queue), list.found.end());
}

}  // namespace
}  // namespace kelvara::print
