// Lenient reading of the number that a text begins with.
#pragma once

#include <cstdint>
#include <string_view>

namespace wctp {

/// The number that t begins with (an optional sign, digits, a fraction, an exponent); 0 when
/// it begins with none. Spaces and tabs are ignored when skipBlanks is set.
double leadingNumber(std::string_view t, bool skipBlanks = false);

/// The whole number that a code text (successCode, errorCode) begins with, blanks skipped; 0 when
/// it begins with none or the number does not fit in 32 bits.
std::int32_t codeNumber(std::string_view t);

/// value rounded to the nearest whole number, halves to even; fails with error 6 when the result
/// does not fit in 32 bits.
std::int32_t roundToInt32(double value);

}  // namespace wctp
