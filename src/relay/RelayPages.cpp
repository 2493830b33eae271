/*
 * Makes the identifiers and the small JSON record that tie a page in the relay to its sender, and
 * reads them back. Message identifiers are digests of their inputs, so the same inputs give the
 * same identifier again. Three pairs undo each other: forwardGateway with senderOfGateway,
 * successorId with splitSuccessorId, and PageOrigin::text with PageOrigin::of. A change to one
 * half needs the matching change in the other.
 */
#include "relay/RelayPages.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/PasswordHash.h"
#include "platform/SodiumBase64.h"
#include "wctp/platform/JsonPropertyBag.h"

namespace wctp::relay {

namespace {

constexpr std::string_view ForwardPrefix = "sender:";
constexpr char Digits[] = "0123456789abcdefghijklmnopqrstuv";

/// bytes in base 32, five bits a digit.
std::string base32(std::string_view bytes) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    // Old bits may fall off the top: at most 4 are still pending when 8 more arrive, so only the
    // low 12 matter.
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += Digits[(buffer >> bits) & 31];
    }
  }
  // Left-over bits are filled with zeros on the right. One byte 0xFF gives 31 and then 11100,
  // which is 28: "vs".
  if (bits > 0) out += Digits[(buffer << (5 - bits)) & 31];
  return out;
}

// The parts "ab" and "c" join to "2:ab1:c", but "a" and "bc" to "1:a2:bc", so their digests
// differ.
std::string digestOf(std::initializer_list<std::string_view> parts, std::size_t size) {
  std::string joined;
  for (const auto part : parts) {
    // Lengths first: no two lists of parts join to the same text.
    joined += std::to_string(part.size());
    joined += ':';
    joined += part;
  }
  return base32(blake2b(joined, size));
}

}  // namespace

std::string forwardGateway(std::string_view senderId) {
  return std::string(ForwardPrefix) + std::string(senderId);
}

// A text shorter than the prefix is simply no match. The bare prefix gives an empty identifier,
// not nullopt.
std::optional<std::string> senderOfGateway(std::string_view gateway) {
  if (gateway.substr(0, ForwardPrefix.size()) != ForwardPrefix) return std::nullopt;
  return std::string(gateway.substr(ForwardPrefix.size()));
}

std::string relayMessageId(std::string_view senderId, std::string_view senderMessageId) {
  // 128 bits of BLAKE2b in 26 digits: within the 32 characters gateways take.
  return digestOf({"page", senderId, senderMessageId}, 16);
}

std::string successorId(std::string_view firstId, int number) {
  return std::string(firstId) + "-" + std::to_string(number);
}

// Only a number of 2 or more after the last dash counts: "abc-2" gives "abc" and 2, while "abc-1",
// "abc-2x" or a number too large for int come back whole with 1. The digits of base32 include no
// dash, so a digest cannot be mistaken for a successor.
std::pair<std::string, int> splitSuccessorId(std::string_view id) {
  const auto dash = id.rfind('-');
  if (dash != std::string_view::npos && dash + 1 < id.size()) {
    int number = 0;
    const auto digits = id.substr(dash + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error == std::errc() && end == digits.data() + digits.size() && number >= 2)
      return {std::string(id.substr(0, dash)), number};
  }
  return {std::string(id), 1};
}

// The leading word keeps these digests apart from those of relayMessageId, even for equal inputs.
std::string forwardMessageId(std::string_view relayId, std::string_view document) {
  return digestOf({"forward", relayId, document}, 16);
}

std::string PageOrigin::text() const {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
  nlohmann::ordered_json object{{"sender", sender}};
  // JSON holds UTF-8 only: an identifier of other bytes is kept in Base64.
  if (isValidUtf8(messageId)) {
    object["msgid"] = messageId;
  } else {
    object["msgid64"] = encodeBase64(messageId);
  }
  object["deadline"] = millis;
  object["version"] = version;
  // With the replace handler, bytes in sender or version that are not UTF-8 are substituted; the
  // default handler would throw.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Broken JSON gives no exception but a value that is no object, and so nullopt. Sender, message
// identifier and a whole-number deadline are required, and msgid64 wins over msgid; an absent
// version only becomes empty.
std::optional<PageOrigin> PageOrigin::of(std::string_view text) {
  const auto object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto textAt = [&](const char* key) -> std::optional<std::string> {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto sender = textAt("sender");
  auto messageId = textAt("msgid");
  if (const auto encoded = textAt("msgid64")) messageId = decodeBase64(*encoded);
  const auto deadline = object.find("deadline");
  if (!sender || !messageId || deadline == object.end() || !deadline->is_number_integer())
    return std::nullopt;
  PageOrigin origin;
  origin.sender = *sender;
  origin.messageId = *messageId;
  origin.deadline = OutboxTime(std::chrono::duration_cast<OutboxClock::duration>(
      std::chrono::milliseconds(deadline->get<std::int64_t>())));
  origin.version = textAt("version").value_or("");
  return origin;
}

}  // namespace wctp::relay
