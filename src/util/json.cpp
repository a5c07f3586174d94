#include "util/json.hpp"

#include <set>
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

// SAX handler that records the first member name repeated within one object.
class DuplicateFinder : public nlohmann::json_sax<Json> {
 public:
  explicit DuplicateFinder(bool top_level_only) : top_level_only_(top_level_only) {}
  std::optional<std::string> duplicate;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (top_level_only_ && (keys_.size() > 1 || depth_ > 0)) return true;
    if (!keys_.back().insert(name).second) {
      duplicate = name;
      return false;  // stop: one is enough
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool top_level_only_;
  int depth_ = 0;  // open arrays: an object inside one is not the outermost object
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::optional<std::string> first_duplicate_member(std::string_view text, bool top_level_only) {
  DuplicateFinder finder(top_level_only);
  (void)Json::sax_parse(text, &finder, Json::input_format_t::json, false);
  return finder.duplicate;
}

std::expected<Json, std::string> parse_json(std::string_view text, bool reject_duplicates) {
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (reject_duplicates) {
    if (auto name = first_duplicate_member(text)) return std::unexpected("duplicate field `" + *name + "`");
  }
  return value;
}

}  // namespace kelvara
