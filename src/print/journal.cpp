/*
 * Keeps a folder-based journal of print jobs in which each entry is a job file of raw bytes plus a
 * JSON record file, both named by an id made of the send time and a counter. begin writes the job
 * and then its record as "sending", and finish rewrites the record with the outcome and then calls
 * prune. prune trims the journal to its entry and job-byte limits and deletes files that no kept
 * record names. read_all rebuilds the entry list from the folder on every call, so the files
 * themselves are the only state. Every public method that touches the folder holds mutex_, and
 * recover runs once from the constructor.
 */
#include "print/journal.hpp"

#include "core/manifest.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <random>
#include <ranges>

namespace kelvara::print {

namespace fs = std::filesystem;

namespace {

// An id is 13 time digits, a '-' and 8 hex digits, 22 characters in all, and valid_journal_id
// checks exactly this layout.
constexpr std::size_t ID_TIME_DIGITS = 13;
constexpr std::size_t ID_RANDOM_DIGITS = 8;
// A record is a few hundred bytes; anything larger is not ours.
constexpr std::size_t MAX_RECORD_BYTES = 16 << 10;

constexpr std::string_view RECORD_SUFFIX = ".json";
constexpr std::string_view JOB_SUFFIX = ".job";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Pads the time to 13 digits with leading zeros, so a time of 1234 ms with a counter value of 0x2a
// gives "0000000001234-0000002a". Because of the padding, string order matches time order.
std::string make_id(std::int64_t time_ms) {
  // Starts from a random value and then steps by a fixed amount on each call, so ids made within
  // the same millisecond still get different suffixes.
  static std::atomic<std::uint32_t> counter{std::random_device{}()};
  std::string digits = std::to_string(std::max<std::int64_t>(time_ms, 0));
  if (digits.size() < ID_TIME_DIGITS) digits.insert(0, ID_TIME_DIGITS - digits.size(), '0');
  char hex[ID_RANDOM_DIGITS + 1];
  // "%08x" always gives eight lowercase hex digits, which is the form valid_journal_id accepts
  // after the '-'.
  std::snprintf(hex, sizeof hex, "%08x", counter.fetch_add(0x9E3779B9u));
  return digits + "-" + hex;
}

// Reverses journal_state_name by trying each of the four states in turn; any other text gives
// none, and from_record then treats the record as damaged.
std::optional<JournalState> state_from_name(std::string_view name) {
  for (const auto state : {JournalState::Sending, JournalState::Printed, JournalState::Failed, JournalState::Unknown})
    if (journal_state_name(state) == name) return state;
  return std::nullopt;
}

// A missing member or one that is not a string reads as an empty string.
std::string string_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A record as written by to_record, or none when it is damaged.
std::optional<JournalEntry> from_record(const Json& record) {
  // The id, a known state, an integer time, an unsigned byte count and a readable printer are all
  // required. The label, kind, message and resendOf are optional: a kind other than "drawer" reads
  // as a receipt, and a malformed resendOf is dropped rather than rejecting the whole record.
  if (!record.is_object()) return std::nullopt;
  JournalEntry entry;
  entry.id = string_member(record, "id");
  const auto state = state_from_name(string_member(record, "state"));
  const auto time = record.find("time");
  const auto bytes = record.find("bytes");
  const auto printer = record.find("printer");
  if (!valid_journal_id(entry.id) || !state || time == record.end() || !time->is_number_integer() ||
      bytes == record.end() || !bytes->is_number_unsigned() || printer == record.end())
    return std::nullopt;
  auto config = printer_config_from_json(*printer);
  if (!config) return std::nullopt;
  entry.time_ms = time->get<std::int64_t>();
  entry.label = string_member(record, "label");
  entry.kind = string_member(record, "kind") == "drawer" ? JobKind::Drawer : JobKind::Receipt;
  entry.printer = std::move(*config);
  entry.state = *state;
  entry.message = string_member(record, "message");
  entry.job_bytes = bytes->get<std::size_t>();
  entry.resend_of = string_member(record, "resendOf");
  if (!entry.resend_of.empty() && !valid_journal_id(entry.resend_of)) entry.resend_of.clear();
  return entry;
}

// The members a record file and the page's list share.
Json common_members(const JournalEntry& entry) {
  Json out = Json::object();
  out["id"] = entry.id;
  out["time"] = entry.time_ms;
  out["label"] = entry.label;
  out["kind"] = entry.kind == JobKind::Drawer ? "drawer" : "receipt";
  out["state"] = journal_state_name(entry.state);
  out["message"] = entry.message;
  out["printer"] = printer_config_to_json(entry.printer);
  out["bytes"] = entry.job_bytes;
  return out;
}

Json to_record(const JournalEntry& entry) {
  Json record = common_members(entry);
  if (!entry.resend_of.empty()) record["resendOf"] = entry.resend_of;
  return record;
}

// symlink_status does not follow links, so a symbolic link counts as not regular even when it
// points at a file. A status error also gives false.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

}  // namespace

bool valid_journal_id(std::string_view id) {
  if (id.size() != ID_TIME_DIGITS + 1 + ID_RANDOM_DIGITS || id[ID_TIME_DIGITS] != '-') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == ID_TIME_DIGITS) continue;
    const bool ok = i < ID_TIME_DIGITS ? (c >= '0' && c <= '9') : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

// Checks run in this order: length, then UTF-8, then control bytes. Bytes of 0x80 and above pass
// the last check because they belong to multi-byte UTF-8 sequences.
std::expected<std::string, std::string> check_journal_label(std::string_view label) {
  if (label.size() > MAX_LABEL_BYTES) return std::unexpected("label longer than " + std::to_string(MAX_LABEL_BYTES) + " bytes");
  if (!valid_utf8(label)) return std::unexpected("label is not valid UTF-8");
  for (const unsigned char c : label)
    if (c < 0x20 || c == 0x7F) return std::unexpected("label holds a control character");
  return std::string(label);
}

std::string_view journal_state_name(JournalState state) {
  switch (state) {
    case JournalState::Sending: return "sending";
    case JournalState::Printed: return "printed";
    case JournalState::Failed: return "failed";
    case JournalState::Unknown: return "unknown";
  }
  // Reached only for a value outside the four enumerators.
  return "unknown";
}

Json journal_entry_to_json(const JournalEntry& entry) {
  Json out = common_members(entry);
  // The page can offer a resend only while the job bytes are still in the folder and match the
  // size the record gives.
  out["resendable"] = entry.job_kept;
  out["resendOf"] = entry.resend_of.empty() ? Json(nullptr) : Json(entry.resend_of);
  return out;
}

// A failure to create the folder is ignored here; begin tries again before each write.
Journal::Journal(fs::path folder, JournalLimits limits) : folder_(std::move(folder)), limits_(limits) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  const std::lock_guard lock(mutex_);
  recover();
}

std::optional<JournalEntry> Journal::read_entry(std::string_view id) const {
  // Only a well-formed id is joined to the folder path, so no other name can reach a file.
  if (!valid_journal_id(id)) return std::nullopt;
  const std::string name(id);
  const auto text = read_settings_file(folder_ / (name + std::string(RECORD_SUFFIX)), MAX_RECORD_BYTES);
  // The outer optional is a read failure and the inner one a missing file; both count as no entry.
  if (!text || !*text) return std::nullopt;
  const auto record = parse_json(**text);
  auto entry = record ? from_record(*record) : std::nullopt;
  // A record whose own id differs from its file name is ignored, so a copied or renamed record
  // never stands for another entry.
  if (!entry || entry->id != id) return std::nullopt;
  const fs::path job = folder_ / (name + std::string(JOB_SUFFIX));
  std::error_code ec;
  // A job file of the wrong size, a link, or a missing job file all leave job_kept false, while
  // the record itself is still listed.
  entry->job_kept = is_regular(job) && fs::file_size(job, ec) == entry->job_bytes && !ec;
  return entry;
}

std::vector<JournalEntry> Journal::read_all() const {
  std::vector<JournalEntry> entries;
  std::error_code ec;
  // A directory error ends the scan quietly and returns whatever was read before it.
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(RECORD_SUFFIX)) continue;
    if (auto entry = read_entry(std::string_view(name).substr(0, name.size() - RECORD_SUFFIX.size())))
      entries.push_back(std::move(*entry));
  }
  // Descending id order puts the newest entry first, thanks to the zero-padded time prefix;
  // entries sent in the same millisecond are ordered by their hex suffix.
  std::ranges::sort(entries, [](const JournalEntry& a, const JournalEntry& b) { return a.id > b.id; });
  return entries;
}

void Journal::write_entry(const JournalEntry& entry) const {
  // A failed write is only logged, so the file on disk keeps its earlier state.
  if (auto written = write_file_atomic(folder_ / (entry.id + std::string(RECORD_SUFFIX)), to_compact(to_record(entry)));
      !written)
    log_line("jurnal cetak: " + entry.id + " tidak tersimpan: " + written.error());
}

// Runs only from the constructor, under the lock. Any record still marked "sending" belonged to an
// earlier run that stopped mid-job.
void Journal::recover() const {
  for (auto& entry : read_all()) {
    if (entry.state != JournalState::Sending) continue;
    entry.state = JournalState::Unknown;
    entry.message = std::string(CUT_OFF_MESSAGE);
    write_entry(entry);
  }
  prune();
}

void Journal::prune() const {
  // Entries come newest first, so the index is the entry's age rank.
  const auto entries = read_all();
  std::size_t kept_bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const fs::path record = folder_ / (entry.id + std::string(RECORD_SUFFIX));
    const fs::path job = folder_ / (entry.id + std::string(JOB_SUFFIX));
    // Entries past the entry limit lose both files.
    if (i >= limits_.entries) {
      (void)remove_file(job);
      (void)remove_file(record);
    } else if (entry.job_kept && (kept_bytes += entry.job_bytes) > limits_.job_bytes) {
      (void)remove_file(job);
    }
  }
  // Files without a whole record: a job whose record was never written (a kill between the two),
  // and the temporary files of writes that were cut off.
  std::error_code ec;
  std::vector<fs::path> strays;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The id is the name up to its first '.', so "<id>.job", "<id>.json" and their temporary names
    // all map to the same entry.
    const std::string id = name.substr(0, name.find('.'));
    // Only entries within the entry limit count as known, so any file left over from an entry just
    // dropped is treated as a stray.
    const bool known = std::ranges::any_of(entries | std::views::take(limits_.entries),
                                           [&](const JournalEntry& e) { return e.id == id; });
    const auto temp = name.find(TEMP_FILE_MARK);
    // A stray is any file named like an entry that no kept record names, such as a job without a
    // record, a damaged record, or a temporary file of an unknown id. Files with other names are
    // left alone.
    if (!known && valid_journal_id(id)) strays.push_back(it->path());
    else if (known && temp != std::string::npos) remove_stale_temp_files(folder_ / name.substr(0, temp));
  }
  // Deleted only after the scan, so the directory is not changed while it is being iterated.
  for (const auto& path : strays) (void)remove_file(path);
}

std::expected<std::string, std::string> Journal::begin(const Start& start, std::span<const std::uint8_t> job) {
  // Holding the lock across both writes means prune never sees a job whose record has not yet been
  // written.
  const std::lock_guard lock(mutex_);
  JournalEntry entry;
  entry.time_ms = now_ms();
  entry.id = make_id(entry.time_ms);
  entry.label = start.label;
  entry.kind = start.kind;
  entry.printer = start.printer;
  entry.state = JournalState::Sending;
  entry.job_bytes = job.size();
  entry.resend_of = start.resend_of;
  const std::string_view bytes(reinterpret_cast<const char*>(job.data()), job.size());
  std::error_code ec;
  fs::create_directories(folder_, ec);  // removed while the program ran: begun again
  // The job is written before the record, so a record on disk always has its bytes written first.
  if (auto written = write_file_atomic(folder_ / (entry.id + std::string(JOB_SUFFIX)), bytes); !written)
    return std::unexpected(written.error());
  const fs::path record = folder_ / (entry.id + std::string(RECORD_SUFFIX));
  // If the record cannot be written, the job file is removed too, so no job is left behind without
  // a record.
  if (auto written = write_file_atomic(record, to_compact(to_record(entry))); !written) {
    (void)remove_file(folder_ / (entry.id + std::string(JOB_SUFFIX)));
    return std::unexpected(written.error());
  }
  return entry.id;  // the bounds are kept once the job is out (finish), not before it goes
}

void Journal::finish(const std::string& id, JournalState state, std::string_view message) {
  const std::lock_guard lock(mutex_);
  if (auto entry = read_entry(id)) {  // none: pruned meanwhile, as fifty newer jobs went out
    entry->state = state;
    entry->message = std::string(message);
    write_entry(*entry);
  }
  // Runs even when the entry is already gone, so the bounds are still kept.
  prune();
}

std::vector<JournalEntry> Journal::list() const {
  const std::lock_guard lock(mutex_);
  return read_all();
}

std::optional<JournalEntry> Journal::find(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  return read_entry(id);
}

std::optional<std::vector<std::uint8_t>> Journal::job(std::string_view id) const {
  // find takes the lock only for the lookup; the file read that follows happens without it.
  const auto entry = find(id);
  if (!entry || !entry->job_kept) return std::nullopt;
  // The read is capped at the total job-byte limit, and the size must match the record, so a file
  // that was truncated or replaced gives none.
  const auto bytes = read_file(folder_ / (entry->id + std::string(JOB_SUFFIX)), limits_.job_bytes);
  if (!bytes || bytes->size() != entry->job_bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

Journal* program_journal() {
  // Initialised once, on the first call. A null result is cached as well, so a missing state
  // folder is not looked for again.
  static Journal* const journal = []() -> Journal* {
    const auto dir = app_state_dir(manifest::IDENTIFIER);
    if (!dir) {
      log_line("jurnal cetak: folder tidak tersedia: " + dir.error());
      return nullptr;
    }
    return new Journal(*dir / "journal");  // lives as long as the program
  }();
  return journal;
}

}  // namespace kelvara::print
