#include "client/PageDocument.h"

#include "modWCTP/Documents.h"

namespace wctp {

namespace {

/// Element content with the characters that would end or open markup written as references.
Text content(std::string_view value) {
  Text text;
  text.reserve(value.size());
  for (const char c : value) {
    if (c == '&') {
      text += "&amp;";
    } else if (c == '<') {
      text += "&lt;";
    } else if (c == '>') {
      text += "&gt;";
    } else {
      text += c;
    }
  }
  return text;
}

TextArray choicesOf(const TextContent& text) {
  if (text.choices.empty()) return {};
  std::vector<Text> choices;
  choices.reserve(text.choices.size());
  for (const auto& choice : text.choices) choices.push_back(content(choice));
  return TextArray(0, std::move(choices));
}

/// What the options and the page's controls add to a document of kind, checked against it.
SubmitExtras extrasOf(const ClientOptions& options, const WctpMessageOptions& controls,
                      ExtrasKind kind) {
  SubmitExtras extras;
  // The client originator of the 1.0 DTD has no security code.
  if (kind != ExtrasKind::Client) extras.securityCode = options.securityCode;
  extras.miscInfo = options.miscInfo;
  extras.transactionID = controls.transactionID;
  extras.sendResponsesToID = controls.sendResponsesToID;
  extras.deliveryAfter = controls.deliveryAfter;
  extras.deliveryBefore = controls.deliveryBefore;
  extras.authorizationCode = controls.authorizationCode;
  CheckExtras(extras, kind);
  return extras;
}

}  // namespace

Text BuildPageDocument(const Page& page, const ClientOptions& options) {
  const auto flags = static_cast<std::int32_t>(page.flags);
  const Text device = AttributeText(page.device);
  const Text messageId = AttributeText(page.messageId);
  const Text sender = AttributeText(options.senderId);
  const auto extras =
      extrasOf(options, page.controls, page.transient ? ExtrasKind::Client : ExtrasKind::Request);
  if (const auto* text = std::get_if<TextContent>(&page.content)) {
    if (page.transient)
      return BuildSubmitClientMessage(content(text->text), device, flags, choicesOf(*text), sender,
                                      extras);
    return BuildSubmitRequest(content(text->text), messageId, device, flags, choicesOf(*text),
                              sender, extras);
  }
  const auto& binary = std::get<BinaryContent>(page.content);
  const bool base64 = binary.encoding == BinaryEncoding::Base64;
  if (page.transient)
    return BuildBinarySubmitClientMessage(binary.bytes, device, flags, binary.flexSuite, base64,
                                          sender, extras);
  return BuildBinarySubmitRequest(binary.bytes, messageId, device, flags, binary.flexSuite, base64,
                                  sender, extras);
}

Text BuildQueryDocument(const Text& device, const Text& trackingNumber,
                        const ClientOptions& options) {
  return BuildClientQuery(AttributeText(device), AttributeText(trackingNumber),
                          AttributeText(options.senderId));
}

Text BuildLookupDocument(const Text& messageId, const Text& device, const ClientOptions& options) {
  return BuildLookupSubscriber(AttributeText(messageId), AttributeText(device),
                               AttributeText(options.senderId),
                               extrasOf(options, {}, ExtrasKind::Lookup));
}

}  // namespace wctp
