#include "util/json.hpp"

#include <sodium.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <vector>

namespace kelvara {

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string type_mismatch(const Json& value, std::string_view expected) {
  return "invalid type: " + json_kind(value) + ", expected " + std::string(expected);
}

namespace {

// SAX handler that records the first member name repeated within one object, among the names
// that count.
class DuplicateFinder : public nlohmann::json_sax<Json> {
 public:
  explicit DuplicateFinder(const DuplicateFilter& counts) : counts_(counts) {}
  std::optional<std::string> duplicate;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& name) override {
    if (!counts_(open_.size(), name)) return true;
    if (!open_.back().insert(name).second) {
      duplicate = name;
      return false;  // stop: one is enough
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open() {
    open_.emplace_back();
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  const DuplicateFilter& counts_;
  std::vector<std::set<std::string>> open_;  // per open container: the names seen (arrays have none)
};

// Room for a piece of outside text inside an error message.
constexpr std::size_t kMaxQuotedBytes = 40;

std::string shorten(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return std::string(text);
  std::size_t end = kMaxQuotedBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // whole UTF-8 sequences
  return std::string(text.substr(0, end)) + "...";
}

// Room for the reader's own error text, which quotes the token it stopped at.
constexpr std::size_t kMaxErrorBytes = 200;

// Member names come from outside: a hash keyed afresh in each process, so that nobody can choose
// names that all land in one slot and make the index quadratic.
std::size_t name_hash(std::string_view name) {
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> bytes{};
    if (sodium_init() >= 0) randombytes_buf(bytes.data(), bytes.size());
    return bytes;
  }();
  std::array<unsigned char, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(name.data()), name.size(), key.data());
  std::uint64_t hash = 0;
  std::memcpy(&hash, out.data(), sizeof hash);
  return static_cast<std::size_t>(hash);
}

// nlohmann's reader takes a string one character at a time, some 10 ns each: the base64 of a
// receipt picture, millions of characters, would cost tens of milliseconds. So before the reader
// runs, each long string of nothing but printable ASCII is lifted out of the text and "" left in
// its place; the Builder puts it back when the reader reports that string. Such a string is valid
// wherever "" is, so the shorter text is well formed exactly when the whole one is, with the same
// values; only its errors would name other places, so a text that fails is read again as it is.

// Shorter strings are left to the reader.
constexpr std::size_t kLiftedStringChars = 1024;

struct LiftedString {
  std::size_t ordinal;    // which string of the text it is, from 0, member names counted
  std::string_view text;  // what it holds, between its quotes
};

struct LiftedText {
  std::string text;  // with each lifted string emptied
  std::vector<LiftedString> strings;
};

// Printable ASCII and no backslash: characters the reader takes as they are (RFC 8259 section 7).
bool plain(std::string_view chars) {
  bool ok = true;
  for (const char c : chars) {
    const auto byte = static_cast<unsigned char>(c);
    ok &= byte >= 0x20 && byte < 0x80 && byte != '\\';
  }
  return ok;
}

// The closing quote of the string whose characters start at `from`, or npos.
std::size_t string_end(std::string_view text, std::size_t from) {
  for (std::size_t at = from; at < text.size(); ++at) {
    if (text[at] == '"') return at;
    if (text[at] == '\\') ++at;  // skips the escaped character, which may be a quote
  }
  return std::string_view::npos;
}

// The text with its long plain strings lifted, or nothing when it has none. Strings are found as
// valid JSON has them: outside a string a quote opens one; inside, a backslash escapes the next
// character and a quote closes it. Malformed text may be paired up otherwise than the reader
// would, but then the shorter text is malformed too.
std::optional<LiftedText> lift_long_strings(std::string_view text) {
  LiftedText lifted;
  std::size_t kept = 0;  // the text before this is in lifted.text
  std::size_t ordinal = 0;
  for (std::size_t open = text.find('"'); open != std::string_view::npos; ++ordinal) {
    const std::size_t from = open + 1;
    std::size_t close = text.find('"', from);
    if (close == std::string_view::npos) break;
    const std::string_view chars = text.substr(from, close - from);
    if (!plain(chars)) {
      close = string_end(text, from);
      if (close == std::string_view::npos) break;
    } else if (chars.size() >= kLiftedStringChars) {
      lifted.text.append(text, kept, from - kept);  // up to and with the opening quote
      lifted.strings.push_back(LiftedString{ordinal, chars});
      kept = close;
    }
    open = text.find('"', close + 1);
  }
  if (lifted.strings.empty()) return std::nullopt;
  lifted.text.append(text, kept);
  return lifted;
}

// Builds the value from the reader's events. Members go straight onto the end of the ordered map's
// vector behind a hash index of their names: the ordered map's own insert compares every name before
// it, which makes a large object quadratic.
class Builder : public nlohmann::json_sax<Json> {
 public:
  // `lifted`: the strings the reader sees emptied, and what they hold.
  explicit Builder(std::span<const LiftedString> lifted = {}) : lifted_(lifted) {}

  Json root;
  std::string error;
  JsonRepeats repeats;

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t& text) override {
    // An integer literal beyond 64 bits arrives as a double, which would quietly change its value.
    if (text.find_first_of(".eE") == string_t::npos) return fail("number out of range: " + shorten(text));
    return add(Json(value));
  }
  bool string(string_t& value) override {
    restore(value);
    return add(Json(std::move(value)));
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }  // not in JSON text
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& name) override {
    restore(name);
    key_ = std::move(name);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& e) override {
    constexpr int kNumberOverflow = 406;  // the reader's id for a number that does not fit a double
    if (e.id == kNumberOverflow) return fail("number out of range: " + shorten(token));
    std::string text = e.what();
    if (text.size() > kMaxErrorBytes) text = shorten(text.substr(0, kMaxErrorBytes - kMaxQuotedBytes));
    return fail(text);
  }

 private:
  using Members = Json::object_t::Container;

  struct Open {
    Json* value;
    std::vector<std::size_t> index;  // 1 + a member's place, or 0 for none (large objects only)
  };

  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  // Puts back what a lifted string holds; the reader reports strings, names included, in the
  // order of the text.
  void restore(string_t& text) {
    if (next_lifted_ < lifted_.size() && lifted_[next_lifted_].ordinal == strings_read_)
      text.assign(lifted_[next_lifted_++].text);
    ++strings_read_;
  }

  bool open(Json&& value) {
    if (open_.size() >= MAX_JSON_DEPTH)
      return fail("nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    open_.push_back(Open{place(std::move(value)), {}});
    return true;
  }

  bool add(Json&& value) {
    place(std::move(value));
    return true;
  }

  // Puts a value where the text has it. The pointer stays valid while the value is open: its parent
  // grows only after it is closed.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      auto& items = parent.value->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    auto& members = static_cast<Members&>(parent.value->get_ref<Json::object_t&>());
    if (open_.size() == 1) top_member_ = key_;
    if (const auto earlier = find(parent, members)) {
      note_repeat();
      Json& slot = members[*earlier].second;
      slot = std::move(value);
      return &slot;
    }
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  void note_repeat() {
    if (!repeats.first) repeats.first = key_;
    // The holder is an object directly inside the top-level object.
    if (!repeats.below_top && open_.size() == 2 && open_[0].value->is_object())
      repeats.below_top.emplace(top_member_, key_);
  }

  // Where the object already has a member named key_; else records that the next member will be
  // that name. Small objects (nearly all) are searched directly; past that the object gets an
  // open-addressing index of member positions, kept at most half full.
  std::optional<std::size_t> find(Open& object, const Members& members) {
    constexpr std::size_t kSearchedDirectly = 16;
    if (members.size() < kSearchedDirectly) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key_) return i;
      }
      return std::nullopt;
    }
    auto& slots = object.index;
    if (slots.size() < 2 * (members.size() + 1)) {
      slots.assign(std::bit_ceil(4 * (members.size() + 1)), 0);
      for (std::size_t i = 0; i < members.size(); ++i) slots[free_slot(slots, members[i].first, members)] = i + 1;
    }
    const std::size_t slot = free_slot(slots, key_, members);
    if (slots[slot] != 0) return slots[slot] - 1;
    slots[slot] = members.size() + 1;
    return std::nullopt;
  }

  // The slot that holds `name`, or the empty slot where it would go.
  static std::size_t free_slot(const std::vector<std::size_t>& slots, std::string_view name, const Members& members) {
    const std::size_t mask = slots.size() - 1;
    std::size_t at = name_hash(name) & mask;
    while (slots[at] != 0 && members[slots[at] - 1].first != name) at = (at + 1) & mask;
    return at;
  }

  std::span<const LiftedString> lifted_;
  std::size_t next_lifted_ = 0;
  std::size_t strings_read_ = 0;
  std::vector<Open> open_;
  std::string key_;
  std::string top_member_;  // the name of the top-level object's member being read
};

}  // namespace

std::optional<std::string> first_duplicate_member_if(std::string_view text, const DuplicateFilter& counts) {
  DuplicateFinder finder(counts);
  (void)Json::sax_parse(text, &finder, Json::input_format_t::json, false);
  return finder.duplicate;
}

std::optional<std::string> first_duplicate_member(std::string_view text, bool top_level_only) {
  return first_duplicate_member_if(text, [top_level_only](std::size_t depth, std::string_view) {
    return !top_level_only || depth == 1;
  });
}

std::expected<Json, std::string> detail::parse_json_char_by_char(std::string_view text, JsonRepeats& repeats) {
  Builder builder;
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, true))
    return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : std::move(builder.error));
  repeats = std::move(builder.repeats);
  return std::move(builder.root);
}

std::expected<Json, std::string> parse_json(std::string_view text, JsonRepeats& repeats) {
  if (const auto lifted = lift_long_strings(text)) {
    Builder builder(lifted->strings);
    if (Json::sax_parse(lifted->text, &builder, Json::input_format_t::json, true)) {
      repeats = std::move(builder.repeats);
      return std::move(builder.root);
    }
  }
  return detail::parse_json_char_by_char(text, repeats);
}

std::expected<Json, std::string> parse_json(std::string_view text, bool reject_duplicates) {
  JsonRepeats repeats;
  auto value = parse_json(text, repeats);
  if (value && reject_duplicates && repeats.first) return std::unexpected("duplicate field `" + *repeats.first + "`");
  return value;
}

}  // namespace kelvara
