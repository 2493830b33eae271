// The whole-number rounding the library does without the maths library gives the maths
// library's results bit for bit; its whole powers are pow's where a power is exact and
// correctly rounded elsewhere.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/Rounding.h"

namespace wctp {
namespace {

using Limits = std::numeric_limits<double>;

// Equal bits, or both NaN.
::testing::AssertionResult sameDouble(double expected, double actual) {
  if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
  if (std::bit_cast<std::uint64_t>(expected) == std::bit_cast<std::uint64_t>(actual))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << expected << ", got " << actual;
}

// Halves, the edges of the whole-number range, huge and tiny values, infinities and NaN, each
// with both signs, and a spread of random values of every magnitude.
std::vector<double> probes() {
  const double twoTo52 = 4503599627370496.0;
  std::vector<double> values = {0.0,
                                0.5,
                                1.5,
                                2.5,
                                3.5,
                                0.49999999999999994,
                                1.0000000000000002,
                                0.9999999999999999,
                                2.4999999999999996,
                                1e-310,
                                Limits::denorm_min(),
                                Limits::min(),
                                123456.5,
                                86399.5,
                                twoTo52 - 1.5,
                                twoTo52 - 0.5,
                                twoTo52 - 0.25,
                                twoTo52,
                                twoTo52 + 1,
                                2 * twoTo52 - 1,
                                2 * twoTo52,
                                9.2233720368547758e18,
                                1e300,
                                Limits::max(),
                                Limits::infinity(),
                                Limits::quiet_NaN()};
  std::mt19937_64 random(20261223);
  for (int i = 0; i < 4000; ++i) {
    const auto bits = random();
    const double value = std::bit_cast<double>(bits);
    // Random bit patterns are mostly huge; scaled ones land where the fractions are.
    values.push_back(value);
    if (std::isfinite(value)) values.push_back(std::ldexp(std::fmod(value, 1.0), i % 60));
  }
  for (int i = 0; i < 200; ++i) values.push_back((i - 100) * 0.25);
  const auto count = values.size();
  for (std::size_t i = 0; i < count; ++i) values.push_back(-values[i]);
  return values;
}

TEST(Rounding, WholeNumbersAsTheMathsLibraryGivesThem) {
  for (const double value : probes()) {
    EXPECT_TRUE(sameDouble(std::floor(value), floorToWhole(value))) << "floor " << value;
    EXPECT_TRUE(sameDouble(std::round(value), roundToWhole(value))) << "round " << value;
    EXPECT_TRUE(sameDouble(std::nearbyint(value), nearbyWhole(value))) << "nearbyint " << value;
  }
}

TEST(Rounding, NearbyWholeFollowsEveryRoundingMode) {
  const int previous = std::fegetround();
  for (const int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    for (const double value : probes()) {
      const double expected = std::nearbyint(value);
      const double actual = nearbyWhole(value);
      if (!sameDouble(expected, actual)) {
        std::fesetround(previous);
        FAIL() << "mode " << mode << ": nearbyint(" << value << ") is " << expected << ", got "
               << actual;
      }
    }
  }
  std::fesetround(previous);
}

TEST(Rounding, OddWholeNumbersAsFmodTellsThem) {
  for (double value : probes()) {
    if (!std::isfinite(value)) continue;
    const double whole = std::floor(value);
    EXPECT_EQ(isOddWhole(whole), std::fmod(whole, 2.0) != 0) << whole;
  }
}

TEST(Rounding, QuotientsRoundAsLroundDoes) {
  std::vector<std::int64_t> numerators;
  for (std::int64_t n = -200'000; n <= 200'000; ++n) numerators.push_back(n);
  for (const std::int64_t big : {std::int64_t{1} << 40, (std::int64_t{1} << 53) - 30,
                                 (std::int64_t{1} << 53) - 31, (std::int64_t{1} << 53) - 1})
    for (const std::int64_t near : {big - 31, big - 30, big - 29, big, big + 29 - 60})
      numerators.insert(numerators.end(), {near, -near});
  for (const auto n : numerators)
    ASSERT_EQ(roundedQuotient(n, 60), std::lround(static_cast<double>(n) / 60.0)) << n;
  // The extremes of the type, where the division in doubles is no longer exact, neither
  // overflow: halves still round away from zero.
  constexpr auto largest = std::numeric_limits<std::int64_t>::max();
  constexpr auto smallest = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(roundedQuotient(largest, 60), largest / 60 + (largest % 60 >= 30 ? 1 : 0));
  EXPECT_EQ(roundedQuotient(smallest, 60), smallest / 60 - (-(smallest % 60) >= 30 ? 1 : 0));
  EXPECT_EQ(roundedQuotient(-90, 60), -2);
  EXPECT_EQ(roundedQuotient(-89, 60), -1);
}

TEST(Rounding, ExactPowersAsPowGivesThem) {
  // Up to the last exponent whose power a double holds exactly (the default multiplier 2 to the
  // end of the range), then the powers that overflow.
  struct Exact {
    double base;
    int lastExact;
  };
  const Exact
      exact[] = {{1.0, 5000},       {2.0, 1023},       {1.25, 22}, {1.5, 33},
                 {3.0, 33},         {10.0, 22},        {1e10, 2},  {1.0 + 0x1p-26, 2},
                 {0x1.fffffcp0, 2}, {0x1.ffffffcp0, 2}};  // the last squared is a tie, to even
  for (const auto& [base, lastExact] : exact)
    for (int exponent = 0; exponent <= lastExact; ++exponent)
      ASSERT_TRUE(sameDouble(std::pow(base, exponent), growthPower(base, exponent)))
          << base << "^" << exponent;
  for (const double base : {2.0, 3.0, 10.0, 1e10, 1e300})
    for (int exponent = 1; exponent <= 1100; ++exponent) {
      if (std::isinf(std::pow(base, exponent))) {
        ASSERT_TRUE(std::isinf(growthPower(base, exponent))) << base << "^" << exponent;
      }
    }
  for (const int exponent : {1, 2, 1023, 1024, 1 << 20, std::numeric_limits<int>::max()}) {
    EXPECT_TRUE(
        sameDouble(std::pow(Limits::max(), exponent), growthPower(Limits::max(), exponent)));
    EXPECT_TRUE(sameDouble(std::pow(Limits::infinity(), exponent),
                           growthPower(Limits::infinity(), exponent)));
    EXPECT_TRUE(sameDouble(std::pow(1.0, exponent), growthPower(1.0, exponent)));
    EXPECT_TRUE(sameDouble(std::pow(2.0, exponent), growthPower(2.0, exponent)));
  }
  EXPECT_EQ(growthPower(Limits::quiet_NaN(), 0), 1.0);
  EXPECT_TRUE(std::isnan(growthPower(Limits::quiet_NaN(), 3)));
  EXPECT_TRUE(std::isnan(growthPower(0.5, 3))) << "below the domain";
  EXPECT_TRUE(std::isnan(growthPower(2.0, -1))) << "below the domain";
}

TEST(Rounding, OtherPowersWithinTheLastBitOfPow) {
  // pow itself may be half a unit off in its last bit; the power here is rounded once from a
  // product far more precise than that.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> spread(1.0, 4.0);
  for (int i = 0; i < 20000; ++i) {
    const double base = i % 2 ? spread(random) : 1.0 + std::ldexp(spread(random), -20);
    const int exponent = static_cast<int>(random() % 200);
    const auto expected = std::bit_cast<std::int64_t>(std::pow(base, exponent));
    const auto actual = std::bit_cast<std::int64_t>(growthPower(base, exponent));
    ASSERT_LE(std::abs(expected - actual), 1) << base << "^" << exponent;
  }
  // Where pow is a bit off, the correctly rounded value (checked with exact rationals).
  EXPECT_EQ(growthPower(1.0277030309406843, 97), 14.163181630366681);
  EXPECT_EQ(growthPower(1.2876862083471443, 38), 14886.125680391891);
  EXPECT_EQ(growthPower(1.0000028634385183, 181), 1.0005184159609082);
}

}  // namespace
}  // namespace wctp
