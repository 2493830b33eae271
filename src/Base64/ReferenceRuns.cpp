// Two decoders of reference runs with one contract. The portable one reads a block from each
// reference start: masks of the characters that shape references tell whether the block is one
// unbroken run up to its last ";", and the references are decoded from the positions of their
// ";" alone. The SSSE3 one (also built for AVX2) reads blocks at fixed steps, so no block waits
// on where the one before it ended: each character's class is looked up and checked against the
// classes that may follow the character before it, the value of every position is computed as if
// a ";" stood there, from the three characters before it, and the values at the real ";" are
// packed together with one shuffle per 32 characters. A block is decoded before it is checked.
#include "Base64/ReferenceRuns.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define WCTP_RUNS_SSSE3 1
#include <tmmintrin.h>
#endif

namespace wctp::runs {

BlockMasks blockMasks(const char* block) {
  BlockMasks masks;
#if defined(__SSE2__)
  const auto bitsOf = [](__m128i matches) {
    return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(matches))};
  };
  for (std::size_t k = 0; k < BlockSize; k += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k));
    const __m128i sinceZero = _mm_sub_epi8(chunk, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(sinceZero, _mm_set1_epi8(9)), sinceZero);
    masks.ampersands |= bitsOf(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('&'))) << k;
    masks.hashes |= bitsOf(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('#'))) << k;
    masks.semicolons |= bitsOf(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(';'))) << k;
    masks.digits |= bitsOf(digit) << k;
  }
#else
  for (std::size_t k = 0; k < BlockSize; ++k) {
    const char c = block[k];
    masks.ampersands |= std::uint64_t{c == '&'} << k;
    masks.hashes |= std::uint64_t{c == '#'} << k;
    masks.semicolons |= std::uint64_t{c == ';'} << k;
    masks.digits |= std::uint64_t{c >= '0' && c <= '9'} << k;
  }
#endif
  return masks;
}

namespace {

// ---- Portable ---------------------------------------------------------------------------

std::uint32_t byteSwapped32(std::uint32_t value) {
  return (value & 0x000000FFu) << 24 | (value & 0x0000FF00u) << 8 | (value & 0x00FF0000u) >> 8 |
         (value & 0xFF000000u) >> 24;
}

// The length of the run of simple references that a block starts with, up to the last ";" of
// the block: 0 unless all of that stretch is such a run, "&#", one to three digits and ";" each.
std::size_t referenceRunLength(const BlockMasks& m) {
  if (m.semicolons == 0) return 0;
  const auto last = static_cast<unsigned>(63 - std::countl_zero(m.semicolons));
  const std::uint64_t run = last == 63 ? ~0ull : (2ull << last) - 1;
  const std::uint64_t shaped = m.ampersands | m.hashes | m.semicolons | m.digits;
  const bool wellFormed =
      (shaped & run) == run &&                                      // nothing else in between
      (m.ampersands & run) == ((m.semicolons << 1 | 1) & run) &&    // "&" first and after each ";"
      (m.hashes & run) == ((m.ampersands << 1) & run) &&            // "#" after each "&"
      ((m.hashes << 1) & run & ~m.digits) == 0 &&                   // a digit after each "#"
      ((m.digits << 1) & run & ~(m.digits | m.semicolons)) == 0 &&  // digits end at a ";"
      (m.digits & m.digits << 1 & m.digits << 2 & m.digits << 3) == 0;  // at most three
  return wellFormed ? last + 1 : 0;
}

// Decodes a run of simple references, each by the three characters before its ";": digits keep
// their value and "&" or "#" count as 0, which the 0x10 bit tells apart. False, with at left
// alone, when a value exceeds 255.
bool decodeReferenceRun(const char* block, std::uint64_t semicolons, std::uint8_t*& at) {
  std::uint8_t* out = at;
  std::uint32_t largest = 0;  // the digits of each reference, hundreds first, as one number
  for (; semicolons != 0; semicolons &= semicolons - 1) {
    const auto semicolon = static_cast<std::size_t>(std::countr_zero(semicolons));
    const std::uint32_t word = loadLittleEndian<std::uint32_t>(block + semicolon - 3);
    const std::uint32_t digits = word & ((word >> 4 & 0x010101u) * 0x0F);
    // The byte at bit 16 of the product sums hundreds x 100, tens x 10 and units.
    *out++ = static_cast<std::uint8_t>((digits * 0x640A01u) >> 16);
    largest = std::max(largest, byteSwapped32(digits) >> 8);
  }
  if (largest > 0x020505u) return false;  // above "255"
  at = out;
  return true;
}

#if WCTP_RUNS_SSSE3

// ---- SSSE3 ------------------------------------------------------------------------------

// Character classes, one bit each, of what shapes a reference.
constexpr std::uint8_t Semicolon = 1, Ampersand = 2, Hash = 4, Digit = 8;

using Table = std::array<std::uint8_t, 16>;

// The class of a character is the class of its high half and of its low half together.
alignas(16) constexpr Table HighHalfClasses = [] {
  Table t{};
  t[0x2] = Ampersand | Hash;
  t[0x3] = Semicolon | Digit;
  return t;
}();
alignas(16) constexpr Table LowHalfClasses = [] {
  Table t{};
  for (std::size_t digit = 0; digit < 10; ++digit) t[digit] = Digit;
  t['#' & 0xF] |= Hash;
  t['&' & 0xF] |= Ampersand;
  t[';' & 0xF] |= Semicolon;
  return t;
}();
// The classes that may follow each class: "&" after ";", "#" after "&", a digit after "#", a
// digit or ";" after a digit; nothing after anything else.
alignas(16) constexpr Table Successors = [] {
  Table t{};
  t[Semicolon] = Ampersand;
  t[Ampersand] = Hash;
  t[Hash] = Digit;
  t[Digit] = Digit | Semicolon;
  return t;
}();

// True when no reference of the run that semicolons (bit k for a ";" at k, the block before
// having prior) belong to has more than three digits: no six characters in a row without a ";".
[[gnu::always_inline]] inline bool semicolonsCloseEnough(std::uint64_t semicolons,
                                                         std::uint64_t prior) {
  const auto in = [](std::uint64_t x, std::uint64_t before, int k) {
    return x << k | before >> (64 - k);
  };
  const std::uint64_t none = ~semicolons;
  const std::uint64_t noneBefore = ~prior;
  const std::uint64_t two = none & in(none, noneBefore, 1);
  const std::uint64_t twoBefore = noneBefore & noneBefore << 1;
  const std::uint64_t four = two & in(two, twoBefore, 2);
  return (four & in(two, twoBefore, 4)) == 0;
}

// For digits 0 to 9: ten times the digit, a hundred times the digit (modulo 256), and what
// brings the tens and units to 128 or more when the hundreds make the value exceed 255.
alignas(16) constexpr std::uint8_t Tens[16] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
alignas(16) constexpr std::uint8_t Hundreds[16] = {0, 100, 200, 44, 144, 244, 88, 188, 32, 132};
alignas(16) constexpr std::uint8_t Excess[16] = {0, 0, 128 - 56, 128, 128, 128, 128, 128, 128, 128};

// Shuffles that take the low byte of each 16-bit lane whose group of four characters holds a ";",
// keyed by the lanes without one: two chunks at a time; a run has at most one ";" in any four
// characters.
struct Packing {
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> shuffles{};
  std::array<std::uint8_t, 256> counts{};
};

constexpr Packing packing = [] {
  Packing p;
  for (std::size_t absent = 0; absent < 256; ++absent) {
    std::size_t k = 0;
    for (std::uint8_t lane = 0; lane < 8; ++lane) {
      if ((absent >> lane & 1) == 0) p.shuffles[absent][k++] = static_cast<std::uint8_t>(2 * lane);
    }
    p.counts[absent] = static_cast<std::uint8_t>(k);
    for (; k < 16; ++k) p.shuffles[absent][k] = 0x80;
  }
  return p;
}();

__attribute__((target("ssse3"))) __m128i loaded(const std::uint8_t* table) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(table));
}

// Bit k for byte k of matches.
__attribute__((target("ssse3"))) std::uint64_t bitsOf(__m128i matches) {
  return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(matches))};
}

// The decoder, compiled once for SSSE3 and once more in the three-operand AVX encoding.
__attribute__((target("ssse3"), always_inline)) inline Decoded decodeWithShuffles(
    const char* text, std::size_t size, std::uint8_t* out) {
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i tens = loaded(Tens);
  const __m128i hundreds = loaded(Hundreds);
  const __m128i excess = loaded(Excess);
  const __m128i ones8 = _mm_set1_epi8(1);
  const __m128i ones16 = _mm_set1_epi16(1);
  const __m128i highHalfClasses = loaded(HighHalfClasses.data());
  const __m128i lowHalfClasses = loaded(LowHalfClasses.data());
  const __m128i successors = loaded(Successors.data());

  std::uint8_t* at = out;
  // The run starts as if just after a ";".
  std::uint64_t priorSemicolons = 1ull << 63;
  __m128i previousClasses = _mm_insert_epi16(_mm_setzero_si128(), Semicolon << 8, 7);
  __m128i previous = _mm_setzero_si128();  // the characters before the block, less '0'
  std::size_t block = 0;
  for (; block + BlockSize <= size; block += BlockSize) {
    // Each chunk is decoded before the block is checked, and its bytes dropped when the check
    // fails: nothing of a block needs to wait for the rest of it.
    std::uint64_t semicolonBits = 0;
    __m128i fits = _mm_set1_epi8(-1);  // 0 where a class may not follow the one before it
    __m128i excessive = _mm_setzero_si128();
    std::uint8_t* o = at;
    __m128i firstGroups = _mm_setzero_si128();  // those of the first chunk of a pair
    __m128i firstAbsent = _mm_setzero_si128();
    _mm_prefetch(text + block + 64 * BlockSize, _MM_HINT_T0);  // never faults, even past the end
    for (std::size_t k = 0; k < 4; ++k) {
      const __m128i chunk =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + block + 16 * k));
      const __m128i sinceZero = _mm_sub_epi8(chunk, zero);
      const __m128i semicolons = _mm_cmpeq_epi8(chunk, _mm_set1_epi8(';'));
      semicolonBits |= bitsOf(semicolons) << 16 * k;
      // Characters from 0x80 on have no class: the lookup gives 0 for them.
      const __m128i classes = _mm_and_si128(
          _mm_shuffle_epi8(highHalfClasses,
                           _mm_and_si128(_mm_srli_epi16(chunk, 4), _mm_set1_epi8(0x0F))),
          _mm_shuffle_epi8(lowHalfClasses, chunk));
      const __m128i allowed =
          _mm_shuffle_epi8(successors, _mm_alignr_epi8(classes, previousClasses, 15));
      fits = _mm_min_epu8(fits, _mm_and_si128(classes, allowed));
      previousClasses = classes;

      // "&" and "#" less '0' have their top bit set, so the lookups count them as 0.
      const __m128i units = _mm_alignr_epi8(sinceZero, previous, 15);
      const __m128i tensDigit = _mm_alignr_epi8(sinceZero, previous, 14);
      const __m128i hundredsDigit = _mm_alignr_epi8(sinceZero, previous, 13);
      const __m128i belowHundred = _mm_add_epi8(_mm_shuffle_epi8(tens, tensDigit), units);
      const __m128i value = _mm_add_epi8(_mm_shuffle_epi8(hundreds, hundredsDigit), belowHundred);
      excessive = _mm_or_si128(
          excessive,
          _mm_and_si128(_mm_add_epi8(belowHundred, _mm_shuffle_epi8(excess, hundredsDigit)),
                        semicolons));
      // Each group of four holds at most one value: summing the group moves it to its byte 0.
      const __m128i groups =
          _mm_madd_epi16(_mm_maddubs_epi16(_mm_and_si128(value, semicolons), ones8), ones16);
      const __m128i absent = _mm_cmpeq_epi32(semicolons, _mm_setzero_si128());
      previous = sinceZero;
      if (k % 2 == 0) {
        firstGroups = groups;
        firstAbsent = absent;
        continue;
      }
      // The two chunks' groups as 16-bit lanes, packed together.
      const auto lanes = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(
                             _mm_packs_epi32(firstAbsent, absent), _mm_setzero_si128()))) &
                         0xFF;
      const __m128i packed = _mm_shuffle_epi8(_mm_packs_epi32(firstGroups, groups),
                                              loaded(packing.shuffles[lanes].data()));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
      o += packing.counts[lanes];
    }
    // A value above 255 goes to the general decoder too.
    const __m128i misfits = _mm_cmpeq_epi8(fits, _mm_setzero_si128());
    if (_mm_movemask_epi8(_mm_or_si128(misfits, excessive)) != 0 ||
        !semicolonsCloseEnough(semicolonBits, priorSemicolons)) {
      break;
    }
    at = o;
    priorSemicolons = semicolonBits;
  }
  // The blocks before block are the run's, up to the last ";" of the last of them.
  if (block == 0) return {};
  return {block - static_cast<std::size_t>(std::countl_zero(priorSemicolons)),
          static_cast<std::size_t>(at - out)};
}

__attribute__((target("ssse3"))) Decoded decodeWithSsse3(const char* text, std::size_t size,
                                                         std::uint8_t* out) {
  return decodeWithShuffles(text, size, out);
}

__attribute__((target("avx2"))) Decoded decodeWithAvx2(const char* text, std::size_t size,
                                                       std::uint8_t* out) {
  return decodeWithShuffles(text, size, out);
}

#endif

}  // namespace

Decoded decodePortably(const char* text, std::size_t size, std::uint8_t* out) {
  std::size_t next = 0;
  std::uint8_t* at = out;
  while (next + BlockSize <= size) {
    const BlockMasks masks = blockMasks(text + next);
    const std::size_t run = referenceRunLength(masks);
    if (run == 0 ||
        !decodeReferenceRun(text + next, masks.semicolons & ((2ull << (run - 1)) - 1), at)) {
      break;
    }
    next += run;
  }
  return {next, static_cast<std::size_t>(at - out)};
}

std::span<const Decoder> availableDecoders() {
#if WCTP_RUNS_SSSE3
  static const std::array<Decoder, 3> all = {decodeWithAvx2, decodeWithSsse3, decodePortably};
  static const std::size_t first = __builtin_cpu_supports("avx2")    ? 0
                                   : __builtin_cpu_supports("ssse3") ? 1
                                                                     : 2;
  return std::span(all).subspan(first);
#else
  static const std::array<Decoder, 1> portable = {decodePortably};
  return portable;
#endif
}

}  // namespace wctp::runs
