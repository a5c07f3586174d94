// Printer settings: reading rules, checks and the "printer.json" file.
#include "print/printer_config.hpp"

#include "print_test_support.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace kelvara::print {
namespace {

using testing::TempConfigHome;

// Builds a PrinterConfig with its members in the order kind, target, paper, copies, cut, drawer,
// auto_print, baud. The defaults (one copy, cut on, no drawer, no auto-print, no baud) are the
// values the reader fills in when the object form leaves those members out, as the first reading
// case shows.
PrinterConfig config(PrinterKind kind, std::string target, std::uint8_t paper, std::uint8_t copies = 1, bool cut = true,
                     bool drawer = false, bool auto_print = false, std::optional<std::uint32_t> baud = std::nullopt) {
  return PrinterConfig{kind, std::move(target), paper, copies, cut, drawer, auto_print, baud};
}

// One reading case: the input text and either the exact PrinterConfig or the exact error text it
// must give.
struct ReadCase {
  const char* text;
  std::expected<PrinterConfig, std::string> expected;
};

// The reader checks JSON types and ranges only. Width 0 and 255 copies are read as they are, and
// rejecting them is left to validate_printer_config. Object members may come in any order. Unknown
// members are skipped, even a nested one with a repeated key, and target keeps its surrounding
// spaces.
TEST(PrinterConfigReading, AcceptsTheObjectAndArrayFormsAndRejectsEverythingElse) {
  const auto bad = [](const char* why) { return std::unexpected(std::string(why)); };
  // The bounds are exact. 300 and -1 fall outside u8. 4294967295 is the largest u32 and is
  // accepted, while 4294967296 is one past it. An integral float such as 58.0 is still a float and
  // is refused. The array form needs at least its first three items, so a length of 3 reads and a
  // length of 2 does not. Kind names are case-sensitive.
  const ReadCase cases[] = {
      {R"({"kind":"system","target":"kasir","paperMm":58})", config(PrinterKind::System, "kasir", 58)},
      {R"({"baud":115200,"autoPrint":true,"openDrawer":true,"cut":false,"copies":3,"paperMm":80,"target":"/dev/ttyUSB0","kind":"serial"})",
       config(PrinterKind::Serial, "/dev/ttyUSB0", 80, 3, false, true, true, 115200)},
      {R"({"kind":"network","target":" 10.0.0.5 ","paperMm":80,"baud":null,"x":{"y":1,"y":2},"note":[1,2]})",
       config(PrinterKind::Network, " 10.0.0.5 ", 80)},
      {R"(["network","10.0.0.5",80])", config(PrinterKind::Network, "10.0.0.5", 80)},
      {R"(["serial","/dev/ttyS0",58,2,false,true,false,4294967295])",
       config(PrinterKind::Serial, "/dev/ttyS0", 58, 2, false, true, false, 4294967295u)},
      {R"( {"kind":"system","target":"q","paperMm":0,"copies":255}  )", config(PrinterKind::System, "q", 0, 255)},
      {R"(["network","10.0.0.5"])", bad("invalid length 2, expected struct PrinterConfig with 8 elements")},
      {R"([])", bad("invalid length 0, expected struct PrinterConfig with 8 elements")},
      {R"(["serial","/dev/ttyS0",58,2,false,true,false,null,1])", bad("invalid length 9, expected fewer elements in array")},
      {R"({"kind":"system","target":"q","paperMm":58.0})", bad("invalid type: floating point `58.0`, expected u8")},
      {R"({"kind":"system","target":"q","paperMm":58.5})", bad("invalid type: floating point `58.5`, expected u8")},
      {R"({"kind":"system","target":"q","paperMm":300})", bad("invalid value: integer `300`, expected u8")},
      {R"({"kind":"system","target":"q","paperMm":58,"copies":-1})", bad("invalid value: integer `-1`, expected u8")},
      {R"({"kind":"system","target":"q","paperMm":"58"})", bad("invalid type: string \"58\", expected u8")},
      {R"({"kind":"system","target":58,"paperMm":58})", bad("invalid type: integer `58`, expected a string")},
      {R"({"kind":"system","target":"q","paperMm":58,"cut":1})", bad("invalid type: integer `1`, expected a boolean")},
      {R"({"kind":"system","target":"q","paperMm":58,"baud":4294967296})", bad("invalid value: integer `4294967296`, expected u32")},
      {R"({"kind":"system","target":"q","paperMm":58,"baud":9600.0})", bad("invalid type: floating point `9600.0`, expected u32")},
      {R"({"kind":"usb","target":"q","paperMm":58})", bad("unknown variant `usb`, expected one of `network`, `system`, `serial`")},
      {R"({"kind":"System","target":"q","paperMm":58})", bad("unknown variant `System`, expected one of `network`, `system`, `serial`")},
      {R"({"kind":"system","paperMm":58})", bad("missing field `target`")},
      {R"({"target":"q"})", bad("missing field `kind`")},
      {R"("system")", bad("invalid type: string \"system\", expected struct PrinterConfig")},
      {R"(null)", bad("invalid type: null, expected struct PrinterConfig")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every text in the table is well-formed JSON, so parse_json always yields a value. The second
    // check then requires the tree-based reader to give the same config or the same error text.
    EXPECT_EQ(parse_printer_config(c.text), c.expected);
    // The bridge reads an already parsed value by the same rules.
    EXPECT_EQ(printer_config_from_json(*parse_json(c.text)), c.expected);
  }
}

// Here a repeated top-level member fails even when the reader does not know it ("zz"). The
// repeated "y" nested inside an unknown member passed in the previous test.
TEST(PrinterConfigReading, FileTextRejectsRepeatedMembersAndTrailingText) {
  EXPECT_EQ(parse_printer_config(R"({"kind":"system","kind":"network","target":"q","paperMm":58})"),
            std::unexpected(std::string("duplicate field `kind`")));
  EXPECT_EQ(parse_printer_config(R"({"kind":"system","target":"q","paperMm":58,"zz":1,"zz":2})"),
            std::unexpected(std::string("duplicate field `zz`")));
  // Trailing non-space text after a complete object fails, while the surrounding spaces in an
  // earlier reading case were accepted.
  EXPECT_FALSE(parse_printer_config(R"({"kind":"system","target":"q","paperMm":58} x)"));
  EXPECT_FALSE(parse_printer_config(R"({"kind":"system","target":"q","pape)"));
  EXPECT_FALSE(parse_printer_config(""));
}

// The checks run in a fixed order: blank target, then a width other than 58 or 80, then copies
// outside 1 to 5. Only the first failure is reported. For example, " " with width 76 and 9 copies
// fails all three, but it reports the target.
TEST(PrinterConfigValidation, FirstFailingCheckInOrder) {
  const std::pair<PrinterConfig, const char*> cases[] = {
      {config(PrinterKind::System, "kasir", 58), nullptr},
      {config(PrinterKind::Network, " kasir ", 80, 5), nullptr},
      {config(PrinterKind::System, "   ", 58), "Pilih atau isi printer terlebih dahulu"},
      {config(PrinterKind::System, "", 58), "Pilih atau isi printer terlebih dahulu"},
      {config(PrinterKind::System, "\t\u00a0\u3000\n", 58), "Pilih atau isi printer terlebih dahulu"},
      {config(PrinterKind::System, " ", 76, 9), "Pilih atau isi printer terlebih dahulu"},
      {config(PrinterKind::System, "q", 76), "Lebar kertas harus 58 atau 80 mm"},
      {config(PrinterKind::System, "q", 0, 0), "Lebar kertas harus 58 atau 80 mm"},
      {config(PrinterKind::System, "q", 80, 0), "Jumlah salinan 1 sampai 5"},
      {config(PrinterKind::System, "q", 80, 6), "Jumlah salinan 1 sampai 5"},
  };
  for (const auto& [c, message] : cases) {
    SCOPED_TRACE(c.target);
    const auto result = validate_printer_config(c);
    if (message) EXPECT_EQ(result, std::unexpected(std::string(message)));
    else EXPECT_TRUE(result);
  }
}

// Each test gets its own temporary configuration home, so the settings file lives under home_.
// content() gives "<missing>" when the file cannot be read, so a missing file never equals real
// text. put() writes raw text without any checks.
class PrinterConfigFile : public ::testing::Test {
 protected:
  TempConfigHome home_;
  std::filesystem::path file() const { return *printer_config_path(); }
  std::string content() const { return read_file(file()).value_or("<missing>"); }
  void put(std::string_view text) const { ASSERT_TRUE(write_file_atomic(file(), text)); }
};

// The stored form has all eight members in a fixed order, two-space indents and null for an absent
// baud. It has no trailing newline, and it reads back equal to what was stored.
TEST_F(PrinterConfigFile, StoresAllEightMembersPrettyPrinted) {
  ASSERT_TRUE(store_printer_config(config(PrinterKind::System, " kasir 1 ", 58)));
  EXPECT_EQ(content(),
            "{\n  \"kind\": \"system\",\n  \"target\": \" kasir 1 \",\n  \"paperMm\": 58,\n  \"copies\": 1,\n"
            "  \"cut\": true,\n  \"openDrawer\": false,\n  \"autoPrint\": false,\n  \"baud\": null\n}");
  EXPECT_EQ(load_printer_config(), config(PrinterKind::System, " kasir 1 ", 58));

  const auto serial = config(PrinterKind::Serial, "/dev/ttyUSB0", 80, 2, false, true, true, 19200);
  ASSERT_TRUE(store_printer_config(serial));
  EXPECT_EQ(load_printer_config(), serial);
  EXPECT_NE(content().find("\"baud\": 19200\n}"), std::string::npos);

  struct stat st{};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a umask
  // of 022, the file must then be 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // Only the settings file is left behind in the folder.
  std::size_t entries = 0;
  // A count of one means the atomic write left no temporary file behind.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Storing runs the same ordered checks, returns the first message, and leaves the earlier file
// byte for byte.
TEST_F(PrinterConfigFile, InvalidSettingsAreNotWritten) {
  ASSERT_TRUE(store_printer_config(config(PrinterKind::System, "kasir", 58)));
  const std::string before = content();
  EXPECT_EQ(store_printer_config(config(PrinterKind::System, "   ", 58, 9)),
            std::unexpected(std::string("Pilih atau isi printer terlebih dahulu")));
  EXPECT_EQ(store_printer_config(config(PrinterKind::System, "q", 76)),
            std::unexpected(std::string("Lebar kertas harus 58 atau 80 mm")));
  EXPECT_EQ(content(), before);
}

TEST_F(PrinterConfigFile, ClearingDeletesAndAMissingFileCountsAsDeleted) {
  ASSERT_TRUE(store_printer_config(config(PrinterKind::System, "kasir", 58)));
  // Clearing deletes the file. Clearing again when there is no file still succeeds, and loading
  // then gives no settings.
  EXPECT_TRUE(store_printer_config(std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(store_printer_config(std::nullopt));
  EXPECT_EQ(load_printer_config(), std::nullopt);
}

TEST_F(PrinterConfigFile, DamagedFilesReadAsNoSettingsAndStayAsTheyAre) {
  // Each text is either the wrong shape, cut short, empty, null, a repeated top-level member, or
  // followed by a second document. Loading gives no settings and neither rewrites nor removes the
  // file.
  for (const char* text : {"[]", "{\"kind\":\"system\",\"target\":\"q\"", "", "null",
                           "{\"kind\":\"system\",\"target\":\"q\",\"paperMm\":58,\"kind\":\"serial\"}",
                           "{\"kind\":\"system\",\"target\":\"q\",\"paperMm\":58}\n{}"}) {
    SCOPED_TRACE(text);
    put(text);
    EXPECT_EQ(load_printer_config(), std::nullopt);
    EXPECT_EQ(content(), text);
  }
  // Read as written, even when it would not pass the checks.
  put("{\"kind\":\"network\",\"target\":\"10.0.0.5\",\"paperMm\":80,\"copies\":9}\n");
  // Loading parses but does not validate, so 9 copies are returned even though storing them would
  // be refused.
  EXPECT_EQ(load_printer_config(), config(PrinterKind::Network, "10.0.0.5", 80, 9));
}

// Each file could stall or flood a naive reader: a FIFO with no writer, a link to an endless
// device, 50 MB of nesting, a number past double range, and a folder. Loading must return no
// settings, and lstat must show the same type, inode and size afterwards. S_IFLNK proves the link
// itself is still in place.
TEST_F(PrinterConfigFile, HostileFilesReadAsNoSettingsWithoutWaitingAndStayAsTheyAre) {
  const std::string big(50'000'000, '[');
  struct Case {
    const char* what;
    std::function<void()> make;
    mode_t kind;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file().c_str(), 0600), 0); }, S_IFIFO},
      {"link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", file().c_str()), 0); }, S_IFLNK},
      {"50 MB of [", [&] { put(big); }, S_IFREG},
      {"number beyond a double", [&] { put(R"({"kind":"network","target":"127.0.0.1:1","paperMm":1e400})"); }, S_IFREG},
      {"folder", [&] { std::filesystem::create_directory(file()); }, S_IFDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This clears the previous case's entry. The folder case comes last, so nothing ever has to
    // remove a directory here.
    std::filesystem::remove(file());
    c.make();
    struct stat before{};
    ASSERT_EQ(lstat(file().c_str(), &before), 0);
    EXPECT_EQ(load_printer_config(), std::nullopt);
    struct stat after{};
    ASSERT_EQ(lstat(file().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, c.kind);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
  }
  // Storing settings replaces what was there.
  std::filesystem::remove(file());
  // A valid store replaces even the 50 MB file, and the new settings read back.
  put(big);
  ASSERT_TRUE(store_printer_config(config(PrinterKind::System, "kasir", 58)));
  EXPECT_EQ(load_printer_config(), config(PrinterKind::System, "kasir", 58));
}

TEST_F(PrinterConfigFile, ReportsFolderWriteAndDeleteFailures) {
  // The file's place is taken by a folder: writing and deleting fail with the system's text.
  std::filesystem::create_directories(file() / "inside");
  EXPECT_EQ(store_printer_config(config(PrinterKind::System, "q", 58)),
            std::unexpected(std::string("gagal menyimpan setelan printer: Is a directory")));
  const auto removed = store_printer_config(std::nullopt);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().find("gagal"), std::string::npos);
  EXPECT_EQ(load_printer_config(), std::nullopt);
  std::filesystem::remove_all(file());

  // The configuration folder cannot be created: the failure's own text, without a prefix.
  const auto blocker = home_.dir() / "not-a-folder";
  std::ofstream(blocker) << "x";
  setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  const auto failed = store_printer_config(config(PrinterKind::System, "q", 58));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), printer_config_path().error());
  EXPECT_EQ(failed.error().find("gagal"), std::string::npos);
  EXPECT_EQ(load_printer_config(), std::nullopt);
}

}  // namespace
}  // namespace kelvara::print
