// Two decoders of reference runs with one contract. The portable one reads a block from each
// reference start: masks of the characters that shape references tell whether the block is one
// unbroken run up to its last ";", and the references are decoded from the positions of their
// ";" alone. The SSSE3 one (also built for AVX2) reads blocks at fixed steps, so no block waits
// on where the one before it ended: each character's class is looked up and checked against the
// classes that may follow the character before it, the value of every position is computed as if
// a ";" stood there, from the three characters read just before it, and the values at the real
// ";" are gathered with one shuffle per 16 characters, picked by where the ";" stand. A block is
// decoded before it is checked.
#include "Base64/ReferenceRuns.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define WCTP_RUNS_SSSE3 1
#include <tmmintrin.h>
#if __has_include(<sys/platform/x86.h>)
// glibc 2.33 on. The header spells bool as C does, which only GCC also takes in C++.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define WCTP_RUNS_FEATURES_FROM_LOADER 1
#endif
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

// Character classes of what shapes a reference, chosen so that the classes that may follow one
// are those that share a bit with it doubled: "&" after ";", "#" after "&", a digit after "#", a
// digit or ";" after a digit; nothing after anything else.
constexpr std::uint8_t Semicolon = 0x04, Ampersand = 0x08, Hash = 0x10, Digit = 0x23;

constexpr bool mayFollow(std::uint8_t next, std::uint8_t previous) {
  return (next & previous << 1) != 0;
}
static_assert(mayFollow(Ampersand, Semicolon) && mayFollow(Hash, Ampersand) &&
              mayFollow(Digit, Hash) && mayFollow(Digit, Digit) && mayFollow(Semicolon, Digit));
static_assert([] {
  int pairs = 0;
  for (const std::uint8_t previous : {Semicolon, Ampersand, Hash, Digit}) {
    for (const std::uint8_t next : {Semicolon, Ampersand, Hash, Digit})
      pairs += mayFollow(next, previous);
  }
  return pairs == 5;
}());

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
static_assert((HighHalfClasses['#' >> 4] & LowHalfClasses['#' & 0xF]) == Hash &&
              (HighHalfClasses['&' >> 4] & LowHalfClasses['&' & 0xF]) == Ampersand &&
              (HighHalfClasses['3' >> 4] & LowHalfClasses['3' & 0xF]) == Digit &&
              (HighHalfClasses['6' >> 4] & LowHalfClasses['6' & 0xF]) == Digit &&
              (HighHalfClasses[';' >> 4] & LowHalfClasses[';' & 0xF]) == Semicolon);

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

// For digits 0 to 9: ten times the digit less '0' (so that adding the units character gives the
// value), a hundred times the digit (modulo 256), and what brings the tens and units to 128 or
// more when the hundreds make the value exceed 255. A character below '0' counts as the digit 0.
alignas(16) constexpr std::uint8_t TensLessZero[16] = {208, 218, 228, 238, 248, 2, 12, 22, 32, 42};
alignas(16) constexpr std::uint8_t Hundreds[16] = {0, 100, 200, 44, 144, 244, 88, 188, 32, 132};
alignas(16) constexpr std::uint8_t Excess[16] = {0, 0, 128 - 56, 128, 128, 128, 128, 128, 128, 128};

// Shuffles that gather the values at the ";" of 16 characters, one slot per pattern of ";" found
// by a perfect hash: in a run the ";" stand at least four apart, which leaves 250 patterns and at
// most four values. Any other pattern lands on some slot too, with at most four values, and its
// block fails the check.
constexpr std::uint32_t PatternMultiplier = 0xEC7976FBu;
constexpr unsigned PatternBits = 10;

constexpr std::size_t patternSlot(std::uint32_t semicolons) {
  return static_cast<std::uint32_t>(semicolons * PatternMultiplier) >> (32 - PatternBits);
}

struct Gathering {
  std::array<std::uint32_t, 1 << PatternBits> shuffles{};  // byte k: where the k-th ";" stands
  std::array<std::uint8_t, 1 << PatternBits> counts{};
  bool perfect = true;
};

constexpr Gathering gathering = [] {
  Gathering g;
  std::array<bool, 1 << PatternBits> taken{};
  for (std::uint32_t semicolons = 0; semicolons < (1u << 16); ++semicolons) {
    if ((semicolons & (semicolons >> 1 | semicolons >> 2 | semicolons >> 3)) != 0) continue;
    const std::size_t slot = patternSlot(semicolons);
    g.perfect = g.perfect && !taken[slot];
    taken[slot] = true;
    std::uint32_t count = 0;
    for (std::uint32_t k = 0; k < 16; ++k) {
      if ((semicolons >> k & 1) != 0) g.shuffles[slot] |= k << (8 * count++);
    }
    g.counts[slot] = static_cast<std::uint8_t>(count);
  }
  return g;
}();
static_assert(gathering.perfect, "two patterns of a run share a slot");

__attribute__((target("ssse3"))) __m128i loaded(const std::uint8_t* table) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(table));
}

__attribute__((target("ssse3"))) __m128i loadedAt(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The tables of the decoder, loaded once.
struct Tables {
  __m128i semicolon, zero, lowNibble;
  __m128i highHalfClasses, lowHalfClasses;
  __m128i tensLessZero, hundreds, excess;
};

__attribute__((target("ssse3"), always_inline)) inline Tables loadedTables() {
  return {_mm_set1_epi8(';'),
          _mm_set1_epi8('0'),
          _mm_set1_epi8(0x0F),
          loaded(HighHalfClasses.data()),
          loaded(LowHalfClasses.data()),
          loaded(TensLessZero),
          loaded(Hundreds),
          loaded(Excess)};
}

// Sixteen characters and the three before each, as the chunks of a block read them.
struct Chunk {
  __m128i characters, before1, before2, before3;
};

__attribute__((target("ssse3"), always_inline)) inline Chunk chunkAt(const char* p) {
  return {loadedAt(p), loadedAt(p - 1), loadedAt(p - 2), loadedAt(p - 3)};
}

// The first chunk of a run, with nothing readable before it: zeros stand for the characters
// before, which no ";" of a run can need.
__attribute__((target("ssse3"), always_inline)) inline Chunk firstChunkAt(const char* p) {
  const __m128i characters = loadedAt(p);
  return {characters, _mm_slli_si128(characters, 1), _mm_slli_si128(characters, 2),
          _mm_slli_si128(characters, 3)};
}

// What the chunks of a block gather for its check.
struct Check {
  __m128i fits;       // 0 where a class may not follow the one before it
  __m128i excessive;  // the top bit set at a ";" whose value exceeds 255
  __m128i previousClasses;
};

// Checks and decodes one chunk: its classes against those before them, the value of every
// position as if a ";" stood there, from the three characters before it, and the values at the
// real ";" gathered to o. Returns where the ";" stand.
__attribute__((target("ssse3"), always_inline)) inline std::uint32_t decodeChunk(const Tables& t,
                                                                                 const Chunk& chunk,
                                                                                 Check& check,
                                                                                 std::uint8_t*& o) {
  const __m128i semicolons = _mm_cmpeq_epi8(chunk.characters, t.semicolon);
  const auto where = static_cast<std::uint32_t>(_mm_movemask_epi8(semicolons));
  // Characters from 0x80 on have no class: the lookup gives 0 for them.
  const __m128i classes = _mm_and_si128(
      _mm_shuffle_epi8(t.highHalfClasses,
                       _mm_and_si128(_mm_srli_epi16(chunk.characters, 4), t.lowNibble)),
      _mm_shuffle_epi8(t.lowHalfClasses, chunk.characters));
  const __m128i before = _mm_alignr_epi8(classes, check.previousClasses, 15);
  check.fits = _mm_min_epu8(check.fits, _mm_and_si128(classes, _mm_add_epi8(before, before)));
  check.previousClasses = classes;

  // "&" and "#" fall below '0', so the lookups count them as the digit 0.
  const __m128i tensDigit = _mm_subs_epu8(chunk.before2, t.zero);
  const __m128i hundredsDigit = _mm_subs_epu8(chunk.before3, t.zero);
  const __m128i belowHundred =
      _mm_add_epi8(_mm_shuffle_epi8(t.tensLessZero, tensDigit), chunk.before1);
  const __m128i value = _mm_add_epi8(_mm_shuffle_epi8(t.hundreds, hundredsDigit), belowHundred);
  check.excessive = _mm_or_si128(
      check.excessive,
      _mm_and_si128(_mm_add_epi8(belowHundred, _mm_shuffle_epi8(t.excess, hundredsDigit)),
                    semicolons));
  // Gathered here, not left for the end of the block: the vectors it needs would outnumber the
  // registers.
  asm("" : "+x"(check.excessive));

  const std::size_t slot = patternSlot(where);
  const __m128i gather = _mm_cvtsi32_si128(static_cast<int>(gathering.shuffles[slot]));
  _mm_storeu_si32(o, _mm_shuffle_epi8(value, gather));
  o += gathering.counts[slot];
  return where;
}

// Decodes the block at p into at and returns true when it is all of the run; otherwise leaves at
// alone. Each chunk is decoded before the block is checked, and its bytes dropped when the check
// fails: nothing of a block needs to wait for the rest of it.
template <bool First>
__attribute__((target("ssse3"), always_inline)) inline bool decodeBlock(
    const Tables& t, const char* p, __m128i& previousClasses, std::uint64_t& priorSemicolons,
    std::uint8_t*& at) {
  _mm_prefetch(p + 64 * BlockSize, _MM_HINT_T0);  // never faults, even past the end
  Check check{_mm_set1_epi8(-1), _mm_setzero_si128(), previousClasses};
  std::uint8_t* o = at;
  std::uint64_t semicolons = decodeChunk(t, First ? firstChunkAt(p) : chunkAt(p), check, o);
  semicolons |= std::uint64_t{decodeChunk(t, chunkAt(p + 16), check, o)} << 16;
  semicolons |= std::uint64_t{decodeChunk(t, chunkAt(p + 32), check, o)} << 32;
  semicolons |= std::uint64_t{decodeChunk(t, chunkAt(p + 48), check, o)} << 48;
  previousClasses = check.previousClasses;
  // A value above 255 goes to the general decoder too.
  const __m128i misfits = _mm_cmpeq_epi8(check.fits, _mm_setzero_si128());
  if (_mm_movemask_epi8(_mm_or_si128(misfits, check.excessive)) != 0 ||
      !semicolonsCloseEnough(semicolons, priorSemicolons)) {
    return false;
  }
  at = o;
  priorSemicolons = semicolons;
  return true;
}

// The decoder, compiled once for SSSE3 and once more in the three-operand AVX encoding.
__attribute__((target("ssse3"), always_inline)) inline Decoded decodeWithShuffles(
    const char* text, std::size_t size, std::uint8_t* out) {
  const Tables t = loadedTables();
  std::uint8_t* at = out;
  // The run starts as if just after a ";".
  std::uint64_t priorSemicolons = 1ull << 63;
  __m128i previousClasses = _mm_insert_epi16(_mm_setzero_si128(), Semicolon << 8, 7);
  if (size < BlockSize || !decodeBlock<true>(t, text, previousClasses, priorSemicolons, at)) {
    return {};
  }
  std::size_t block = BlockSize;
  while (block + BlockSize <= size &&
         decodeBlock<false>(t, text + block, previousClasses, priorSemicolons, at)) {
    block += BlockSize;
  }
  // The blocks before block are the run's, up to the last ";" of the last of them.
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

#if WCTP_RUNS_SSSE3
namespace {

// The first of the decoders the processor runs: what the loader found is read, not the processor
// asked again, so programs start without a probe of their own.
std::size_t firstDecoderRunnable() {
#if WCTP_RUNS_FEATURES_FROM_LOADER
  return CPU_FEATURE_ACTIVE(AVX2) ? 0 : CPU_FEATURE_ACTIVE(SSSE3) ? 1 : 2;
#else
  return __builtin_cpu_supports("avx2") ? 0 : __builtin_cpu_supports("ssse3") ? 1 : 2;
#endif
}

}  // namespace
#endif

std::span<const Decoder> availableDecoders() {
#if WCTP_RUNS_SSSE3
  static const std::array<Decoder, 3> all = {decodeWithAvx2, decodeWithSsse3, decodePortably};
  static const std::size_t first = firstDecoderRunnable();
  return std::span(all).subspan(first);
#else
  static const std::array<Decoder, 1> portable = {decodePortably};
  return portable;
#endif
}

}  // namespace wctp::runs
