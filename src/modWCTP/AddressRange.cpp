#include "modWCTP/AddressRange.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

#include "wctp/Settings.h"

namespace wctp {

namespace {

/// The address as 16 bytes, IPv4 mapped into IPv6; nullopt when it is neither.
std::optional<std::array<std::uint8_t, 16>> addressBytes(std::string_view text, bool& isV4) {
  // inet_pton needs a terminating zero, which a string_view need not have.
  const std::string terminated(text);
  std::array<std::uint8_t, 16> bytes{};
  in_addr v4{};
  if (::inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
    isV4 = true;
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &v4, 4);
    return bytes;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) {
    isV4 = false;
    std::memcpy(bytes.data(), &v6, 16);
    return bytes;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AddressRange> AddressRange::parse(std::string_view text) {
  const auto slash = text.find('/');
  bool isV4 = false;
  const auto bytes = addressBytes(text.substr(0, slash), isV4);
  if (!bytes) return std::nullopt;
  const int width = isV4 ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // from_chars accepts a minus sign and stops at the first non-digit, so "/-1" and "/24x" are
    // caught here, as is "/33" for IPv4.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || bits < 0 ||
        bits > width)
      return std::nullopt;
  }
  AddressRange range;
  range.prefix = *bytes;
  range.bits = bits + (128 - width);
  return range;
}

bool AddressRange::contains(std::string_view address) const {
  bool isV4 = false;
  const auto bytes = addressBytes(address, isV4);
  if (!bytes) return false;
  // With bits at 0, as from "::/0", any readable address matches, IPv4 included.
  for (int bit = 0; bit < bits; ++bit) {
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if (((*bytes)[bit / 8] & mask) != (prefix[bit / 8] & mask)) return false;
  }
  return true;
}

std::optional<std::vector<AddressRange>> parseAddressRanges(std::string_view list) {
  std::vector<AddressRange> ranges;
  const auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
  std::size_t at = 0;
  while (at < list.size()) {
    if (separator(list[at])) {
      ++at;
      continue;
    }
    auto end = at;
    while (end < list.size() && !separator(list[end])) ++end;
    const auto range = AddressRange::parse(list.substr(at, end - at));
    if (!range) return std::nullopt;
    ranges.push_back(*range);
    at = end;
  }
  // An empty list, or one of separators alone, gives an empty vector, not nullopt.
  return ranges;
}

bool IsAddressRangeList(std::string_view list) {
  return parseAddressRanges(list).has_value();
}

}  // namespace wctp
