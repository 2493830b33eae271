#include "client/PageDocument.h"

#include "modWCTP/Documents.h"

namespace wctp {

namespace {

/// value with the characters that would end or open markup written as references: & and < always,
/// > in content, " in attribute values.
Text escaped(std::string_view value, bool attribute) {
  Text text;
  text.reserve(value.size());
  for (const char c : value) {
    if (c == '&') {
      text += "&amp;";
    } else if (c == '<') {
      text += "&lt;";
    } else if (c == '>' && !attribute) {
      text += "&gt;";
    } else if (c == '"' && attribute) {
      text += "&quot;";
    } else {
      text += c;
    }
  }
  return text;
}

Text content(std::string_view value) {
  return escaped(value, false);
}
Text attribute(std::string_view value) {
  return escaped(value, true);
}

TextArray choicesOf(const TextContent& text) {
  if (text.choices.empty()) return {};
  std::vector<Text> choices;
  choices.reserve(text.choices.size());
  for (const auto& choice : text.choices) choices.push_back(content(choice));
  return TextArray(0, std::move(choices));
}

}  // namespace

Text BuildPageDocument(const Page& page, const Text& senderId) {
  const auto flags = static_cast<std::int32_t>(page.flags);
  const Text device = attribute(page.device);
  const Text messageId = attribute(page.messageId);
  const Text sender = attribute(senderId);
  if (const auto* text = std::get_if<TextContent>(&page.content)) {
    if (page.transient)
      return BuildSubmitClientMessage(content(text->text), device, flags, choicesOf(*text), sender);
    return BuildSubmitRequest(content(text->text), messageId, device, flags, choicesOf(*text),
                              sender);
  }
  const auto& binary = std::get<BinaryContent>(page.content);
  const bool base64 = binary.encoding == BinaryEncoding::Base64;
  if (page.transient)
    return BuildBinarySubmitClientMessage(binary.bytes, device, flags, binary.flexSuite, base64,
                                          sender);
  return BuildBinarySubmitRequest(binary.bytes, messageId, device, flags, binary.flexSuite, base64,
                                  sender);
}

Text BuildQueryDocument(const Text& device, const Text& trackingNumber, const Text& senderId) {
  return BuildClientQuery(attribute(device), attribute(trackingNumber), attribute(senderId));
}

}  // namespace wctp
