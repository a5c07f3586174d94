// The print journal tells the truth whatever is killed at whatever step of a receipt: the web
// process of the till (the program's worker finishes the job on its own) or the whole program (a
// job cut off mid-send reads "unknown" at the next start, and the till offers it again).
#include "harness.hpp"

#include "bench_memory.hpp"
#include "core/manifest.hpp"
#include "print/journal.hpp"
#include "util/json.hpp"

#include <gmock/gmock.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>

namespace kelvara::testing {
namespace {

namespace fs = std::filesystem;

// A receipt through a slow printer takes seconds to go out: long enough to be killed mid-send.
const std::vector<std::string> SLOW = {"--speed", "40", "--buffer", "2048"};

// The virtual printer on a free loopback port, writing its jobs into a folder of its own.
class VirtualPrinter {
 public:
  explicit VirtualPrinter(const std::vector<std::string>& manners = {}) {
    std::vector<std::string> argv = {KELVARA_BINARY_DIR "/tools/escpos-view/escpos-view", "--port", "0"};
    argv.insert(argv.end(), manners.begin(), manners.end());
    argv.push_back(out_.path().string());
    child_ = ChildProcess(argv, ChildOptions::reading_stdout());
    const auto line = child_.next_line();
    constexpr std::string_view prefix = "listening on 127.0.0.1:";
    port = line && line->starts_with(prefix) ? std::stoi(line->substr(prefix.size())) : 0;
  }
  // Waits for the next job's line (status questions in between are no jobs); its files are in place by then.
  [[nodiscard]] bool next_job() {
    return child_.wait_line([](const std::string& line) { return !line.starts_with("status: "); }).has_value();
  }
  [[nodiscard]] bool printed_anything() const {
    std::error_code ec;
    return !fs::is_empty(out_.path(), ec);
  }
  [[nodiscard]] fs::path file(const std::string& name) const { return out_.path() / name; }
  [[nodiscard]] std::string target() const { return "127.0.0.1:" + std::to_string(port); }
  [[nodiscard]] Json config() const {
    return {{"kind", "network"}, {"target", target()}, {"paperMm", 80},     {"copies", 1},
            {"cut", true},       {"openDrawer", false}, {"autoPrint", false}, {"baud", nullptr}};
  }
  int port = 0;

 private:
  TempDir out_;
  ChildProcess child_;
};

// The journal's records as they are on disk, by id.
std::map<std::string, Json> records(const fs::path& folder) {
  std::map<std::string, Json> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json") || !print::valid_journal_id(name.substr(0, name.size() - 5))) continue;
    std::ifstream in(it->path());
    auto record = parse_json(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    if (record && record->is_object()) out.emplace(name.substr(0, name.size() - 5), std::move(*record));
  }
  return out;
}

// The one record not among `before`, once there is one in `state`.
std::optional<Json> wait_for_new_record(const fs::path& folder, const std::set<std::string>& before,
                                        const std::string& state, std::chrono::milliseconds limit) {
  std::optional<Json> found;
  (void)platform::iterate_until(
      [&] {
        for (auto& [id, record] : records(folder))
          if (!before.contains(id) && record.value("state", "") == state) found = record;
        return found.has_value();
      },
      limit);
  return found;
}

std::set<std::string> ids(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& [id, record] : records(folder)) out.insert(id);
  return out;
}

// The journal view's line of the entry `id`: [state, text, marked, offers "Cetak ulang"].
std::string journal_line(const std::string& id) {
  return "const li = document.querySelector('#journal li[data-id=\"" + id + "\"]');"
         "return li && [li.dataset.state, li.querySelector('span').textContent, li.classList.contains('doubt'),"
         " !!li.querySelector('button')];";
}

// ---- The web process killed ----

using bench::web_process;

enum class Step { Preparing, Sending, Sent };

struct WebKill {
  const char* name;
  Step step;
  std::vector<std::string> printer;
};

void PrintTo(const WebKill& kill_at, std::ostream* out) { *out << kill_at.name; }

class JournalKillWebProcess : public ::testing::TestWithParam<WebKill> {};

TEST_P(JournalKillWebProcess, TheJournalTellsWhatHappenedToTheReceipt) {
  KELVARA_REQUIRE_DISPLAY();
  const WebKill& kill_at = GetParam();
  RecordingBrowser browser;
  VirtualPrinter printer(kill_at.printer);
  ASSERT_NE(printer.port, 0);
  DemoOrigin demo;
  Program program(demo.prod(), demo.cert_pem);
  const std::string kasir = demo.prod() + "/kasir";
  ASSERT_TRUE(program.wait_for_uri(kasir));
  ASSERT_TRUE(program.wait_for_js("return !!window.__kasir && document.querySelectorAll('.product').length >= 1;"));
  ASSERT_EQ(program.js("return await window.__KELVARA_IPC__.invoke('printer_config_set', {config: " +
                       printer.config().dump() + "});"),
            "null");
  print::Journal* journal = print::program_journal();
  ASSERT_NE(journal, nullptr);
  const fs::path folder = journal->folder();
  const auto before = ids(folder);

  if (kill_at.step == Step::Preparing) {
    // The receipt is drawn once the page knows its paper; held there, print_raster is never called.
    ASSERT_EQ(program.js("const all = Promise.all; Promise.all = function () { Promise.all = all;"
                         " window.__preparing = true; return new Promise(function () {}); }; return true;"),
              "true");
  }
  ASSERT_EQ(program.js("__kasir.add('kopi-susu', 1); document.getElementById('pay').click(); return true;"), "true");

  std::optional<Json> record;
  switch (kill_at.step) {
    case Step::Preparing:
      ASSERT_TRUE(program.wait_for_js("return window.__preparing === true &&"
                                      " document.getElementById('status').textContent === 'Menyiapkan struk…';"));
      break;
    case Step::Sending:
      record = wait_for_new_record(folder, before, "sending", 60s);
      ASSERT_TRUE(record) << "the receipt was never sent";
      break;
    case Step::Sent:
      ASSERT_TRUE(program.wait_for_js("return document.getElementById('status').dataset.state === 'ok';", 60s))
          << program.js("return document.getElementById('status').textContent;");
      record = wait_for_new_record(folder, before, "printed", 5s);
      ASSERT_TRUE(record);
      break;
  }

  const pid_t gone = web_process();
  ASSERT_NE(gone, 0);
  ASSERT_EQ(kill(gone, SIGKILL), 0);
  ASSERT_TRUE(platform::iterate_until([&] { return web_process() != 0 && web_process() != gone; }, 20s));
  ASSERT_TRUE(program.wait_for_uri(kasir)) << program.main().uri();
  ASSERT_TRUE(program.wait_for_js("return !!window.__kasir;"));

  if (kill_at.step == Step::Preparing) {
    // Nothing was asked of the program: nothing is in its journal, nothing reached the paper.
    EXPECT_EQ(ids(folder), before);
    EXPECT_FALSE(printer.printed_anything());
    return;
  }
  // The program's worker owns the job: it goes out whole whoever waited for it.
  const std::string id = (*record)["id"].get<std::string>();
  const std::string label = (*record)["label"].get<std::string>();
  EXPECT_THAT(label, ::testing::StartsWith("TRX-"));
  const auto printed = wait_for_new_record(folder, before, "printed", 120s);
  ASSERT_TRUE(printed) << records(folder)[id].dump();
  EXPECT_EQ((*printed)["id"], id);
  EXPECT_EQ((*printed)["message"], "");
  ASSERT_TRUE(printer.next_job());
  std::error_code ec;
  EXPECT_EQ(fs::file_size(printer.file("job-001.bin"), ec), (*printed)["bytes"].get<std::uintmax_t>());
  EXPECT_EQ(ids(folder).size(), before.size() + 1);

  // The page that came back reads it printed from the program, and its journal view shows it so,
  // asking nothing of the cashier: a page back before the job ended follows it while it is sent,
  // never offering it again meanwhile.
  EXPECT_EQ(program.js("return (await window.__KELVARA_IPC__.invoke('print_journal')).find(e => e.id === " +
                       Json(id).dump() + ").state;"),
            "\"printed\"");
  const std::string line = journal_line(id);
  ASSERT_TRUE(program.wait_for_js("const l = (function () {" + line + "})(); return !!l && l[0] === 'printed';", 30s))
      << program.js(line);
  const auto shown = parse_json(program.js(line));
  ASSERT_TRUE(shown && shown->size() == 4);
  EXPECT_THAT((*shown)[1].get<std::string>(), ::testing::EndsWith(label + "  dicetak"));
  EXPECT_EQ((*shown)[2], false);
  EXPECT_EQ((*shown)[3], false);
  EXPECT_TRUE(browser.urls().empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, JournalKillWebProcess,
                         ::testing::Values(WebKill{"WhilePreparing", Step::Preparing, {}},
                                           WebKill{"WhileSending", Step::Sending, SLOW},
                                           WebKill{"AfterSent", Step::Sent, {}}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- The whole program killed ----

// The program in a process of its own (this test binary running the till below), with its own
// home: it rings up one sale when given a printer, and keeps writing what its journal view shows
// into a report file, until it is killed.
constexpr const char* CHILD_TEST = "JournalKillChild.DISABLED_TheTillInAProcessOfItsOwn";
constexpr const char* ORIGIN_VARIABLE = "KELVARA_JOURNAL_KILL_ORIGIN";
constexpr const char* CERT_VARIABLE = "KELVARA_JOURNAL_KILL_CERT";
constexpr const char* PRINTER_VARIABLE = "KELVARA_JOURNAL_KILL_PRINTER";
constexpr const char* REPORT_VARIABLE = "KELVARA_JOURNAL_KILL_REPORT";

TEST(JournalKillChild, DISABLED_TheTillInAProcessOfItsOwn) {
  KELVARA_REQUIRE_DISPLAY();
  const char* origin = std::getenv(ORIGIN_VARIABLE);
  const char* cert = std::getenv(CERT_VARIABLE);
  const char* printer = std::getenv(PRINTER_VARIABLE);
  const char* report = std::getenv(REPORT_VARIABLE);
  if (!origin || !cert || !report) GTEST_SKIP() << "started by JournalKillProgram only";
  Program program(origin, cert);
  ASSERT_TRUE(program.wait_for_uri(std::string(origin) + "/kasir"));
  ASSERT_TRUE(program.wait_for_js("return !!window.__kasir && document.querySelectorAll('.product').length >= 1;"));
  if (printer && *printer) {
    ASSERT_EQ(program.js("return await window.__KELVARA_IPC__.invoke('printer_config_set', {config: " +
                         std::string(printer) + "});"),
              "null");
    ASSERT_EQ(program.js("__kasir.add('kopi-susu', 1); document.getElementById('pay').click(); return true;"), "true");
  }
  const fs::path out = report;
  for (;;) {
    const std::string shown = program.js("return Array.from(document.querySelectorAll('#journal li'), li =>"
                                         " [li.dataset.id, li.dataset.state, li.querySelector('span').textContent,"
                                         " li.classList.contains('doubt'), !!li.querySelector('button')]);");
    {
      std::ofstream file(out.string() + ".new");
      file << shown;
    }
    fs::rename(out.string() + ".new", out);
    (void)platform::iterate_until([] { return false; }, 200ms);
  }
}

struct ProgramKill {
  const char* name;
  std::vector<std::string> printer;
  std::string killed_in;  // the record's state when the program is killed
  std::string after;      // ... and after the next start
  std::string message;
  bool offered_again;
};

void PrintTo(const ProgramKill& kill_at, std::ostream* out) { *out << kill_at.name; }

class JournalKillProgram : public ::testing::TestWithParam<ProgramKill> {
 protected:
  // The till in its own process; `printer` given, it sells one receipt to it.
  ChildProcess start(const DemoOrigin& demo, const std::string& printer) {
    ChildOptions options;
    const std::string home = home_.path().string();
    options.env = {{"HOME", home},
                   {"XDG_CONFIG_HOME", home + "/config"},
                   {"XDG_DATA_HOME", home + "/data"},
                   {"XDG_CACHE_HOME", home + "/cache"},
                   {"XDG_STATE_HOME", home + "/state"},
                   {ORIGIN_VARIABLE, demo.prod()},
                   {CERT_VARIABLE, demo.cert_pem},
                   {PRINTER_VARIABLE, printer},
                   {REPORT_VARIABLE, report().string()}};
    options.pipe_stdout = true;  // gtest's chatter
    std::error_code ec;
    fs::remove(report(), ec);
    return ChildProcess({"/proc/self/exe", "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + CHILD_TEST},
                        options);
  }
  [[nodiscard]] fs::path folder() const { return home_.path() / "state" / std::string(manifest::IDENTIFIER) / "journal"; }
  [[nodiscard]] fs::path report() const { return home_.path() / "journal-view.json"; }
  // The till's journal view line of `id` once its report has one: [id, state, text, marked, button].
  [[nodiscard]] std::optional<Json> shown(const std::string& id, std::chrono::milliseconds limit) const {
    std::optional<Json> line;
    (void)platform::iterate_until(
        [&] {
          std::ifstream in(report());
          const auto lines = parse_json(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
          if (!lines || !lines->is_array()) return false;
          for (const auto& l : *lines)
            if (l.is_array() && l.size() == 5 && l[0] == id) line = l;
          return line.has_value();
        },
        limit);
    return line;
  }

  TempDir home_;
};

TEST_P(JournalKillProgram, TheNextStartTellsWhatHappenedToTheReceipt) {
  KELVARA_REQUIRE_DISPLAY();
  const ProgramKill& kill_at = GetParam();
  VirtualPrinter printer(kill_at.printer);
  ASSERT_NE(printer.port, 0);
  DemoOrigin demo;
  std::optional<Json> record;
  {
    ChildProcess program = start(demo, printer.config().dump());
    ASSERT_TRUE(program.started());
    record = wait_for_new_record(folder(), {}, kill_at.killed_in, 120s);
    ASSERT_TRUE(record) << "no record " << kill_at.killed_in << ": " << ::testing::PrintToString(ids(folder()));
    const int status = program.stop(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  const std::string id = (*record)["id"].get<std::string>();
  const std::string label = (*record)["label"].get<std::string>();
  EXPECT_THAT(label, ::testing::StartsWith("TRX-"));
  // What the killed program left on disk is what it knew.
  EXPECT_EQ(records(folder())[id]["state"], kill_at.killed_in);

  ChildProcess again = start(demo, "");
  const auto line = shown(id, 60s);
  ASSERT_TRUE(line) << "the till does not show " << id;
  EXPECT_EQ((*line)[1], kill_at.after);
  EXPECT_EQ((*line)[3], kill_at.offered_again);
  EXPECT_EQ((*line)[4], kill_at.offered_again);
  EXPECT_THAT((*line)[2].get<std::string>(),
              ::testing::EndsWith(kill_at.offered_again ? "  Struk " + label + " mungkin belum tercetak"
                                                        : "  " + label + "  dicetak"));
  const auto kept = records(folder());
  ASSERT_TRUE(kept.contains(id));
  EXPECT_EQ(kept.at(id)["state"], kill_at.after);
  EXPECT_EQ(kept.at(id)["message"], kill_at.message);
  EXPECT_EQ(kept.size(), 1u);
  (void)again.stop(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Steps, JournalKillProgram,
                         ::testing::Values(ProgramKill{"WhileSending", SLOW, "sending", "unknown",
                                                       std::string(print::Journal::CUT_OFF_MESSAGE), true},
                                           ProgramKill{"AfterPrinted", {}, "printed", "printed", "", false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kelvara::testing
