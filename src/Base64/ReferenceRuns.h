// Decoding runs of plain decimal references ("&#72;&#0;&#255;"), the form every writer gives
// standard-encoded bytes in, a block of characters at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace wctp::runs {

inline constexpr std::size_t BlockSize = 64;

/// The bytes at p, the first one the least significant.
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

/// Where the characters of a block that shape references stand: bit k for block[k].
struct BlockMasks {
  std::uint64_t ampersands = 0;
  std::uint64_t hashes = 0;
  std::uint64_t semicolons = 0;
  std::uint64_t digits = 0;
};

/// The masks of the BlockSize characters at block.
BlockMasks blockMasks(const char* block);

/// What a run decoder took: characters from the start of the text, bytes written.
struct Decoded {
  std::size_t characters = 0;
  std::size_t bytes = 0;
};

/// Decodes the references of one to three digits with a value below 256 that text starts with,
/// whole blocks at a time, reading nothing at or past text + size. Writes their bytes at out,
/// which has room for size / 4 + 16. Stops before the first block that holds anything else; the
/// characters taken end just past a ";" (or are none).
using Decoder = Decoded (*)(const char* text, std::size_t size, std::uint8_t* out);

/// The decoder for any processor.
Decoded decodePortably(const char* text, std::size_t size, std::uint8_t* out);

/// Every decoder this processor can run, the fastest first.
std::span<const Decoder> availableDecoders();

/// The fastest decoder this processor can run.
inline Decoder fastestDecoder() {
  return availableDecoders().front();
}

}  // namespace wctp::runs
