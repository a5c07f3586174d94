// Reading speed of parse_json on large objects (run by hand; not a test):
//   json_bench [--benchmark_filter=...]
// The settings files and bridge messages are bounded at about a megabyte; these inputs are that big.

#include "util/json.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr std::size_t kBytes = 1 << 20;

// A 1 MiB object of `members` short distinct names (each value 0), padded with blanks.
std::string wide_object(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i) text += ',';
    text += '"';
    for (std::size_t k = i;; k /= 36) {
      text += "0123456789abcdefghijklmnopqrstuvwxyz"[k % 36];
      if (k < 36) break;
    }
    text += "\":0";
  }
  if (text.size() + 1 < kBytes) text.append(kBytes - text.size() - 1, ' ');
  text += '}';
  return text;
}

// A 1 MiB object of window-like records.
std::string record_object() {
  std::string text = "{";
  for (std::size_t i = 0; text.size() < kBytes - 200; ++i) {
    if (i) text += ',';
    text += "\"w" + std::to_string(i) +
            R"(":{"width":1100,"height":700,"x":40,"y":-20,"maximized":true,"visible":true,"decorations":false,"fullscreen":false})";
  }
  text += '}';
  return text;
}

// The reader alone, building nothing: what parse_json adds on top of it is the cost of the value.
class NullReader : public nlohmann::json_sax<kelvara::Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = kelvara::parse_json(text);
    if (!value) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WideObject(benchmark::State& state) { run(state, wide_object(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_WideObject)->Arg(10000)->Arg(111847)->Unit(benchmark::kMillisecond);

void BM_WideObjectNoRepeatCheck(benchmark::State& state) {
  const auto text = wide_object(111847);
  for (auto _ : state) {
    NullReader reader;
    benchmark::DoNotOptimize(kelvara::Json::sax_parse(text, &reader));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WideObjectNoRepeatCheck)->Unit(benchmark::kMillisecond);

void BM_Records(benchmark::State& state) { run(state, record_object()); }
BENCHMARK(BM_Records)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
