// The command line of `wctp`: whole numbers as options and settings take them, against a plain
// model; the plain reading of send against the full parser, which must read the same line the
// same way; and the parser on any words.
//
// Input: words separated by NUL bytes. One word alone is also read as the value of each setting
// and given as --timeout=WORD (a parse costs a millisecond: one input, one parse).
#include <CLI/CLI.hpp>
#include <limits>
#include <vector>

#include "CommandLine.h"
#include "Harness.h"
#include "Settings.h"
#include "modWCTP/TextSearch.h"

namespace wctp::fuzz {
namespace {

using namespace wctp::cli;

constexpr std::size_t WordsLooked = 8;

/// The ranges the options take.
constexpr std::pair<std::int64_t, std::int64_t> OptionRanges[] = {
    {0, 32767}, {1, 86400}, {0, INT32_MAX}, {0, 65535}, {0, 1000000}, {0, FlagOptions::LargestRaw}};

/// A whole number written in decimal, with a minus sign or none: its value, when it fits 64 bits.
struct Decimal {
  bool isNumber = false;
  bool fits = false;
  std::int64_t value = 0;
};

Decimal decimal(std::string_view text) {
  Decimal result;
  const bool negative = text.starts_with('-');
  const auto digits = text.substr(negative);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return result;
  result.isNumber = true;
  // Accumulated as a negative number, which reaches the lowest value too.
  std::int64_t value = 0;
  for (const char c : digits) {
    const int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return result;
    value = value * 10 - digit;
  }
  if (!negative && value == std::numeric_limits<std::int64_t>::min()) return result;
  result.fits = true;
  result.value = negative ? value : -value;
  return result;
}

// A number is taken exactly when the model reads it in range, as the model's value.
void checkNumber(const std::string& word, std::int64_t low, std::int64_t high) {
  const auto model = decimal(word);
  const bool taken = model.fits && model.value >= low && model.value <= high;
  check(numberProblem(word, low, high).empty() == taken, "a number judged against the model");
  try {
    const auto value = parseNumber("it", word, low, high);
    check(taken && value == model.value, "a number read otherwise than the model reads it");
  } catch (const UsageError&) {
    check(!taken, "a number the model takes was refused");
  }
}

// A switch takes true, yes, 1, -1, false, no and 0 in any case; a number setting its range; the
// protocol version one it names or auto; another text anything.
void checkSetting(const Setting& key, const std::string& word) {
  const auto lower = lowerCase(word);
  std::optional<PropertyValue> expected;
  if (std::string_view(key.name) == settings::WctpVersion.name) {
    for (const char* version : {"1.0", "1.1", "1.2", "1.3", "auto"})
      if (word == version) expected = Text(word);
  } else if (key.kind == Setting::Kind::Text) {
    expected = Text(word);
  } else if (key.kind == Setting::Kind::Bool) {
    if (lower == "true" || lower == "yes" || lower == "1" || lower == "-1") expected = true;
    if (lower == "false" || lower == "no" || lower == "0") expected = false;
  } else {
    const auto [low, high] = numberRange(key);
    const auto model = decimal(word);
    if (model.fits && model.value >= low && model.value <= high)
      expected = static_cast<std::int32_t>(model.value);
  }
  try {
    const auto value = parseSetting(key, word);
    check(expected && value == *expected, "a setting read against the model");
  } catch (const UsageError&) {
    check(!expected, "a setting value the model takes was refused");
  }
}

std::ostream& discarded() {
  static std::ostream nowhere(nullptr);
  return nowhere;
}

// What the plain reading takes, the parser reads the same.
void checkPlainSend(const std::vector<std::string>& words) {
  const auto full = parseCommandLineInFull(words, discarded(), discarded());
  const auto plain = readPlainSend(words);
  if (!plain) return;
  check(std::holds_alternative<Invocation>(full), "the parser refused a line read plainly");
  const auto& parsed = std::get<Invocation>(full);
  check(parsed.global == plain->global, "the global options read otherwise by the parser");
  check(std::holds_alternative<SendOptions>(parsed.command) &&
            std::get<SendOptions>(parsed.command) == std::get<SendOptions>(plain->command),
        "the send read otherwise by the parser");
}

// --timeout=WORD is taken as the model's number from 0 to 32767, in plain decimal.
void checkTimeoutOption(const std::string& word) {
  const auto parsed = parseCommandLineInFull({"--timeout=" + word, "send", "pager", "hi"},
                                             discarded(), discarded());
  const auto model = decimal(word);
  const bool taken = model.fits && model.value >= 0 && model.value <= 32767;
  check(std::holds_alternative<Invocation>(parsed) == taken, "--timeout judged against the model");
  if (taken)
    check(std::get<Invocation>(parsed).global.timeout == model.value,
          "--timeout read otherwise than the model reads it");
}

std::vector<std::string> wordsOf(std::string_view input) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at <= input.size();) {
    const auto end = std::min(input.find('\0', at), input.size());
    words.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp::fuzz;
  const auto words = wordsOf(asView(data, size));
  for (std::size_t i = 0; i < std::min(words.size(), WordsLooked); ++i)
    for (const auto& [low, high] : OptionRanges) checkNumber(words[i], low, high);
  if (words.size() > 1) {
    checkPlainSend(words);
    return 0;
  }
  for (const auto& key : wctp::cli::settingKeys()) checkSetting(key, words[0]);
  checkTimeoutOption(words[0]);
  return 0;
}
