// Reading the first wctp-TransparentData element of a received document into bytes.
//
// The content is read where it stands in the document, as a view, and decoded in one pass.
// Standard content is almost always one decimal reference per byte ("&#72;&#0;&#255;"). It is
// read in blocks of 64 characters: masks of the characters that shape references tell whether a
// block is one unbroken run of them, and the references are then decoded from the positions of
// their ";" alone, so no step waits on the length of the reference before it. Other blocks go
// reference by reference, and whatever is not a plain decimal reference goes through the general
// decoder of XML references.
#include "Base64/TransparentData.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "Base64/Base64.h"
#include "modWCTP/TextDecoding.h"
#include "modWCTP/TextSearch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wctp {

namespace {

constexpr std::string_view StartTag = "<wctp-TransparentData";
constexpr std::string_view EndMarker = "</wctp-TransparentData";

[[noreturn]] void invalidCall() {
  throw Error(errc::InvalidCall, "Invalid procedure call or argument");
}

std::int32_t required(std::int32_t position) {
  if (position == 0) invalidCall();
  return position;
}

// ---- Standard content -----------------------------------------------------------------

// Decoded bytes, filled without being cleared first; grows only when told to make room.
class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t capacity)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

  /// Makes room for n more bytes, to be written at at().
  void reserveMore(std::size_t n) {
    if (size_ + n <= capacity_) return;
    const std::size_t capacity = std::max(size_ + n, capacity_ * 2);
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }
  std::uint8_t* at() { return bytes_.get() + size_; }
  /// Counts the n bytes written at at().
  void advance(std::size_t n) { size_ += n; }
  void put(std::uint8_t byte) {
    reserveMore(1);
    bytes_[size_++] = byte;
  }
  void append(std::string_view text) {
    reserveMore(text.size());
    std::memcpy(at(), text.data(), text.size());
    size_ += text.size();
  }
  ByteArray take() const { return ByteArray(bytes_.get(), bytes_.get() + size_); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

std::uint32_t byteSwapped32(std::uint32_t value) {
  return (value & 0x000000FFu) << 24 | (value & 0x0000FF00u) << 8 | (value & 0x00FF0000u) >> 8 |
         (value & 0xFF000000u) >> 24;
}

// The bytes at p, the first one the least significant.
template <class Word>
Word loadLittleEndian(const char* p) {
  Word value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, p, sizeof value);
  } else {
    for (std::size_t k = 0; k < sizeof value; ++k)
      value |= static_cast<Word>(static_cast<unsigned char>(p[k])) << (8 * k);
  }
  return value;
}

// 8 times the index of the first zero byte of word; 32 when there is none.
std::uint32_t zeroByteShift(std::uint32_t word) {
  // Exact for the lowest zero byte, the only one used.
  const std::uint64_t zeros = (word - 0x01010101u) & ~word & 0x80808080u;
  return static_cast<std::uint32_t>(std::countr_zero(zeros | 1ull << 32)) & ~7u;
}

// A reference of one to three plain decimal digits below 256, the form every writer uses.
struct SimpleReference {
  std::uint8_t byte;
  std::size_t length;  // "&", "#", the digits and ";"; 0 when it is not a simple reference
};

// The simple reference at p, reading p[0] to p[7]. Every test folds into one flag, so the usual
// case takes a single branch whatever the number of digits.
SimpleReference simpleReferenceAt(const char* p) {
  const std::uint64_t word = loadLittleEndian<std::uint64_t>(p);
  const auto afterHash = static_cast<std::uint32_t>(word >> 16);
  const std::uint32_t digitBits = zeroByteShift(afterHash ^ 0x3B3B3B3Bu);  // up to the first ";"
  const std::uint32_t mask = static_cast<std::uint32_t>((1ull << digitBits) - 1);
  const std::uint32_t digits = (afterHash ^ 0x30303030u) & mask;
  // A byte above 9 has its top bit set, or gets it from the added 0x76.
  const bool notDigits = (((digits + 0x76767676u) | digits) & 0x80808080u & mask) != 0;
  const std::uint32_t aligned = digits << ((24 - digitBits) & 31);  // hundreds, tens, units
  const std::uint32_t value =
      (aligned & 0xFF) * 100 + (aligned >> 8 & 0xFF) * 10 + (aligned >> 16 & 0xFF);
  const bool simple =
      (word & 0xFFFF) == ('#' << 8 | '&') && digitBits - 8 < 24 && !notDigits && value <= 255;
  return {static_cast<std::uint8_t>(value), simple ? digitBits / 8 + 3 : 0};
}

constexpr std::size_t BlockSize = 64;

// Where the characters of a block that shape references stand: bit k for block[k].
struct BlockMasks {
  std::uint64_t ampersands = 0;
  std::uint64_t hashes = 0;
  std::uint64_t semicolons = 0;
  std::uint64_t digits = 0;
};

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

// The reference starting at content[amp] through the general decoder; the position after it.
// References never reach past their first ";", so each one decodes the same on its own.
std::size_t decodeGeneralReference(std::string_view content, std::size_t amp, ByteBuffer& out) {
  const std::size_t semicolon = content.find(';', amp);
  const std::size_t end = semicolon == std::string_view::npos ? content.size() : semicolon + 1;
  Text reference(content.substr(amp, end - amp));
  DecodeXmlEntities(reference);  // fails for an "&" without a ";"
  out.append(reference);
  return end;
}

// The reference at content[amp]; the position after it.
std::size_t decodeReference(std::string_view content, std::size_t amp, ByteBuffer& out) {
  if (amp + 8 <= content.size()) {
    if (const SimpleReference reference = simpleReferenceAt(content.data() + amp);
        reference.length != 0) {
      out.put(reference.byte);
      return amp + reference.length;
    }
  }
  return decodeGeneralReference(content, amp, out);
}

// Decodes content block by block while eight characters from every "&" of a block stay
// readable; returns where the blocks end. A block that is one run of simple references goes in
// one sweep; any other is read reference by reference.
std::size_t decodeBlocks(std::string_view content, ByteBuffer& out) {
  const char* const text = content.data();
  std::size_t next = 0;  // everything before it is decoded
  while (next + BlockSize + 8 <= content.size()) {
    const std::size_t block = next;
    const BlockMasks masks = blockMasks(text + block);
    out.reserveMore(BlockSize + 8);  // the block and a reference that runs past its end
    std::uint8_t* at = out.at();
    if (const std::size_t run = referenceRunLength(masks);
        run != 0 &&
        decodeReferenceRun(text + block, masks.semicolons & ((2ull << (run - 1)) - 1), at)) {
      out.advance(static_cast<std::size_t>(at - out.at()));
      next = block + run;
      continue;
    }
    for (std::uint64_t ampersands = masks.ampersands; ampersands != 0;
         ampersands &= ampersands - 1) {
      const std::size_t amp = block + static_cast<std::size_t>(std::countr_zero(ampersands));
      if (amp < next) continue;  // inside a reference that the general decoder took
      if (amp > next) {          // plain characters stand for themselves
        std::memcpy(at, text + next, amp - next);
        at += amp - next;
      }
      if (const SimpleReference reference = simpleReferenceAt(text + amp); reference.length != 0) {
        *at++ = reference.byte;
        next = amp + reference.length;
        continue;
      }
      out.advance(static_cast<std::size_t>(at - out.at()));
      next = decodeGeneralReference(content, amp, out);
      out.reserveMore(BlockSize + 8);
      at = out.at();
    }
    if (next < block + BlockSize) {
      std::memcpy(at, text + next, block + BlockSize - next);
      at += block + BlockSize - next;
      next = block + BlockSize;
    }
    out.advance(static_cast<std::size_t>(at - out.at()));
  }
  return next;
}

// Standard content: references decoded, then one byte per character.
void decodeStandard(std::string_view content, ByteArray& out) {
  if (content.empty()) throw Error(errc::SubscriptOutOfRange, "Subscript out of range");
  ByteBuffer bytes(content.size());
  // The blocks, then the last characters, too few for a block.
  for (std::size_t i = decodeBlocks(content, bytes); i < content.size();) {
    const std::size_t amp = std::min(content.find('&', i), content.size());
    bytes.append(content.substr(i, amp - i));
    i = amp < content.size() ? decodeReference(content, amp, bytes) : amp;
  }
  out = bytes.take();
}

}  // namespace

void ExtractTransparentData(std::string_view x, ByteArray& out) {
  const std::string_view document(x);
  const auto s = required(find(document, StartTag, 1)) + static_cast<std::int32_t>(StartTag.size());
  const auto g = required(find(document, ">", s));
  const bool base64 = contains(document.substr(s - 1, g - s + 1), "base64");
  // An empty-element tag has empty content, which neither encoding accepts.
  const bool emptyElement = g > s && document[g - 2] == '/';
  std::string_view content;
  if (!emptyElement) {
    const auto e = required(find(document, EndMarker, g + 1));
    content = trimmedWhitespace(document.substr(g, e - g - 1));
  }
  if (base64) {
    Base64Decode(content, out);
  } else {
    decodeStandard(content, out);
  }
}

}  // namespace wctp
