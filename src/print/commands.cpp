#include "print/commands.hpp"

#include "print/discovery.hpp"
#include "print/escpos/escpos.hpp"
#include "util/text.hpp"
#include "print/transport.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"
#include "util/log.hpp"

#include <utility>

namespace kelvara::print {

std::expected<PrinterConfig, std::string> resolve_printer_config(const std::optional<PrinterConfig>& given) {
  std::optional<PrinterConfig> config = given ? given : load_printer_config();
  if (!config) return std::unexpected("Printer belum diatur. Buka menu Printer untuk memilih printer.");
  if (auto valid = validate_printer_config(*config); !valid) return std::unexpected(valid.error());
  return std::move(*config);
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

asio::awaitable<std::expected<void, std::string>> send_job(Runtime& runtime, const PrinterConfig& config,
                                                           std::vector<std::uint8_t> bytes, JobKind job,
                                                           Journaling journaling) {
  // The worker owns its copy of the job, so a delivery that has started finishes even when
  // nobody waits for the answer any more.
  auto work = [config, job, bytes = std::move(bytes), journaling = std::move(journaling)] {
    std::optional<std::string> id;
    if (journaling.journal) {
      auto begun = journaling.journal->begin({journaling.label, job, config, journaling.resend_of}, bytes);
      if (begun) id = std::move(*begun);
      else log_line("jurnal cetak: tugas tidak tercatat: " + begun.error());  // the job still goes out
    }
    auto delivered = deliver_checked(config, bytes, job);
    // The outcome for the log: what was printed where, never what the receipt says.
    log_note(std::string("cetak: ") + (job == JobKind::Drawer ? "laci" : "struk") +
             (journaling.label.empty() ? "" : " " + journaling.label) + " ke " + config.target + ": " +
             (delivered ? "berhasil" : "gagal: " + delivered.error()));
    if (id) {
      journaling.journal->finish(*id, delivered ? JournalState::Printed : JournalState::Failed,
                                 delivered ? std::string_view{} : std::string_view(delivered.error()));
    }
    return delivered;
  };
  auto delivered = co_await runtime.run_blocking(std::move(work));
  if (!delivered) co_return std::unexpected(delivered.error());  // the worker did not finish
  co_return *delivered;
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

// The receipt from decoded picture bytes, encoded on this task's thread (CPU work, not blocking
// work) and delivered on a blocking worker.
asio::awaitable<CommandResult> print_receipt(Runtime& runtime, const PrinterConfig& config,
                                             std::vector<std::uint8_t> png, Journaling journaling) {
  auto job = build_receipt_job(config, png);
  if (!job) co_return std::unexpected(job.error());
  std::vector<std::uint8_t>().swap(png);  // the picture is no longer needed while the job is delivered
  co_return null_or_error(co_await send_job(runtime, config, std::move(*job), JobKind::Receipt, std::move(journaling)));
}

// `work` with the till counted busy from its start to its end.
asio::awaitable<CommandResult> while_busy(TillActivity& till, asio::awaitable<CommandResult> work) {
  const TillActivity::Busy busy(till);
  co_return co_await std::move(work);
}

}  // namespace

asio::awaitable<CommandResult> print_raster(Runtime& runtime, std::string png, std::optional<PrinterConfig> given,
                                            Journaling journaling) {
  const auto config = resolve_printer_config(given);
  if (!config) co_return std::unexpected(config.error());
  if (png.size() > MAX_PNG_TEXT_LEN) co_return std::unexpected("Gambar struk terlalu besar");
  // Empty text is valid base64 of nothing (left to the picture decoder to refuse). A picture is no
  // secret: the table-driven decoder is many times faster than the constant-time one.
  auto decoded = base64_decode_strict_vartime(trim_white_space(png));
  if (!decoded) co_return std::unexpected("Gambar struk rusak");
  std::string().swap(png);  // the text is no longer needed
  co_return co_await print_receipt(runtime, *config, std::move(*decoded), std::move(journaling));
}

asio::awaitable<CommandResult> print_png(Runtime& runtime, std::vector<std::uint8_t> png,
                                         std::optional<PrinterConfig> given) {
  const auto config = resolve_printer_config(given);
  if (!config) co_return std::unexpected(config.error());
  if (png.size() > MAX_PNG_BYTES) co_return std::unexpected("Gambar struk terlalu besar");
  Journaling none;  // the command-line tool keeps no journal
  co_return co_await print_receipt(runtime, *config, std::move(png), std::move(none));
}

asio::awaitable<CommandResult> open_drawer(Runtime& runtime, std::optional<PrinterConfig> given,
                                           Journaling journaling) {
  const auto config = resolve_printer_config(given);
  if (!config) co_return std::unexpected(config.error());
  co_return null_or_error(
      co_await send_job(runtime, *config, escpos::drawer_pulse(), JobKind::Drawer, std::move(journaling)));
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

asio::awaitable<CommandResult> printer_status(Runtime& runtime, std::optional<PrinterConfig> given) {
  const auto config = resolve_printer_config(given);
  if (!config) co_return std::unexpected(config.error());
  auto work = [config = *config] { return query_printer_status(config); };
  auto status = co_await runtime.run_blocking(std::move(work));
  if (!status) co_return std::unexpected(status.error());  // the worker did not finish
  co_return printer_status_to_json(*status);
}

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
  return PrintRasterArgs{std::move(*png), std::move(*config), label->value_or(std::string())};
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
    return while_busy(till, print_raster(runtime, std::move(args.png), std::move(args.config), std::move(journaling)));
  });
  dispatcher.register_async<ConfigArgs>("open_drawer", [&runtime, &till, journal](Caller, ConfigArgs args) {
    return while_busy(till, open_drawer(runtime, std::move(args.config), Journaling{journal, {}, {}}));
  });
  dispatcher.register_async<NoArgs>("print_journal", [&runtime, journal](Caller, NoArgs) {
    return print_journal(runtime, journal);
  });
  dispatcher.register_async<JournalIdArgs>("print_journal_resend", [&runtime, &till, journal](Caller, JournalIdArgs args) {
    return while_busy(till, print_journal_resend(runtime, journal, std::move(args.id)));
  });
  // Not till activity: the page asks it while idle, and it must not hold back an update.
  dispatcher.register_async<ConfigArgs>("printer_status", [&runtime](Caller, ConfigArgs args) {
    return printer_status(runtime, std::move(args.config));
  });
}

}  // namespace kelvara::print
