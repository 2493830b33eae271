// The Base64 codec of transparent data: standard alphabet, "=" padding, no line breaks.
#include "Base64/Base64.h"

#include <array>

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

[[noreturn]] void subscriptOutOfRange() {
  throw Error(errc::SubscriptOutOfRange, "Subscript out of range");
}

}  // namespace

void Base64Encode(const ByteArray& bytes, Text& out) {
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* at = out.data() + start;
  const auto put = [&at](std::uint32_t sextet) { *at++ = Alphabet[sextet & 63]; };

  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 |
                            std::uint32_t{bytes[i + 2]};
    put(v >> 18);
    put(v >> 12);
    put(v >> 6);
    put(v);
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 4;
    put(v >> 6);
    put(v);
    *at++ = '=';
    *at++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 8 | std::uint32_t{bytes[i + 1]}) << 2;
    put(v >> 12);
    put(v >> 6);
    put(v);
    *at++ = '=';
  }
}

Text Base64EncodeChar(std::int32_t c) {
  if (c < 0 || c > 63) return Text();
  return Text(1, Alphabet[static_cast<std::size_t>(c)]);
}

void Base64Decode(const Text& t, ByteArray& out) {
  ByteArray bytes(t.size() / 4 * 3 + 2);  // room for every group, short or not
  std::uint8_t* at = bytes.data();
  const auto value = [&t](std::size_t i) { return DecodeTable[static_cast<unsigned char>(t[i])]; };
  std::uint32_t group = 0;
  int inGroup = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    // Four significant characters in a row, the usual case, go as one group.
    if (inGroup == 0 && i + 4 <= t.size()) {
      const int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
      if ((a | b | c | d) >= 0) {
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        *at++ = static_cast<std::uint8_t>(v >> 16);
        *at++ = static_cast<std::uint8_t>(v >> 8);
        *at++ = static_cast<std::uint8_t>(v);
        i += 4;
        continue;
      }
    }
    const int v = value(i++);
    if (v < 0) continue;  // padding, line breaks, blanks and strays are dropped
    group = group << 6 | static_cast<std::uint32_t>(v);
    if (++inGroup == 4) {
      *at++ = static_cast<std::uint8_t>(group >> 16);
      *at++ = static_cast<std::uint8_t>(group >> 8);
      *at++ = static_cast<std::uint8_t>(group);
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
