/*
 * Asks the print server about one queue by running `lpoptions -p` and turns its output into a
 * QueueState. split_options breaks the text into a name-to-value map, parse_queue_options reads
 * printer-state, printer-is-accepting-jobs and printer-state-reasons from it, and split_reasons
 * turns the reasons list into lower-case keywords.
 */
#include "platform/cups_queue.hpp"

#include "platform/process.hpp"

#include <cctype>
#include <map>

namespace kelvara::platform {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits lpoptions' `name=value name='a value' name` into names and values. Quotes (' or ") and
// backslashes escape as lpoptions writes them; an unclosed quote runs to the end.
std::map<std::string, std::string, std::less<>> split_options(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i == text.size()) break;
    std::string word;
    char quote = 0;
    // An open quote lets blanks into the word: `a='x y' b` yields the words "a=x y" and "b".
    for (; i < text.size() && (quote || !blank(text[i])); ++i) {
      const char c = text[i];
      // A backslash as the very last character has nothing to escape and is kept as itself.
      if (c == '\\' && i + 1 < text.size()) {
        word += text[++i];
      } else if (quote && c == quote) {
        quote = 0;
      } else if (!quote && (c == '\'' || c == '"')) {
        quote = c;
      } else {
        word += c;
      }
    }
    const auto eq = word.find('=');
    // A word such as "=x" has no name and is dropped.
    if (eq == 0) continue;
    if (eq == std::string::npos) {
      // A later word with the same name replaces the earlier value.
      out.insert_or_assign(word, std::string());
    } else {
      out.insert_or_assign(word.substr(0, eq), word.substr(eq + 1));
    }
  }
  return out;
}

std::vector<std::string> split_reasons(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view one = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    std::string keyword;
    for (const char c : one)
      if (!blank(c)) keyword += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Past 64 keywords the rest of the list is still read but not kept.
    if (!keyword.empty() && keyword != "none" && out.size() < 64) out.push_back(std::move(keyword));
  }
  return out;
}

}  // namespace

std::optional<QueueState> parse_queue_options(std::string_view text) {
  const auto options = split_options(text);
  const auto state = options.find("printer-state");
  if (state == options.end()) return std::nullopt;
  QueueState out;
  // Any other value, or an empty one, leaves run as Unknown.
  if (state->second == "3") out.run = QueueState::Run::Idle;
  else if (state->second == "4") out.run = QueueState::Run::Processing;
  else if (state->second == "5") out.run = QueueState::Run::Stopped;
  if (const auto it = options.find("printer-is-accepting-jobs"); it != options.end()) {
    // Values other than "true" and "false" leave accepting unset.
    if (it->second == "true") out.accepting = true;
    else if (it->second == "false") out.accepting = false;
  }
  if (const auto it = options.find("printer-state-reasons"); it != options.end())
    out.reasons = split_reasons(it->second);
  return out;
}

std::optional<QueueState> query_queue_state(const std::string& queue, std::chrono::milliseconds timeout) {
  const auto run = run_process("lpoptions", {"-p", queue},
                               {.feed_stdin = false, .input = {}, .capture_stdout = true, .timeout = timeout});
  // A missing program, a timeout or a non-zero exit all give none.
  if (!run || !run->success) return std::nullopt;
  return parse_queue_options(run->out);
}

}  // namespace kelvara::platform
