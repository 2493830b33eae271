/*
 * Turns pages, queries and the client's options into WCTP documents. Page and option strings pass
 * through one Values object, which either escapes them or leaves them as given, before a Build
 * function of modWCTP assembles the document. Binary payloads, flags and the envelope are handed
 * on without that step. The page builders first choose by the kind of content, and by whether a
 * single page is transient, then add the controls and options as extras. Nothing is kept between
 * calls, and failures leave as exceptions.
 */
#include "client/PageDocument.h"

#include "modWCTP/Documents.h"

namespace wctp {

namespace {

/// Element content with the characters that would end or open markup written as references.
Text content(std::string_view value) {
  // Quotes are left out of the set because they can end an attribute value but not element
  // content; attributes go through AttributeText instead.
  return EscapeXml(value, "&<>");
}

/// How the page's own values go into a document: escaped, or as given when they are XML already.
struct Values {
  // Taken from the client's options. When set, the caller answers for the escaping, as nothing
  // here checks it: "R&amp;D" passes through unchanged, where escaping it again would give
  // "R&amp;amp;D".
  bool verbatim;
  Text text(std::string_view value) const { return verbatim ? Text(value) : content(value); }
  Text attribute(const Text& value) const { return verbatim ? value : AttributeText(value); }
};

/// The choices of text, paired with the replies of controls when there are any.
Choices choicesOf(const TextContent& text, const WctpMessageOptions& controls,
                  const Values& values) {
  // A reply answers a choice, so replies on their own are refused with InvalidCall, while a text
  // with neither yields empty Choices.
  if (text.choices.empty()) {
    if (!controls.replyChoices.empty())
      throw Error(errc::InvalidCall, "replies for a page without choices");
    return {};
  }
  std::vector<Text> choices, replies;
  choices.reserve(text.choices.size());
  for (const auto& choice : text.choices) choices.push_back(values.text(choice));
  // Replies keep the order of the controls and get the same escaping as the choices, so both lists
  // reach the pairing in one form.
  for (const auto& reply : controls.replyChoices) replies.push_back(values.text(reply));
  return PairedChoices(TextArray(0, std::move(choices)), replies);
}

/// What the options and the page's controls add to a document of kind, checked against it.
SubmitExtras extrasOf(const ClientOptions& options, const WctpMessageOptions& controls,
                      ExtrasKind kind) {
  return ExtrasOf(controls, kind, options.securityCode, options.miscInfo);
}

}  // namespace

Text BuildPageDocument(const Page& page, const ClientOptions& options, const Envelope& envelope) {
  // A ready document returns before anything else is read, so flags, controls, sender, security
  // code and envelope have no effect on it.
  if (const auto* ready = std::get_if<DocumentContent>(&page.content)) return ready->document;
  const auto flags = static_cast<std::int32_t>(page.flags);
  const Values values{options.verbatim};
  const Text device = values.attribute(page.device);
  const Text messageId = values.attribute(page.messageId);
  const Text sender = values.attribute(options.senderId);
  // Worked out before the content is looked at, so controls that do not suit the kind of document
  // fail for text and binary pages alike.
  const auto extras =
      extrasOf(options, page.controls, page.transient ? ExtrasKind::Client : ExtrasKind::Request);
  if (const auto* text = std::get_if<TextContent>(&page.content)) {
    // A client message is built without the message ID; only the request below carries it.
    if (page.transient)
      return BuildSubmitClientMessage(values.text(text->text), device, flags,
                                      choicesOf(*text, page.controls, values), sender, extras,
                                      envelope);
    return BuildSubmitRequest(values.text(text->text), messageId, device, flags,
                              choicesOf(*text, page.controls, values), sender, extras, envelope);
  }
  // Reached only when the content is neither ready-made nor text; std::get throws
  // std::bad_variant_access for an alternative other than binary.
  const auto& binary = std::get<BinaryContent>(page.content);
  const bool base64 = binary.encoding == BinaryEncoding::Base64;
  if (page.transient)
    return BuildBinarySubmitClientMessage(binary.bytes, device, flags, binary.flexSuite, base64,
                                          sender, extras, envelope);
  return BuildBinarySubmitRequest(binary.bytes, messageId, device, flags, binary.flexSuite, base64,
                                  sender, extras, envelope);
}

// Keeps the order and number of page.devices, duplicates included, and applies the same escaping
// as the document. BuildMultiPageDocument takes its recipients from here, so a caller can match
// names against the document as it was written.
std::vector<Text> DocumentRecipients(const MultiPage& page, const ClientOptions& options) {
  const Values values{options.verbatim};
  std::vector<Text> recipients;
  recipients.reserve(page.devices.size());
  for (const auto& device : page.devices) recipients.push_back(values.attribute(device));
  return recipients;
}

Text BuildMultiPageDocument(const MultiPage& page, const ClientOptions& options,
                            const Envelope& envelope) {
  const auto flags = static_cast<std::int32_t>(page.flags);
  const Values values{options.verbatim};
  const auto recipients = DocumentRecipients(page, options);
  const Text messageId = values.attribute(page.messageId);
  const Text sender = values.attribute(options.senderId);
  // The kind is fixed to Request, since a multi-recipient page has no transient form here.
  const auto extras = extrasOf(options, page.controls, ExtrasKind::Request);
  if (const auto* text = std::get_if<TextContent>(&page.content))
    return BuildSendMsgMulti(values.text(text->text), messageId, recipients, flags,
                             choicesOf(*text, page.controls, values), page.allRequired, sender,
                             extras, envelope);
  const auto& binary = std::get<BinaryContent>(page.content);
  return BuildBinarySendMsgMulti(binary.bytes, messageId, recipients, flags, binary.flexSuite,
                                 binary.encoding == BinaryEncoding::Base64, page.allRequired,
                                 sender, extras, envelope);
}

Text BuildQueryDocument(const Text& device, const Text& trackingNumber,
                        const ClientOptions& options, const Envelope& envelope) {
  const Values values{options.verbatim};
  return BuildClientQuery(values.attribute(device), values.attribute(trackingNumber),
                          values.attribute(options.senderId), envelope);
}

Text BuildLookupDocument(const Text& messageId, const Text& device, const ClientOptions& options,
                         const Envelope& envelope) {
  const Values values{options.verbatim};
  // The empty controls mean that only the security code and misc info of the options can add
  // extras to a lookup.
  return BuildLookupSubscriber(values.attribute(messageId), values.attribute(device),
                               values.attribute(options.senderId),
                               extrasOf(options, {}, ExtrasKind::Lookup), envelope);
}

Text BuildVersionQueryDocument(const ClientOptions& options, const Envelope& envelope) {
  const Values values{options.verbatim};
  return BuildVersionQuery(values.attribute(options.senderId), Text(), envelope);
}

}  // namespace wctp
