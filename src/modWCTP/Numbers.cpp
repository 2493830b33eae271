// Lenient reading of leading numbers, and rounding to 32 bits with halves to even.
#include "modWCTP/Numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "wctp/Types.h"

namespace wctp {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Walks a text character by character, stepping over blanks when asked to.
class NumberScanner {
 public:
  NumberScanner(std::string_view t, bool skipBlanks) : t_(t), skipBlanks_(skipBlanks) { settle(); }

  bool atEnd() const { return at_ >= t_.size(); }
  char peek() const { return atEnd() ? '\0' : t_[at_]; }
  void advance() {
    ++at_;
    settle();
  }
  /// Takes the next character when it is one of set.
  bool take(std::string_view set) {
    if (atEnd() || set.find(t_[at_]) == std::string_view::npos) return false;
    advance();
    return true;
  }

 private:
  void settle() {
    while (skipBlanks_ && !atEnd() && isBlank(t_[at_])) ++at_;
  }

  std::string_view t_;
  bool skipBlanks_;
  std::size_t at_ = 0;
};

// The unsigned number at the scanner, as from_chars reads it, and where its digits place the
// decimal point (for telling an overflow from an underflow).
struct NumberText {
  std::string chars;
  bool hasDigits = false;
  long long magnitude = 0;  // power of ten of the first significant digit, roughly
};

void appendDigits(NumberScanner& in, NumberText& number, bool beforePoint, bool& significant) {
  while (isDigit(in.peek())) {
    const char digit = in.peek();
    number.chars += digit;
    number.hasDigits = true;
    if (digit != '0') significant = true;
    if (beforePoint && significant) ++number.magnitude;
    if (!beforePoint && !significant) --number.magnitude;
    in.advance();
  }
}

// An exponent counts only when at least one digit follows the "e" and its sign.
void appendExponent(NumberScanner& in, NumberText& number) {
  NumberScanner probe = in;
  if (!probe.take("eE")) return;
  const bool negative = probe.peek() == '-';
  probe.take("+-");
  if (!isDigit(probe.peek())) return;
  in = probe;
  number.chars += negative ? "e-" : "e";
  long long exponent = 0;
  while (isDigit(in.peek())) {
    number.chars += in.peek();
    if (exponent < 1'000'000'000) exponent = exponent * 10 + (in.peek() - '0');
    in.advance();
  }
  number.magnitude += negative ? -exponent : exponent;
}

[[noreturn]] void overflow() {
  throw Error(errc::Overflow, "Overflow");
}

}  // namespace

double leadingNumber(std::string_view t, bool skipBlanks) {
  NumberScanner in(t, skipBlanks);
  bool negative = false;
  if (in.peek() == '+' || in.peek() == '-') {
    negative = in.peek() == '-';
    in.advance();
  }
  NumberText number;
  bool significant = false;
  appendDigits(in, number, true, significant);
  if (in.take(".")) {
    number.chars += '.';
    appendDigits(in, number, false, significant);
  }
  if (!number.hasDigits) return 0;
  appendExponent(in, number);

  double value = 0;
  const char* first = number.chars.data();
  const char* last = first + number.chars.size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (error == std::errc::result_out_of_range) {
    value = number.magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != last) {
    value = 0;
  }
  return negative ? -value : value;
}

std::int32_t roundToInt32(double value) {
  if (!std::isfinite(value)) overflow();
  const double below = std::floor(value);
  const double fraction = value - below;
  double rounded = below;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(below, 2.0) != 0)) rounded = below + 1;
  if (rounded < std::numeric_limits<std::int32_t>::min() ||
      rounded > std::numeric_limits<std::int32_t>::max())
    overflow();
  return static_cast<std::int32_t>(rounded);
}

std::int32_t codeNumber(std::string_view t) {
  const double number = std::trunc(leadingNumber(t, true));
  const bool fits = number >= std::numeric_limits<std::int32_t>::min() &&
                    number <= std::numeric_limits<std::int32_t>::max();
  return fits ? static_cast<std::int32_t>(number) : 0;
}

}  // namespace wctp
