// Whole-number rounding of doubles done with exact arithmetic, giving the C library's results
// bit for bit, and whole powers: the program calls no maths library, which spares every start
// its loading.
#pragma once

#include <cmath>
#include <cstdint>

namespace wctp {

namespace rounding_detail {

// From here up every double is whole; below it, adding and taking it away again leaves the
// value rounded to a whole number in the current rounding mode.
inline constexpr double WholeFrom = 4503599627370496.0;  // 2^52

inline bool alreadyWhole(double value) {
  return !(std::fabs(value) < WholeFrom);  // also infinities and NaN, which stay as they are
}

// Towards zero; exact below 2^52. The sign of a zero result is the caller's to set.
inline double truncated(double value) {
  return static_cast<double>(static_cast<std::int64_t>(value));
}

}  // namespace rounding_detail

/// The largest whole number not above value (std::floor).
inline double floorToWhole(double value) {
  using namespace rounding_detail;
  if (alreadyWhole(value)) return value;
  double whole = truncated(value);
  if (whole > value) whole -= 1.0;
  return std::copysign(whole, value);
}

/// The nearest whole number, halves away from zero (std::round).
inline double roundToWhole(double value) {
  using namespace rounding_detail;
  if (alreadyWhole(value)) return value;
  double whole = truncated(value);
  // Exact: value and its truncation share every bit above the units.
  if (std::fabs(value - whole) >= 0.5) whole += std::copysign(1.0, value);
  return std::copysign(whole, value);
}

/// The nearest whole number in the current rounding mode, halves to even by default
/// (std::nearbyint).
inline double nearbyWhole(double value) {
  using namespace rounding_detail;
  if (alreadyWhole(value)) return value;
  // Moved to where the units are the last bit, so the sum itself rounds; each sign moves away
  // from zero, so directed modes round as they would in place.
  const double whole =
      value >= 0 ? (value + WholeFrom) - WholeFrom : (value - WholeFrom) + WholeFrom;
  return std::copysign(whole, value);
}

/// Whether a whole number is odd (std::fmod(whole, 2.0) != 0).
inline bool isOddWhole(double whole) {
  const double half = whole * 0.5;  // exact for every whole number
  return floorToWhole(half) != half;
}

/// numerator / denominator rounded to the nearest whole number, halves away from zero, for a
/// positive denominator: std::lround(double(numerator) / denominator) wherever the numerator's
/// magnitude is below 2^53, with no overflow anywhere.
inline std::int64_t roundedQuotient(std::int64_t numerator, std::int64_t denominator) {
  const std::int64_t quotient = numerator / denominator;
  const std::int64_t remainder = numerator % denominator;  // same sign as the numerator
  const std::int64_t remainderMagnitude = remainder < 0 ? -remainder : remainder;
  if (remainderMagnitude < denominator - remainderMagnitude) return quotient;
  return numerator < 0 ? quotient - 1 : quotient + 1;
}

/// base raised to a whole exponent, for a base of at least 1 and an exponent of at least 0,
/// correctly rounded: the product is carried to twice a double's precision and rounded once.
/// That is std::pow's result wherever the power is exact, and at most its last bit away
/// elsewhere (std::pow is not always correctly rounded). Any power to 0 is 1; outside that
/// domain, and for a NaN base, the result is NaN.
double growthPower(double base, int exponent);

}  // namespace wctp
