// kelvara-print: the receipt printing of Kelvara POS from a terminal, for people who support shops.
//
//   kelvara-print encode --paper 58|80 [--no-cut] [--copies N] [--drawer] IN.png OUT.bin
//   kelvara-print send [--config printer.json | --printer ROLE] IN.png
//   kelvara-print drawer [--config printer.json | --printer ROLE]
//   kelvara-print status [--config printer.json | --printer ROLE]
//   kelvara-print test [--config printer.json | --printer ROLE] [--role NAME]
//   kelvara-print list
//   kelvara-print printers
//   kelvara-print set ROLE FILE.json | --remove
//
// "send", "drawer", "status", "list", "printers" and "set" run the program's own commands
// (print_raster, open_drawer, printer_status, printer_list, printer_roles, printer_role_set) on
// the same runtime; without --config they use the stored settings of ROLE (the receipt printer
// unless given), and a printer's backup as the till does. "status" prints the printer's answer as
// JSON and exits 0 only when it is ready (or its paper is near its end), 3 otherwise. "test"
// prints the printer test page (ruler and grey scale, headed by NAME, the role by default) through
// the same checked delivery as "send". "set" stores FILE.json (a printer setting, with "backup"
// naming another role if wanted) as ROLE, or removes ROLE.
#include "core/runtime.hpp"
#include "kelvara-print/tool_support.hpp"
#include "print/commands.hpp"
#include "print/printer_config.hpp"
#include "print/test_page.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kelvara::CommandResult;
using kelvara::Json;
using kelvara::Runtime;
using kelvara::print::PrinterConfig;
using kelvara::print_tool::run_command;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view USAGE =
    "pemakaian:\n"
    "  kelvara-print encode --paper 58|80 [--no-cut] [--copies N] [--drawer] IN.png OUT.bin\n"
    "  kelvara-print send [--config printer.json | --printer ROLE] IN.png\n"
    "  kelvara-print drawer [--config printer.json | --printer ROLE]\n"
    "  kelvara-print status [--config printer.json | --printer ROLE]\n"
    "  kelvara-print test [--config printer.json | --printer ROLE] [--role NAME]\n"
    "  kelvara-print list\n"
    "  kelvara-print printers\n"
    "  kelvara-print set ROLE FILE.json | --remove\n";

int usage(std::string_view problem = {}) {
  if (!problem.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(problem.size()), problem.data());
  std::fputs(USAGE.data(), stderr);
  return EXIT_USAGE;
}

int fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return EXIT_FAILED;
}

std::optional<std::uint8_t> parse_u8(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// The receipt picture named on the command line, refused before reading when it is too large.
std::expected<std::vector<std::uint8_t>, std::string> read_png(const std::string& path) {
  auto bytes = kelvara::print_tool::read_input(path, kelvara::print::MAX_PNG_BYTES);
  if (!bytes) return std::unexpected("gagal membaca " + path + ": " + bytes.error());
  return bytes;
}

// The settings of --config, read by the same rules as "printer.json" (not yet validated).
std::expected<std::optional<PrinterConfig>, std::string> read_config(const std::optional<std::string>& path) {
  if (!path) return std::optional<PrinterConfig>();
  auto text = kelvara::read_settings_file(*path);
  if (!text) return std::unexpected("gagal membaca " + *path + ": " + text.error());
  if (!*text) return std::unexpected("gagal membaca " + *path + ": " + std::strerror(ENOENT));
  auto config = kelvara::print::parse_printer_config(**text);
  if (!config) return std::unexpected("setelan printer " + *path + " tidak terbaca: " + config.error());
  return std::optional<PrinterConfig>(std::move(*config));
}

int report(const CommandResult& result) {
  if (!result) return fail(result.error());
  return 0;
}

int encode(const std::vector<std::string>& args) {
  std::optional<std::uint8_t> paper;
  std::uint8_t copies = 1;
  bool cut = true, drawer = false;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--paper" || a == "--copies") {
      if (i + 1 == args.size()) return usage(a + " perlu nilai");
      const auto n = parse_u8(args[++i]);
      if (!n) return usage(a + " harus bilangan 0 sampai 255");
      if (a == "--paper") paper = *n;
      else copies = *n;
    } else if (a == "--no-cut") {
      cut = false;
    } else if (a == "--drawer") {
      drawer = true;
    } else if (a.starts_with("--")) {
      return usage("opsi tidak dikenal: " + a);
    } else {
      files.push_back(a);
    }
  }
  if (!paper) return usage("--paper wajib diisi");
  if (files.size() != 2) return usage("perlu IN.png dan OUT.bin");
  // The target is not used here; a placeholder lets the paper and copies checks run as usual.
  const PrinterConfig config{kelvara::print::PrinterKind::System, "-", *paper, copies, cut, drawer, false, std::nullopt};
  if (auto valid = kelvara::print::validate_printer_config(config); !valid) return fail(valid.error());
  const auto png = read_png(files[0]);
  if (!png) return fail(png.error());
  const auto job = kelvara::print::build_receipt_job(config, *png);
  if (!job) return fail(job.error());
  if (auto written = kelvara::print_tool::write_output(files[1], *job); !written)
    return fail("gagal menulis " + files[1] + ": " + written.error());
  return 0;
}

// The printer a command is for ("--config FILE" or "--printer ROLE"), a test page's "--role NAME"
// when `label` is given, and the other arguments.
struct PrinterOptions {
  kelvara::print::PrinterChoice choice;
  std::vector<std::string> rest;
};

// On failure the exit status, the problem said: a wrong command line as usage, a settings file
// that cannot be read as the tool's failure.
std::expected<PrinterOptions, int> printer_options(const std::vector<std::string>& args, std::string* label = nullptr) {
  std::optional<std::string> config_path;
  PrinterOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool takes_value = a == "--config" || a == "--printer" || (label && a == "--role");
    if (takes_value && i + 1 == args.size()) return std::unexpected(usage(a + " perlu nilai"));
    if (a == "--config") {
      config_path = args[++i];
    } else if (a == "--printer") {
      options.choice.role = args[++i];
      if (auto valid = kelvara::print::check_role_name(options.choice.role); !valid)
        return std::unexpected(usage("--printer: " + valid.error()));
    } else if (label && a == "--role") {
      *label = args[++i];
    } else if (a.starts_with("--")) {
      return std::unexpected(usage("opsi tidak dikenal: " + a));
    } else {
      options.rest.push_back(a);
    }
  }
  if (config_path && !options.choice.role.empty())
    return std::unexpected(usage("--config dan --printer tidak bisa dipakai bersama"));
  auto config = read_config(config_path);
  if (!config) return std::unexpected(fail(config.error()));
  options.choice.config = std::move(*config);
  return options;
}

// Success, with the line to print when there is one (a receipt its printer's backup printed).
int report_printed(const CommandResult& result) {
  if (!result) return fail(result.error());
  if (result->is_string()) std::printf("%s\n", result->get_ref<const std::string&>().c_str());
  return 0;
}

int send(const std::vector<std::string>& args) {
  auto options = printer_options(args);
  if (!options) return options.error();
  if (options->rest.size() != 1) return usage("perlu satu IN.png");
  auto png = read_png(options->rest[0]);
  if (!png) return fail(png.error());
  Runtime runtime(1, 1);
  return report_printed(run_command(runtime, [&] {
    return kelvara::print::print_png(runtime, std::move(*png), std::move(options->choice));
  }));
}

int drawer(const std::vector<std::string>& args) {
  auto options = printer_options(args);
  if (!options) return options.error();
  if (!options->rest.empty()) return usage("drawer tidak memakai berkas");
  Runtime runtime(1, 1);
  return report(run_command(runtime, [&] { return kelvara::print::open_drawer(runtime, std::move(options->choice)); }));
}

constexpr int EXIT_NOT_READY = 3;

int status(const std::vector<std::string>& args) {
  auto options = printer_options(args);
  if (!options) return options.error();
  if (!options->rest.empty()) return usage("status tidak memakai berkas");
  Runtime runtime(1, 1);
  const auto result =
      run_command(runtime, [&] { return kelvara::print::printer_status(runtime, std::move(options->choice)); });
  if (!result) return fail(result.error());
  std::printf("%s\n", kelvara::to_pretty(*result).c_str());
  const auto state = (*result)["state"].get<std::string>();
  return state == "ready" || state == "paper_near_end" ? 0 : EXIT_NOT_READY;
}

asio::awaitable<CommandResult> send_test_page(Runtime& runtime, PrinterConfig config, std::vector<std::uint8_t> page) {
  // Given by name, not by its default: in a call awaited inside a coroutine, g++ 12 mishandles a
  // defaulted class argument and frees memory it never allocated.
  kelvara::print::Journaling none;  // this tool keeps no journal
  auto sent = co_await kelvara::print::send_job(runtime, config, std::move(page), kelvara::print::JobKind::Receipt,
                                                std::move(none));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return Json(nullptr);
}

int test_page(const std::vector<std::string>& args) {
  std::string label;
  const auto options = printer_options(args, &label);
  if (!options) return options.error();
  if (!options->rest.empty()) return usage("test tidak memakai berkas");
  // Settings checked as for a receipt: the page is drawn for their paper width. The page is about
  // this printer, so a backup never prints it.
  const auto printer = kelvara::print::resolve_printer(options->choice);
  if (!printer) return fail(printer.error());
  if (label.empty()) label = printer->role.empty() ? std::string(kelvara::print::RECEIPT_ROLE) : printer->role;
  auto page = kelvara::print::test_page_bytes(printer->config, label, kelvara::print::local_now());
  if (!page) return fail(page.error());
  Runtime runtime(1, 1);
  const auto result = run_command(runtime, [&] { return send_test_page(runtime, printer->config, std::move(*page)); });
  if (!result) return fail(result.error());
  std::printf("Halaman tes terkirim ke %s.\n", printer->config.target.c_str());
  return 0;
}

int printers(const std::vector<std::string>& args) {
  if (!args.empty()) return usage("printers tidak memakai argumen");
  std::printf("%s\n", kelvara::to_pretty(*kelvara::print::printer_roles()).c_str());
  return 0;
}

// "set ROLE FILE.json" or "set ROLE --remove": the same checks as the page's printer_role_set.
int set_role(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage("perlu ROLE dan FILE.json (atau --remove)");
  kelvara::print::RoleSetArgs role;
  role.printer = args[0];
  if (auto valid = kelvara::print::check_role_name(role.printer); !valid) return usage("ROLE: " + valid.error());
  if (args[1] != "--remove") {
    auto text = kelvara::read_settings_file(args[1]);
    if (!text) return fail("gagal membaca " + args[1] + ": " + text.error());
    if (!*text) return fail("gagal membaca " + args[1] + ": " + std::strerror(ENOENT));
    auto config = kelvara::print::parse_printer_config(**text);
    if (!config) return fail("setelan printer " + args[1] + " tidak terbaca: " + config.error());
    role.config = std::move(*config);
    // The backup, beside the setting's own members.
    const auto value = kelvara::parse_json(**text);
    if (const auto backup = value->find("backup"); value->is_object() && backup != value->end() && !backup->is_null()) {
      if (!backup->is_string()) return fail("setelan printer " + args[1] + " tidak terbaca: \"backup\" harus teks");
      role.backup = backup->get<std::string>();
    }
  }
  return report(kelvara::print::printer_role_set(role));
}

int list(const std::vector<std::string>& args) {
  if (!args.empty()) return usage("list tidak memakai argumen");
  Runtime runtime(1, 1);
  const auto result = run_command(runtime, [&] { return kelvara::print::printer_list(runtime); });
  if (!result) return fail(result.error());
  std::printf("%s\n", kelvara::to_pretty(*result).c_str());
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "encode") return encode(args);
  if (command == "send") return send(args);
  if (command == "drawer") return drawer(args);
  if (command == "status") return status(args);
  if (command == "test") return test_page(args);
  if (command == "list") return list(args);
  if (command == "printers") return printers(args);
  if (command == "set") return set_role(args);
  if (command == "--help" || command == "-h") {
    std::fputs(USAGE.data(), stdout);
    return 0;
  }
  return usage("perintah tidak dikenal: " + std::string(command));
}

int main(int argc, char** argv) {
  // A FIFO or printer that goes away while the job is written is a write error to report, not
  // a reason to die silently. Programs started from here get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  // What went wrong is this tool's answer on standard error, once, in the cashier's words.
  kelvara::set_log_sink(nullptr);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("kesalahan tak terduga");
  }
}
