// Ranges of peer addresses written as CIDR ("192.0.2.0/24", "2001:db8::/32", or one address).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace wctp {

struct AddressRange {
  std::array<std::uint8_t, 16> prefix{};  ///< IPv4 ranges as IPv4-mapped IPv6
  int bits = 0;                           ///< leading bits that must match, of 128

  /// The range written as text; nullopt when it cannot be read.
  static std::optional<AddressRange> parse(std::string_view text);
  /// The address (IPv4 or IPv6 text, IPv4-mapped IPv6 included) lies in the range.
  bool contains(std::string_view address) const;
};

/// Every range of a list separated by commas or blanks; nullopt when one cannot be read.
std::optional<std::vector<AddressRange>> parseAddressRanges(std::string_view list);

}  // namespace wctp
