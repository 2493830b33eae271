// Reading the first wctp-TransparentData element of a received document into bytes.
//
// The content is read where it stands in the document, as a view, and decoded in one pass.
// Standard content is almost always one decimal reference per byte ("&#72;&#0;&#255;"): the run
// of such references that the content starts with goes to the fastest run decoder the processor
// has (Base64/ReferenceRuns.h) before the end tag is even looked for. Whatever follows is read
// in blocks of 64 characters: runs again go to the run decoder, other blocks reference by
// reference, and whatever is not a plain decimal reference goes through the general decoder of
// XML references. The bytes are written straight into the result, sized a window at a time.
#include "Base64/TransparentData.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "Base64/Base64.h"
#include "Base64/ReferenceRuns.h"
#include "modWCTP/TextDecoding.h"
#include "modWCTP/TextSearch.h"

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

// Decoded bytes, written straight into the result: it is sized a window at a time, so the
// zeros that sizing writes are still in the nearest cache when the bytes overwrite them, and the
// result is never copied.
class ByteBuffer {
 public:
  static constexpr std::size_t Window = 8192;

  /// Expects about expected bytes in all; reserving them touches no memory.
  explicit ByteBuffer(std::size_t expected) { bytes_.reserve(expected); }

  /// Makes room for n more bytes, to be written at at(): a window, or what is left of the bytes
  /// expected when they hold n.
  void reserveMore(std::size_t n) {
    if (used_ + n <= bytes_.size()) return;
    const std::size_t window = used_ + std::max(n, Window);
    bytes_.resize(used_ + n <= bytes_.capacity() ? std::min(window, bytes_.capacity()) : window);
  }
  /// The bytes that can be written at at() without reserving more.
  std::size_t room() const { return bytes_.size() - used_; }
  std::uint8_t* at() { return bytes_.data() + used_; }
  /// Counts the n bytes written at at().
  void advance(std::size_t n) { used_ += n; }
  void put(std::uint8_t byte) {
    reserveMore(1);
    bytes_[used_++] = byte;
  }
  void append(std::string_view text) {
    reserveMore(text.size());
    std::memcpy(at(), text.data(), text.size());
    used_ += text.size();
  }
  ByteArray take() {
    bytes_.resize(used_);
    // An estimate far above what came is not left to the caller.
    if (bytes_.capacity() > 2 * bytes_.size() + 4096) bytes_.shrink_to_fit();
    return std::move(bytes_);
  }

 private:
  ByteArray bytes_;       // the bytes so far, then room for more
  std::size_t used_ = 0;  // how many of bytes_ are decoded bytes
};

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
  const std::uint64_t word = runs::loadLittleEndian<std::uint64_t>(p);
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

// Decodes the run of simple references that text starts with, as far as the decoder takes it,
// in windows of whole blocks whose bytes fit the room made for them; the characters it took.
std::size_t decodeRun(runs::Decoder decoder, std::string_view text, ByteBuffer& out) {
  constexpr std::size_t Slack = 16;  // what the decoder may write past its bytes
  std::size_t taken = 0;
  for (;;) {
    out.reserveMore(Slack + runs::BlockSize / 4);  // a block gives at most a byte per four
    const std::size_t window =
        std::min(text.size() - taken, (out.room() - Slack) * 4) / runs::BlockSize * runs::BlockSize;
    if (window == 0) return taken;
    const runs::Decoded decoded = decoder(text.data() + taken, window, out.at());
    out.advance(decoded.bytes);
    taken += decoded.characters;
    // A block that is not part of the run leaves at least a block of the window untaken.
    if (decoded.characters + runs::BlockSize <= window) return taken;
  }
}

// Decodes content from position from on, block by block while eight characters from every "&"
// of a block stay readable; returns where the blocks end. Runs of simple references go to the
// run decoder; any other block is read reference by reference.
std::size_t decodeBlocks(std::string_view content, std::size_t from, ByteBuffer& out,
                         runs::Decoder decoder) {
  const char* const text = content.data();
  std::size_t next = from;  // everything before it is decoded
  while (next + runs::BlockSize + 8 <= content.size()) {
    if (const std::size_t run = decodeRun(decoder, content.substr(next), out); run != 0) {
      next += run;
      continue;
    }
    const std::size_t block = next;
    const runs::BlockMasks masks = runs::blockMasks(text + block);
    out.reserveMore(runs::BlockSize + 8);  // the block and a reference that runs past its end
    std::uint8_t* at = out.at();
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
      out.reserveMore(runs::BlockSize + 8);
      at = out.at();
    }
    if (next < block + runs::BlockSize) {
      std::memcpy(at, text + next, block + runs::BlockSize - next);
      at += block + runs::BlockSize - next;
      next = block + runs::BlockSize;
    }
    out.advance(static_cast<std::size_t>(at - out.at()));
  }
  return next;
}

[[noreturn]] void emptyContent() {
  throw Error(errc::SubscriptOutOfRange, "Subscript out of range");
}

bool isBlank(char c) {
  return c == '\r' || c == '\n' || c == '\t' || c == ' ';
}

// Standard content of the element whose start tag ends just before document[from]: references
// decoded, then one byte per character. The run of references that the content starts with
// is decoded before the end tag is looked for, since a run never holds a "<": the document is
// read once.
void extractStandard(std::string_view document, std::size_t from, ByteArray& out,
                     runs::Decoder decoder) {
  std::size_t begin = from;
  while (begin < document.size() && isBlank(document[begin])) ++begin;
  ByteBuffer bytes((document.size() - begin) / 4 + 16);
  const std::size_t runEnd = begin + decodeRun(decoder, document.substr(begin), bytes);
  const auto e = required(find(document, EndMarker, static_cast<std::int32_t>(runEnd) + 1));
  // Only the end can have blanks to trim; it lies past the run, which ends with a ";".
  const std::string_view content =
      trimmedWhitespace(document.substr(begin, static_cast<std::size_t>(e) - 1 - begin));
  if (content.empty()) emptyContent();
  // The blocks, then the last characters, too few for a block.
  for (std::size_t i = decodeBlocks(content, runEnd - begin, bytes, decoder); i < content.size();) {
    const std::size_t amp = std::min(content.find('&', i), content.size());
    bytes.append(content.substr(i, amp - i));
    i = amp < content.size() ? decodeReference(content, amp, bytes) : amp;
  }
  out = bytes.take();
}

}  // namespace

void ExtractTransparentData(std::string_view x, ByteArray& out, UnnamedEncoding unnamed) {
  ExtractTransparentData(x, out, runs::fastestDecoder(), unnamed);
}

void ExtractTransparentData(std::string_view x, ByteArray& out, runs::Decoder decoder,
                            UnnamedEncoding unnamed) {
  const std::string_view document(x);
  const auto s = required(find(document, StartTag, 1)) + static_cast<std::int32_t>(StartTag.size());
  const auto g = required(find(document, ">", s));
  const auto tag = document.substr(s - 1, g - s + 1);
  const bool base64 = contains(tag, "base64") ||
                      (unnamed == UnnamedEncoding::Base64 && !contains(tag, "encoding="));
  // An empty-element tag has empty content, which neither encoding accepts.
  if (g > s && document[g - 2] == '/') {
    if (base64) {
      Base64Decode({}, out);
      return;
    }
    emptyContent();
  }
  if (!base64) {
    extractStandard(document, static_cast<std::size_t>(g), out, decoder);
    return;
  }
  const auto e = required(find(document, EndMarker, g + 1));
  Base64Decode(trimmedWhitespace(document.substr(g, e - g - 1)), out);
}

}  // namespace wctp
