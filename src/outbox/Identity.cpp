// The names that must be unique beyond this process: message identifiers and worker owners.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "outbox/Owners.h"
#include "wctp/Outbox.h"

namespace wctp {

namespace {

constexpr char Digits[] = "0123456789abcdefghijklmnopqrstuv";

/// value in base 32, width digits, most significant first.
void appendBase32(std::string& out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 5; shift >= 0; shift -= 5) out += Digits[(value >> shift) & 31];
}

/// The start of a process in clock ticks since boot: with the PID it names one process of this
/// host, even after the PID is reused. Empty when there is no such process.
std::string processStart(const std::string& pid = "self") {
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return {};
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may hold blanks: count the fields after its end.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return "0";
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int n = 3; n <= 22 && fields >> field; ++n)
    if (n == 22) return field;
  return "0";
}

std::string hostName() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return host.data();
}

}  // namespace

std::string outboxMessageId() {
  // 50 bits of milliseconds keep identifiers roughly in time order; 80 bits from the system's
  // generator, drawn afresh for each one (a forked process shares no state with its parent),
  // make two processes of any machines meet with no real chance.
  std::array<unsigned char, 10> bits{};
  if (::getentropy(bits.data(), bits.size()) != 0) {
    std::random_device device;
    for (auto& byte : bits) byte = static_cast<unsigned char>(device());
  }
  std::uint64_t high = 0, low = 0;
  for (int i = 0; i < 8; ++i) high = high << 8 | bits[i];
  for (int i = 8; i < 10; ++i) low = low << 8 | bits[i];
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string id;
  id.reserve(26);
  appendBase32(id, static_cast<std::uint64_t>(millis), 10);
  appendBase32(id, high >> 4, 12);
  appendBase32(id, (high & 0xF) << 16 | low, 4);
  return id;
}

std::string outboxOwnerName() {
  return hostName() + "/" + std::to_string(::getpid()) + "/" + processStart();
}

namespace outbox {

bool ownerIsGone(const std::string& owner) {
  const auto start = owner.rfind('/');
  if (start == std::string::npos || start == 0) return false;
  const auto pid = owner.rfind('/', start - 1);
  if (pid == std::string::npos || owner.compare(0, pid, hostName()) != 0) return false;
  const auto number = owner.substr(pid + 1, start - pid - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  return processStart(number) != owner.substr(start + 1);
}

}  // namespace outbox

}  // namespace wctp
