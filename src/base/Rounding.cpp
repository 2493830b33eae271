#include "base/Rounding.h"

#include <bit>
#include <cstdint>
#include <limits>

namespace wctp {

namespace {

// hi + lo, lo below an ulp of hi: twice a double's precision.
struct Wide {
  double hi;
  double lo;
};

constexpr std::uint64_t MantissaBits = (std::uint64_t{1} << 52) - 1;
constexpr int ExponentBias = 1023;

int binaryExponent(double positive) {
  return static_cast<int>((std::bit_cast<std::uint64_t>(positive) >> 52) & 0x7ff) - ExponentBias;
}

// 2^exponent for an exponent of the normal range.
double powerOfTwo(int exponent) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(exponent + ExponentBias) << 52);
}

// The sum of big and small, |small| at most |big|, with its rounding error (Dekker).
Wide quickTwoSum(double big, double small) {
  const double sum = big + small;
  return {sum, small - (sum - big)};
}

// Veltkamp's split into halves of 26 bits, whose products are exact.
Wide halves(double value) {
  const double scaled = 134217729.0 * value;  // 2^27 + 1
  const double high = scaled - (scaled - value);
  return {high, value - high};
}

Wide product(Wide x, Wide y) {
  const double leading = x.hi * y.hi;
  const auto [xh, xl] = halves(x.hi);
  const auto [yh, yl] = halves(y.hi);
  double error = ((xh * yh - leading) + xh * yl + xl * yh) + xl * yl;  // exactly x.hi*y.hi-leading
  error += x.hi * y.lo + x.lo * y.hi;
  return quickTwoSum(leading, error);
}

// Scaled into [1, 2) by a power of two, which scale counts.
Wide normalised(Wide x, std::int64_t& scale) {
  const int exponent = binaryExponent(x.hi);
  const double factor = powerOfTwo(-exponent);
  scale += exponent;
  return {x.hi * factor, x.lo * factor};
}

}  // namespace

double growthPower(double base, int exponent) {
  if (exponent == 0) return 1.0;
  if (std::isnan(base) || exponent < 0 || base < 1.0)
    return std::numeric_limits<double>::quiet_NaN();
  if (std::isinf(base)) return base;
  // base = mantissa * 2^e, the mantissa in [1, 2); each product stays there, its scale counted
  // apart, so no step can overflow.
  const auto bits = std::bit_cast<std::uint64_t>(base);
  const double mantissa =
      std::bit_cast<double>((bits & MantissaBits) | (std::uint64_t{ExponentBias} << 52));
  Wide result{1.0, 0.0};
  std::int64_t resultScale = 0;
  Wide square{mantissa, 0.0};
  std::int64_t squareScale = binaryExponent(base);
  for (auto remaining = static_cast<unsigned>(exponent); remaining != 0; remaining >>= 1) {
    if (remaining & 1) {
      resultScale += squareScale;
      result = normalised(product(result, square), resultScale);
    }
    if (remaining > 1) {
      squareScale *= 2;
      square = normalised(product(square, square), squareScale);
    }
  }
  // One rounding, of a value in [1, 2] whose error lies far below its last bit; the power of two
  // after it is exact unless the value overflows, as it would in place.
  const double rounded = result.hi + result.lo;
  if (resultScale > std::numeric_limits<double>::max_exponent - 1)
    return std::numeric_limits<double>::infinity();
  return rounded * powerOfTwo(static_cast<int>(resultScale));
}

}  // namespace wctp
