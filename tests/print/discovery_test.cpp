// Printer discovery: "lpstat -e" output, serial device lists, and both against the machine.
#include "print/discovery.hpp"

#include "print_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kelvara::print {
namespace {

TEST(PrintQueueList, ReadsOneTrimmedNamePerLineInOrder) {
  EXPECT_EQ(parse_lpstat_output("receipt\r\n\n  kasir 2  \n"), (std::vector<std::string>{"receipt", "kasir 2"}));
  EXPECT_EQ(parse_lpstat_output("b\na\nb"), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(parse_lpstat_output("caf\xe9\n"), std::vector<std::string>{"caf\uFFFD"});
  EXPECT_EQ(parse_lpstat_output(" \r\n\r\n"), std::vector<std::string>{});
  EXPECT_EQ(parse_lpstat_output(""), std::vector<std::string>{});
}

TEST(SerialPortList, DropsDialInDevicesSortsAndRemovesDuplicates) {
  EXPECT_EQ(filter_serial_paths({"/dev/tty.usbserial-1420", "/dev/cu.usbserial-1420", "/dev/tty.Printer-BT",
                                 "/dev/cu.Printer-BT", "/dev/cu.Printer-BT", "/dev/ttyUSB0", "/dev/ttyACM0"}),
            (std::vector<std::string>{"/dev/cu.Printer-BT", "/dev/cu.usbserial-1420", "/dev/ttyACM0", "/dev/ttyUSB0"}));
  EXPECT_EQ(filter_serial_paths({"/dev/\xc3\xa9", "/dev/z"}), (std::vector<std::string>{"/dev/z", "/dev/\xc3\xa9"}));
}

TEST(PrinterListJson, HasBothListsInOrder) {
  EXPECT_EQ(to_compact(printer_list_to_json({{"receipt"}, {}})), R"({"system":["receipt"],"serial":[]})");
}

TEST(ListPrinters, SerialPortsAreDevicePathsSortedOnce) {
  const auto list = list_printers();
  for (const auto& path : list.serial) EXPECT_TRUE(path.starts_with("/dev/")) << path;
  EXPECT_TRUE(std::ranges::is_sorted(list.serial));
  EXPECT_EQ(std::ranges::adjacent_find(list.serial), list.serial.end());
}

TEST(ListPrinters, WithoutLpstatTheQueueListIsEmpty) {
  const testing::TempConfigHome empty;
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", empty.dir().c_str(), 1);
  const auto list = list_printers();
  setenv("PATH", old.c_str(), 1);
  EXPECT_TRUE(list.system.empty());
}

TEST(ListPrinters, ShowsTheQueuesOfThePrintServer) {
  if (!std::getenv("CUPS_SERVER")) GTEST_SKIP() << "needs the private cupsd of tests/services.sh (CUPS_SERVER unset)";
  const std::string name = "kasir-" + std::to_string(getpid());
  ASSERT_EQ(testing::shell("lpadmin -p " + name + " -E -v socket://127.0.0.1:9 -m raw 2>/dev/null"), 0);
  const auto list = list_printers();
  (void)testing::shell("lpadmin -x " + name);
  EXPECT_NE(std::ranges::find(list.system, name), list.system.end());
}

}  // namespace
}  // namespace kelvara::print
