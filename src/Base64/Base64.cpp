// The Base64 codec of transparent data: standard alphabet, "=" padding, no line breaks.
//
// Both directions are table-driven and word-wide: the encoder turns 12 bits into two characters
// with one lookup and reads six bytes per 64-bit load; the decoder turns four characters into 24
// bits with four lookups into pre-shifted tables whose entries for characters outside the alphabet
// carry a flag bit, so one test per group tells the common case from the lenient one.
#include "Base64/Base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace wctp {

namespace {

constexpr std::string_view Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> DecodeTable = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t value = 0; value < Alphabet.size(); ++value) {
    table[static_cast<unsigned char>(Alphabet[value])] = static_cast<std::int8_t>(value);
  }
  return table;
}();

// ---- Encoding -------------------------------------------------------------------------

// The two characters of every 12-bit value, most significant sextet first.
using CharacterPair = std::array<char, 2>;
constexpr std::array<CharacterPair, 4096> PairTable = [] {
  std::array<CharacterPair, 4096> table{};
  for (std::size_t value = 0; value < table.size(); ++value) {
    table[value] = {Alphabet[value >> 6], Alphabet[value & 63]};
  }
  return table;
}();

// The value whose bytes in memory read most significant first (an involution).
std::uint64_t storeBigEndian64(std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) {
#if defined(__GNUC__) || defined(__clang__)
    value = __builtin_bswap64(value);
#else
    value = (value & 0x00000000FFFFFFFFull) << 32 | (value & 0xFFFFFFFF00000000ull) >> 32;
    value = (value & 0x0000FFFF0000FFFFull) << 16 | (value & 0xFFFF0000FFFF0000ull) >> 16;
    value = (value & 0x00FF00FF00FF00FFull) << 8 | (value & 0xFF00FF00FF00FF00ull) >> 8;
#endif
  }
  return value;
}

// The eight bytes at p as one big-endian number.
std::uint64_t loadBigEndian64(const std::uint8_t* p) {
  std::uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return storeBigEndian64(value);
}

void putPair(char*& at, std::uint64_t twelveBits) {
  std::memcpy(at, PairTable[twelveBits & 0xFFF].data(), 2);
  at += 2;
}

// The eight characters of the six bytes at p (a load of eight, so two more must be readable).
void encodeSix(const std::uint8_t* p, char*& at) {
  const std::uint64_t v = loadBigEndian64(p);
  putPair(at, v >> 52);
  putPair(at, v >> 40);
  putPair(at, v >> 28);
  putPair(at, v >> 16);
}

void encodeThree(const std::uint8_t* p, char*& at) {
  const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  putPair(at, v >> 12);
  putPair(at, v);
}

// ---- Decoding -------------------------------------------------------------------------

// Any entry with this bit marks a character outside the alphabet.
constexpr std::uint32_t NotInAlphabet = 1u << 24;

// Table k holds each character's sextet already shifted to its place in a group of four.
using GroupTable = std::array<std::uint32_t, 256>;
constexpr GroupTable groupTable(int shift) {
  GroupTable table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    const int value = DecodeTable[c];
    table[c] = value < 0 ? NotInAlphabet : static_cast<std::uint32_t>(value) << shift;
  }
  return table;
}
constexpr std::array<GroupTable, 4> GroupTables = {groupTable(18), groupTable(12), groupTable(6),
                                                   groupTable(0)};

// The 24 bits of the four characters at p, or a value with NotInAlphabet set.
std::uint32_t decodeGroup(const char* p) {
  const auto at = [p](int k) { return static_cast<unsigned char>(p[k]); };
  return GroupTables[0][at(0)] | GroupTables[1][at(1)] | GroupTables[2][at(2)] |
         GroupTables[3][at(3)];
}

void putThree(std::uint8_t*& at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 16);
  at[1] = static_cast<std::uint8_t>(v >> 8);
  at[2] = static_cast<std::uint8_t>(v);
  at += 3;
}

// Stores the six bytes of 48 bits with one write of eight: two bytes of room must follow.
void putSix(std::uint8_t*& at, std::uint64_t v) {
  const std::uint64_t bigEndian = storeBigEndian64(v << 16);
  std::memcpy(at, &bigEndian, sizeof bigEndian);
  at += 6;
}

// Decodes the longest run of whole groups from the start of in, eight characters at a time while
// they last; stops before the first group holding a character outside the alphabet.
std::size_t decodeWholeGroups(std::string_view in, std::uint8_t*& out) {
  std::uint8_t* at = out;  // a local, so the byte stores need not reload it
  std::size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    const std::uint32_t first = decodeGroup(in.data() + i);
    const std::uint32_t second = decodeGroup(in.data() + i + 4);
    if ((first | second) & NotInAlphabet) break;
    putSix(at, std::uint64_t{first} << 24 | second);
  }
  for (; i + 4 <= in.size(); i += 4) {
    const std::uint32_t group = decodeGroup(in.data() + i);
    if (group & NotInAlphabet) break;
    putThree(at, group);
  }
  out = at;
  return i;
}

[[noreturn]] void subscriptOutOfRange() {
  throw Error(errc::SubscriptOutOfRange, "Subscript out of range");
}

}  // namespace

void Base64Encode(const ByteArray& bytes, Text& out) {
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* at = out.data() + start;
  const std::uint8_t* const in = bytes.data();

  std::size_t i = 0;
  for (; i + 8 <= n; i += 6) encodeSix(in + i, at);
  for (; i + 3 <= n; i += 3) encodeThree(in + i, at);
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 4;
    putPair(at, v);
    *at++ = '=';
    *at++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 8 | std::uint32_t{in[i + 1]}) << 2;
    *at++ = Alphabet[v >> 12];
    putPair(at, v);
    *at++ = '=';
  }
}

Text Base64EncodeChar(std::int32_t c) {
  if (c < 0 || c > 63) return Text();
  return Text(1, Alphabet[static_cast<std::size_t>(c)]);
}

void Base64Decode(std::string_view t, ByteArray& out) {
  // Room for every group, short or not, and for the wide stores of the last whole groups.
  ByteArray bytes(t.size() / 4 * 3 + 8);
  std::uint8_t* at = bytes.data();
  std::uint32_t group = 0;
  int inGroup = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    // Whole groups of significant characters, the usual case, go at full width.
    if (inGroup == 0) {
      i += decodeWholeGroups(t.substr(i), at);
      if (i == t.size()) break;
    }
    const int v = DecodeTable[static_cast<unsigned char>(t[i++])];
    if (v < 0) continue;  // padding, line breaks, blanks and strays are dropped
    group = group << 6 | static_cast<std::uint32_t>(v);
    if (++inGroup == 4) {
      putThree(at, group);
      group = 0;
      inGroup = 0;
    }
  }
  if (at == bytes.data() && inGroup < 2) subscriptOutOfRange();  // out stays as it was
  if (inGroup == 3) {
    const std::uint32_t v = group >> 2;  // the two bits a short group carries over are dropped
    *at++ = static_cast<std::uint8_t>(v >> 8);
    *at++ = static_cast<std::uint8_t>(v);
  } else if (inGroup == 2) {
    *at++ = static_cast<std::uint8_t>(group >> 4);
  }
  bytes.resize(static_cast<std::size_t>(at - bytes.data()));
  out = std::move(bytes);
  // A lone character after the complete groups cannot make a byte; those groups stay decoded.
  if (inGroup == 1) subscriptOutOfRange();
}

std::int16_t Base64DecodeChar(char c) {
  return DecodeTable[static_cast<unsigned char>(c)];
}

}  // namespace wctp
