#include "print/commands.hpp"

#include "print/discovery.hpp"
#include "print/escpos/escpos.hpp"
#include "print/test_page.hpp"
#include "print/transport.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <utility>

namespace kelvara::print {

namespace {

constexpr std::string_view RECEIPT_PRINTER_NOT_SET = "Printer belum diatur. Buka menu Printer untuk memilih printer.";

}  // namespace

std::expected<PrinterConfig, std::string> resolve_printer_config(const std::optional<PrinterConfig>& given) {
  std::optional<PrinterConfig> config = given ? given : load_printer_config();
  if (!config) return std::unexpected(std::string(RECEIPT_PRINTER_NOT_SET));
  if (auto valid = validate_printer_config(*config); !valid) return std::unexpected(valid.error());
  return std::move(*config);
}

namespace {

// The role `name` of `roles` as a backup: none when it is not set, or its settings are not valid
// any more (the job then has no backup, as before there was one).
std::optional<Backup> stored_backup(const std::map<std::string, RoleSetting, std::less<>>& roles,
                                    const std::string& name) {
  if (name.empty()) return std::nullopt;
  const auto setting = find_printer_role(roles, name);
  if (!setting || !setting->config || !validate_printer_config(*setting->config)) {
    log_note("printer: backup " + name + " is not set or not valid; jobs go without one");
    return std::nullopt;
  }
  return Backup{name, *setting->config, {}};
}

}  // namespace

std::expected<ResolvedPrinter, std::string> resolve_printer(const PrinterChoice& choice) {
  // The page's own settings mean that one printer, as they always did: no backup.
  if (choice.config) {
    auto config = resolve_printer_config(choice.config);
    if (!config) return std::unexpected(config.error());
    return ResolvedPrinter{std::move(*config), {}, {}};
  }
  const std::string role = choice.role.empty() ? std::string(RECEIPT_ROLE) : choice.role;
  const auto roles = load_printer_roles();  // read once: the role and its backup
  const auto setting = find_printer_role(roles, role);
  if (!setting || !setting->config)
    return std::unexpected(role == RECEIPT_ROLE ? std::string(RECEIPT_PRINTER_NOT_SET) : role_not_set_text(role));
  if (auto valid = validate_printer_config(*setting->config); !valid) return std::unexpected(valid.error());
  return ResolvedPrinter{*setting->config, role, stored_backup(roles, setting->backup)};
}

std::string printed_on_backup_text(std::string_view role) {
  return "Struk dicetak di printer cadangan (" + std::string(role) + ").";
}

std::expected<std::vector<std::uint8_t>, std::string> build_receipt_job(const PrinterConfig& config,
                                                                        std::span<const std::uint8_t> png) {
  escpos::EncodeReport report;
  auto copy = escpos::encode_raster(png, config.paper_mm, config.cut, &report);
  if (!copy) return std::unexpected(copy.error());
  // A printer would have acted on these picture bytes as commands; a speck missing on paper is why.
  if (report.dots_cleared > 0)
    log_note("printer: " + std::to_string(report.dots_cleared) + " dots of the receipt picture left white");
  return escpos::build_print_job(*copy, config.copies, config.open_drawer);
}

asio::awaitable<std::expected<std::string, std::string>> send_job_or_backup(Runtime& runtime, const PrinterConfig& config,
                                                                           std::optional<Backup> backup,
                                                                           std::vector<std::uint8_t> bytes, JobKind job,
                                                                           Journaling journaling) {
  // The worker owns its copy of the job, so a delivery that has started finishes even when
  // nobody waits for the answer any more.
  auto work = [config, backup = std::move(backup), job, bytes = std::move(bytes),
               journaling = std::move(journaling)]() -> std::expected<std::string, std::string> {
    std::optional<std::string> id;
    if (journaling.journal) {
      auto begun = journaling.journal->begin({journaling.label, job, config, journaling.resend_of}, bytes);
      if (begun) id = std::move(*begun);
      else log_line("jurnal cetak: tugas tidak tercatat: " + begun.error());  // the job still goes out
    }
    const auto what = std::string(job == JobKind::Drawer ? "laci" : "struk") +
                      (journaling.label.empty() ? "" : " " + journaling.label);
    auto delivered = deliver_or_refuse(config, bytes, job);
    // The outcome for the log: what was printed where, never what the receipt says.
    log_note("cetak: " + what + " ke " + config.target + ": " +
             (delivered ? "berhasil" : "gagal: " + delivered.error().text));
    std::string printed_on;
    // Only a job that never left may go elsewhere: one that reached the printer may be on paper.
    if (!delivered && delivered.error().nothing_sent && backup) {
      auto second = deliver_or_refuse(backup->config, backup->job.empty() ? bytes : backup->job, job);
      log_note("cetak: " + what + " ke printer cadangan " + backup->role + " (" + backup->config.target + "): " +
               (second ? "berhasil" : "gagal: " + second.error().text));
      if (second) {
        delivered = {};
        printed_on = backup->role;
      } else {
        delivered.error().text += " Printer cadangan (" + backup->role + "): " + second.error().text;
      }
    }
    if (id) {
      const std::string detail = delivered ? (printed_on.empty() ? "" : printed_on_backup_text(printed_on))
                                           : delivered.error().text;
      journaling.journal->finish(*id, delivered ? JournalState::Printed : JournalState::Failed, detail);
    }
    if (!delivered) return std::unexpected(std::move(delivered.error().text));
    return printed_on;
  };
  auto delivered = co_await runtime.run_blocking(std::move(work));
  if (!delivered) co_return std::unexpected(delivered.error());  // the worker did not finish
  co_return std::move(*delivered);
}

asio::awaitable<std::expected<void, std::string>> send_job(Runtime& runtime, const PrinterConfig& config,
                                                           std::vector<std::uint8_t> bytes, JobKind job,
                                                           Journaling journaling) {
  // Named, as every argument of a co_await here: g++ 12 destroys a temporary there twice.
  std::optional<Backup> none;
  auto delivered = co_await send_job_or_backup(runtime, config, std::move(none), std::move(bytes), job,
                                               std::move(journaling));
  if (!delivered) co_return std::unexpected(std::move(delivered.error()));
  co_return std::expected<void, std::string>{};
}

CommandResult printer_config_get() {
  const auto config = load_printer_config();
  if (!config) return Json(nullptr);
  return printer_config_to_json(*config);
}

CommandResult printer_config_set(const std::optional<PrinterConfig>& config) {
  auto stored = store_printer_config(config);
  // A setting saved again is a printer to get to know again (it may have been swapped).
  if (stored) status_memory().forget_all();
  return null_or_error(std::move(stored));
}

asio::awaitable<CommandResult> printer_list(Runtime& runtime) {
  auto list = co_await runtime.run_blocking([] { return list_printers(); });
  co_return printer_list_to_json(list ? *list : PrinterList{});
}

namespace {

// The reply of a job sent to a printer that may have a backup: null, or where it printed instead.
CommandResult printed_reply(std::expected<std::string, std::string> delivered) {
  if (!delivered) return std::unexpected(std::move(delivered.error()));
  if (delivered->empty()) return Json(nullptr);
  return Json(printed_on_backup_text(*delivered));
}

// The receipt from decoded picture bytes, encoded on this task's thread (CPU work, not blocking
// work) and delivered on a blocking worker.
asio::awaitable<CommandResult> print_receipt(Runtime& runtime, ResolvedPrinter printer, std::vector<std::uint8_t> png,
                                             Journaling journaling) {
  auto job = build_receipt_job(printer.config, png);
  if (!job) co_return std::unexpected(job.error());
  if (printer.backup) {
    // The backup prints with its own settings: its paper may be narrower, or its drawer none.
    const PrinterConfig& mine = printer.config;
    const PrinterConfig& its = printer.backup->config;
    if (its.paper_mm != mine.paper_mm || its.cut != mine.cut || its.copies != mine.copies ||
        its.open_drawer != mine.open_drawer) {
      auto own = build_receipt_job(its, png);
      if (own) printer.backup->job = std::move(*own);
      else printer.backup.reset();
    }
  }
  std::vector<std::uint8_t>().swap(png);  // the picture is no longer needed while the job is delivered
  auto delivered = co_await send_job_or_backup(runtime, printer.config, std::move(printer.backup), std::move(*job),
                                               JobKind::Receipt, std::move(journaling));
  co_return printed_reply(std::move(delivered));
}

// `work` with the till counted busy from its start to its end.
asio::awaitable<CommandResult> while_busy(TillActivity& till, asio::awaitable<CommandResult> work) {
  const TillActivity::Busy busy(till);
  co_return co_await std::move(work);
}

}  // namespace

asio::awaitable<CommandResult> print_raster(Runtime& runtime, std::string png, PrinterChoice choice,
                                            Journaling journaling) {
  auto printer = resolve_printer(choice);
  if (!printer) co_return std::unexpected(printer.error());
  if (png.size() > MAX_PNG_TEXT_LEN) co_return std::unexpected("Gambar struk terlalu besar");
  // Empty text is valid base64 of nothing (left to the picture decoder to refuse). A picture is no
  // secret: the table-driven decoder is many times faster than the constant-time one.
  auto decoded = base64_decode_strict_vartime(trim_white_space(png));
  if (!decoded) co_return std::unexpected("Gambar struk rusak");
  std::string().swap(png);  // the text is no longer needed
  co_return co_await print_receipt(runtime, std::move(*printer), std::move(*decoded), std::move(journaling));
}

asio::awaitable<CommandResult> print_png(Runtime& runtime, std::vector<std::uint8_t> png, PrinterChoice choice) {
  auto printer = resolve_printer(choice);
  if (!printer) co_return std::unexpected(printer.error());
  if (png.size() > MAX_PNG_BYTES) co_return std::unexpected("Gambar struk terlalu besar");
  Journaling none;  // the command-line tool keeps no journal
  co_return co_await print_receipt(runtime, std::move(*printer), std::move(png), std::move(none));
}

asio::awaitable<CommandResult> open_drawer(Runtime& runtime, PrinterChoice choice, Journaling journaling) {
  // The drawer hangs on its own printer: a backup printer's pulse would open another drawer, or none.
  const auto printer = resolve_printer(choice);
  if (!printer) co_return std::unexpected(printer.error());
  auto pulse = escpos::drawer_pulse();
  co_return null_or_error(co_await send_job(runtime, printer->config, std::move(pulse), JobKind::Drawer,
                                            std::move(journaling)));
}

asio::awaitable<CommandResult> print_test_page(Runtime& runtime, PrinterChoice choice, Journaling journaling) {
  auto printer = resolve_printer(choice);
  if (!printer) co_return std::unexpected(printer.error());
  // The page is about this printer: a backup printing it would say nothing about it.
  auto page = test_page_bytes(printer->config, printer->role.empty() ? "-" : printer->role, local_now());
  if (!page) co_return std::unexpected(page.error());
  co_return null_or_error(co_await send_job(runtime, printer->config, std::move(*page), JobKind::Receipt,
                                            std::move(journaling)));
}

CommandResult printer_roles() { return printer_roles_list(); }

CommandResult printer_role_set(const RoleSetArgs& args) {
  auto stored = store_printer_role(args.printer, args.config, args.backup);
  // A setting saved again is a printer to get to know again (it may have been swapped).
  if (stored) status_memory().forget_all();
  return null_or_error(std::move(stored));
}

asio::awaitable<CommandResult> print_journal(Runtime& runtime, Journal* journal) {
  if (!journal) co_return Json::array();
  auto list = [journal] { return journal->list(); };
  auto entries = co_await runtime.run_blocking(std::move(list));
  if (!entries) co_return std::unexpected(entries.error());  // the worker did not finish
  Json out = Json::array();
  for (const auto& entry : *entries) out.push_back(journal_entry_to_json(entry));
  co_return out;
}

asio::awaitable<CommandResult> print_journal_resend(Runtime& runtime, Journal* journal, std::string id) {
  if (!journal) co_return std::unexpected(std::string(JOURNAL_UNAVAILABLE));
  struct Found {
    std::optional<JournalEntry> entry;
    std::optional<std::vector<std::uint8_t>> job;
  };
  // Named, as every argument of a co_await here: g++ 12 destroys a temporary there twice.
  auto look_up = [journal, id] { return Found{journal->find(id), journal->job(id)}; };
  auto found = co_await runtime.run_blocking(std::move(look_up));
  if (!found) co_return std::unexpected(found.error());
  if (!found->entry) co_return std::unexpected(std::string(JOURNAL_NO_ENTRY));
  if (!found->job) co_return std::unexpected(std::string(JOURNAL_NO_JOB));
  const JournalEntry& entry = *found->entry;
  if (auto valid = validate_printer_config(entry.printer); !valid) co_return std::unexpected(valid.error());
  Journaling journaling{journal, entry.label, entry.id};
  co_return null_or_error(
      co_await send_job(runtime, entry.printer, std::move(*found->job), entry.kind, std::move(journaling)));
}

asio::awaitable<CommandResult> printer_status(Runtime& runtime, PrinterChoice choice) {
  const auto printer = resolve_printer(choice);
  if (!printer) co_return std::unexpected(printer.error());
  auto work = [config = printer->config] { return query_printer_status(config); };
  auto status = co_await runtime.run_blocking(std::move(work));
  if (!status) co_return std::unexpected(status.error());  // the worker did not finish
  co_return printer_status_to_json(*status);
}

namespace {

// A role named in `key`, checked as a name; empty when an optional one is not given.
std::expected<std::string, std::string> read_role(ArgReader& reader, std::string_view key, bool required) {
  std::optional<std::string> role;
  if (required) {
    auto given = reader.string(key);
    if (!given) return std::unexpected(std::move(given.error()));
    role = std::move(*given);
  } else {
    auto given = reader.optional_string(key);
    if (!given) return std::unexpected(std::move(given.error()));
    role = std::move(*given);
  }
  if (!role) return std::string();
  if (auto checked = check_role_name(*role); !checked)
    return std::unexpected(invalid_args_message(key, reader.command(), checked.error()));
  return std::move(*role);
}

}  // namespace

std::expected<ConfigArgs, std::string> ConfigArgs::decode(ArgReader& reader) {
  auto config = reader.optional_object<PrinterConfig>("config", printer_config_from_json);
  if (!config) return std::unexpected(std::move(config.error()));
  return ConfigArgs{std::move(*config)};
}

std::expected<PrintRasterArgs, std::string> PrintRasterArgs::decode(ArgReader& reader) {
  auto png = reader.string("png");
  if (!png) return std::unexpected(std::move(png.error()));
  auto config = reader.optional_object<PrinterConfig>("config", printer_config_from_json);
  if (!config) return std::unexpected(std::move(config.error()));
  auto label = reader.optional_string("label");
  if (!label) return std::unexpected(std::move(label.error()));
  if (*label) {
    if (auto checked = check_journal_label(**label); !checked)
      return std::unexpected(invalid_args_message("label", "print_raster", checked.error()));
  }
  auto printer = read_role(reader, "printer", false);
  if (!printer) return std::unexpected(std::move(printer.error()));
  return PrintRasterArgs{std::move(*png), std::move(*config), label->value_or(std::string()), std::move(*printer)};
}

std::expected<PrinterArgs, std::string> PrinterArgs::decode(ArgReader& reader) {
  auto config = reader.optional_object<PrinterConfig>("config", printer_config_from_json);
  if (!config) return std::unexpected(std::move(config.error()));
  auto role = read_role(reader, "printer", false);
  if (!role) return std::unexpected(std::move(role.error()));
  return PrinterArgs{std::move(*config), std::move(*role)};
}

std::expected<RoleSetArgs, std::string> RoleSetArgs::decode(ArgReader& reader) {
  auto role = read_role(reader, "printer", true);
  if (!role) return std::unexpected(std::move(role.error()));
  auto config = reader.optional_object<PrinterConfig>("config", printer_config_from_json);
  if (!config) return std::unexpected(std::move(config.error()));
  auto backup = read_role(reader, "backup", false);
  if (!backup) return std::unexpected(std::move(backup.error()));
  return RoleSetArgs{std::move(*role), std::move(*config), std::move(*backup)};
}

std::expected<JournalIdArgs, std::string> JournalIdArgs::decode(ArgReader& reader) {
  auto id = reader.string("id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (!valid_journal_id(*id)) return std::unexpected(invalid_args_message("id", "print_journal_resend", "not a journal id"));
  return JournalIdArgs{std::move(*id)};
}

void register_print_commands(Dispatcher& dispatcher, Runtime& runtime, TillActivity& till, Journal* journal) {
  dispatcher.register_main<NoArgs>("printer_config_get", [](const Caller&, NoArgs) { return printer_config_get(); });
  dispatcher.register_main<ConfigArgs>("printer_config_set",
                                       [](const Caller&, ConfigArgs args) { return printer_config_set(args.config); });
  dispatcher.register_async<NoArgs>("printer_list", [&runtime](Caller, NoArgs) { return printer_list(runtime); });
  dispatcher.register_async<PrintRasterArgs>("print_raster", [&runtime, &till, journal](Caller, PrintRasterArgs args) {
    Journaling journaling{journal, std::move(args.label), {}};
    PrinterChoice choice(std::move(args.config), std::move(args.printer));
    return while_busy(till, print_raster(runtime, std::move(args.png), std::move(choice), std::move(journaling)));
  });
  dispatcher.register_async<PrinterArgs>("open_drawer", [&runtime, &till, journal](Caller, PrinterArgs args) {
    PrinterChoice choice(std::move(args.config), std::move(args.printer));
    return while_busy(till, open_drawer(runtime, std::move(choice), Journaling{journal, {}, {}}));
  });
  dispatcher.register_async<PrinterArgs>("print_test_page", [&runtime, &till, journal](Caller, PrinterArgs args) {
    PrinterChoice choice(std::move(args.config), std::move(args.printer));
    return while_busy(till, print_test_page(runtime, std::move(choice), Journaling{journal, "tes", {}}));
  });
  dispatcher.register_main<NoArgs>("printer_roles", [](const Caller&, NoArgs) { return printer_roles(); });
  dispatcher.register_main<RoleSetArgs>("printer_role_set",
                                        [](const Caller&, RoleSetArgs args) { return printer_role_set(args); });
  dispatcher.register_async<NoArgs>("print_journal", [&runtime, journal](Caller, NoArgs) {
    return print_journal(runtime, journal);
  });
  dispatcher.register_async<JournalIdArgs>("print_journal_resend", [&runtime, &till, journal](Caller, JournalIdArgs args) {
    return while_busy(till, print_journal_resend(runtime, journal, std::move(args.id)));
  });
  // Not till activity: the page asks it while idle, and it must not hold back an update.
  dispatcher.register_async<PrinterArgs>("printer_status", [&runtime](Caller, PrinterArgs args) {
    PrinterChoice choice(std::move(args.config), std::move(args.printer));
    return printer_status(runtime, std::move(choice));
  });
}

}  // namespace kelvara::print
