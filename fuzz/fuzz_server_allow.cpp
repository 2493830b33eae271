// The ServerAllow ranges: a range of a list holds its own address and exactly the addresses that
// share its leading bits, in IPv4, IPv6 and IPv4-mapped form.
//
// Input: the list, then after a line end the addresses to look up, one a line.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "Harness.h"
#include "modWCTP/AddressRange.h"

namespace wctp::fuzz {
namespace {

constexpr std::size_t LinesLooked = 16;

using Bytes = std::array<std::uint8_t, 16>;

std::string v6Text(const Bytes& bytes) {
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

bool sharesLeadingBits(const Bytes& a, const Bytes& b, int bits) {
  for (int bit = 0; bit < bits; ++bit) {
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

// The range holds its prefix, and an address one bit away from it exactly when that bit lies
// past the range's leading bits; IPv4 ranges hold their addresses in dotted form too.
void checkRange(const AddressRange& range, std::uint8_t flip) {
  check(range.bits >= 0 && range.bits <= 128, "a range of more than 128 bits");
  check(range.contains(v6Text(range.prefix)), "a range does not hold its own prefix");
  auto other = range.prefix;
  const int bit = flip % 128;
  other[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  check(range.contains(v6Text(other)) == (bit >= range.bits),
        "a range holds an address one bit away against its leading bits");
  const bool mapped =
      std::all_of(other.begin(), other.begin() + 10, [](auto b) { return b == 0; }) &&
      other[10] == 0xff && other[11] == 0xff;
  if (mapped) {
    char dotted[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, other.data() + 12, dotted, sizeof dotted);
    check(range.contains(dotted) == (bit >= range.bits), "IPv4 and IPv4-mapped forms differ");
  }
}

// An address is held when its bytes share the range's leading bits.
void checkAddress(const AddressRange& range, const std::string& address) {
  Bytes bytes{};
  in_addr v4{};
  in6_addr v6{};
  bool readable = true;
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &v4, 4);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
  } else {
    readable = false;
  }
  check(range.contains(address) == (readable && sharesLeadingBits(bytes, range.prefix, range.bits)),
        "an address held against the range's leading bits");
}

}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp;
  using namespace wctp::fuzz;
  const auto input = asView(data, size);
  const auto listEnd = std::min(input.find('\n'), input.size());
  const auto list = input.substr(0, listEnd);
  const auto ranges = parseAddressRanges(list);
  if (!ranges) return 0;
  std::vector<std::string> addresses;
  for (auto rest = input.substr(std::min(listEnd + 1, input.size()));
       !rest.empty() && addresses.size() < LinesLooked;) {
    const auto end = std::min(rest.find('\n'), rest.size());
    addresses.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  for (std::size_t i = 0; i < ranges->size() && i < LinesLooked; ++i) {
    const auto& range = (*ranges)[i];
    checkRange(range, static_cast<std::uint8_t>(size + i));
    for (const auto& address : addresses) checkAddress(range, address);
  }
  return 0;
}
