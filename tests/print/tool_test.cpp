// The kelvara-print tool: same encoder, same commands, same messages, failure as exit status.
#include "platform/process.hpp"
#include "print/commands.hpp"
#include "print/escpos/escpos.hpp"
#include "print_test_support.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>

namespace kelvara::print {
namespace {

using platform::ProcessOutput;

ProcessOutput tool(const std::vector<std::string>& args) {
  const auto run = platform::run_process(KELVARA_PRINT_TOOL, args, {.feed_stdin = false, .input = {}, .capture_stdout = true});
  EXPECT_TRUE(run) << run.error().text;
  return run ? *run : ProcessOutput{};
}

class PrintTool : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return (home_.dir() / name).string(); }
  void put(std::string_view name, std::string_view text) const { ASSERT_TRUE(write_file_atomic(path(name), text)); }

  testing::TempConfigHome home_;
};

TEST_F(PrintTool, EncodeWritesTheJobThePrintCommandWouldSend) {
  const auto png = testing::make_png(200, 120);
  put("in.png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  const auto run = tool({"encode", "--paper", "80", "--copies", "2", "--drawer", "--no-cut", path("in.png"), path("out.bin")});
  ASSERT_TRUE(run.success) << run.err;
  const auto job = build_receipt_job({PrinterKind::System, "-", 80, 2, false, true, false, std::nullopt}, png);
  ASSERT_TRUE(job);
  EXPECT_EQ(read_file(path("out.bin")), std::string(job->begin(), job->end()));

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
  EXPECT_FALSE(std::filesystem::exists(path("x.bin")));
  EXPECT_FALSE(tool({}).success);
  EXPECT_FALSE(tool({"print"}).success);
}

TEST_F(PrintTool, DrawerAndSendDeliverThroughTheGivenSettings) {
  testing::LoopbackPrinter printer;
  ASSERT_TRUE(printer.ok());
  put("printer.json", R"({"kind":"network","target":"127.0.0.1:)" + std::to_string(printer.port()) + R"(","paperMm":58})");
  const auto run = tool({"drawer", "--config", path("printer.json")});
  ASSERT_TRUE(run.success) << run.err;
  EXPECT_EQ(printer.received(), escpos::drawer_pulse());

  testing::ClosedPort closed;
  put("closed.json", R"({"kind":"network","target":"127.0.0.1:)" + std::to_string(closed.port()) + R"(","paperMm":80})");
  const auto png = testing::make_png(64, 64);
  put("in.png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  const auto refused = tool({"send", "--config", path("closed.json"), path("in.png")});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.err, "printer 127.0.0.1:" + std::to_string(closed.port()) + " tidak menjawab: Connection refused\n");

  // Without --config the stored settings are used; there are none here.
  const auto unset = tool({"drawer"});
  EXPECT_FALSE(unset.success);
  EXPECT_EQ(unset.err, "Printer belum diatur. Buka menu Printer untuk memilih printer.\n");

  put("twice.json", R"({"kind":"network","kind":"serial","target":"x","paperMm":58})");
  const auto twice = tool({"drawer", "--config", path("twice.json")});
  EXPECT_FALSE(twice.success);
  EXPECT_NE(twice.err.find("duplicate field `kind`"), std::string::npos) << twice.err;
}

TEST_F(PrintTool, ListPrintsWhatPrinterListSees) {
  const auto run = tool({"list"});
  ASSERT_TRUE(run.success) << run.err;
  const auto parsed = parse_json(run.out);
  ASSERT_TRUE(parsed) << run.out;
  EXPECT_TRUE((*parsed)["system"].is_array());
  EXPECT_TRUE((*parsed)["serial"].is_array());
}

}  // namespace
}  // namespace kelvara::print
