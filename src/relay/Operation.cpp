#include "relay/Operation.h"

#include <algorithm>
#include <charconv>

#include "modWCTP/TextDecoding.h"
#include "relay/XmlScan.h"
#include "wctp/Base64.h"
#include "wctp/Documents.h"

namespace wctp::relay {

namespace {

struct Refused {
  Refusal refusal;
};

[[noreturn]] void refuse(std::int32_t code, std::string text) {
  throw Refused{{code, std::move(text)}};
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

/// The reading of one document, step by step.
class Reader {
 public:
  explicit Reader(const XmlDocument& document) : doc_(document) {}

  Operation read() {
    const auto& root = doc_.root();
    if (root.name != "wctp-Operation") refuse(wctpError::NotValid, "not a wctp-Operation");
    // The elements read here are common to every version; one that names none is read as 1.0.
    if (const auto* declared = root.attribute("wctpVersion")) {
      const auto version = VersionOfValue(*declared);
      if (!version) refuse(wctpError::VersionNotSupported, std::string(UnsupportedVersionText));
      operation_.version = *version;
    }
    if (Defines(operation_.version, Feature::Token))
      operation_.token = root.attributeOr("wctpToken");
    const auto* body = doc_.child(root);
    if (!body) refuse(wctpError::NotValid, "an operation without content");
    const std::string_view name = body->name;
    if (name == "wctp-SubmitRequest") return submit(*body);
    if (name == "wctp-SubmitClientMessage") return submitClient(*body);
    if (name == "wctp-ClientQuery") return clientQuery(*body);
    if (name == "wctp-LookupSubscriber") return lookup(*body);
    if (name == "wctp-VersionQuery") return versionQuery(*body);
    if (name == "wctp-StatusInfo") return statusInfo(*body);
    if (name == "wctp-MessageReply") return messageReply(*body);
    refuse(wctpError::OperationNotSupported, "Operation not supported");
  }

 private:
  const XmlElement& need(const XmlElement& parent, std::string_view name) const {
    const auto* found = doc_.child(parent, name);
    if (!found) refuse(wctpError::NotValid, std::string(name) + " is missing");
    return *found;
  }
  static const std::string& needAttribute(const XmlElement& element, std::string_view name) {
    const auto* value = element.attribute(name);
    if (!value) refuse(wctpError::NotValid, element.name + " lacks " + std::string(name));
    return *value;
  }
  static bool flag(const XmlElement& element, std::string_view name, bool fallback) {
    const auto* value = element.attribute(name);
    if (!value) return fallback;
    const auto word = lowered(*value);
    if (word != "true" && word != "false")
      refuse(wctpError::NotValid, std::string(name) + " is neither true nor false");
    return word == "true";
  }

  void readOriginator(const XmlElement& originator) {
    operation_.senderId = needAttribute(originator, "senderID");
    operation_.securityCode = originator.attributeOr("securityCode");
    operation_.miscInfo = originator.attributeOr("miscInfo");
  }
  void readRecipient(const XmlElement& recipient) {
    operation_.recipientId = needAttribute(recipient, "recipientID");
    operation_.controls.authorizationCode = recipient.attributeOr("authorizationCode");
  }
  /// The flags and delivery window of a wctp-MessageControl or wctp-ClientMessageControl.
  void readControl(const XmlElement& control) {
    const std::pair<PageFlags, bool> switches[] = {
        {PageFlags::NoResponse, !flag(control, "allowResponse", true)},
        {PageFlags::NotifyWhenQueued, flag(control, "notifyWhenQueued", false)},
        {PageFlags::NotifyWhenDelivered, flag(control, "notifyWhenDelivered", false)},
        {PageFlags::NotifyWhenRead, flag(control, "notifyWhenRead", false)},
        {PageFlags::Preformatted, flag(control, "preformatted", false)},
        {PageFlags::NoTruncation, !flag(control, "allowTruncation", true)}};
    for (const auto& [bit, on] : switches)
      if (on) operation_.flags |= bit;
    const auto priority = lowered(control.attributeOr("deliveryPriority", "NORMAL"));
    if (priority == "high") {
      operation_.flags |= PageFlags::PriorityHigh;
    } else if (priority == "low") {
      operation_.flags |= PageFlags::PriorityLow;
    } else if (priority != "normal") {
      refuse(wctpError::NotValid, "deliveryPriority is not HIGH, NORMAL or LOW");
    }
    auto& controls = operation_.controls;
    controls.transactionID = control.attributeOr("transactionID");
    controls.sendResponsesToID = control.attributeOr("sendResponsesToID");
    controls.deliveryAfter = control.attributeOr("deliveryAfter");
    controls.deliveryBefore = control.attributeOr("deliveryBefore");
    for (const auto* time : {&controls.deliveryAfter, &controls.deliveryBefore})
      if (!time->empty() && !IsWctpTimestamp(*time))
        refuse(wctpError::InvalidDateTime, "a delivery time not in the form YYYY-MM-DDTHH:MM:SS");
  }

  void readPayload(const XmlElement& parent) {
    const auto& payload = need(parent, "wctp-Payload");
    if (const auto* text = doc_.child(payload, "wctp-Alphanumeric")) {
      operation_.payload = TextContent{TrimWhitespace(text->text), {}};
    } else if (const auto* choices = doc_.child(payload, "wctp-MCR")) {
      operation_.payload = multipleChoice(*choices);
    } else if (const auto* data = doc_.child(payload, "wctp-TransparentData")) {
      operation_.payload = transparentData(*data);
    } else {
      refuse(wctpError::NotValid, "a payload that is no text, choice or data");
    }
  }
  TextContent multipleChoice(const XmlElement& mcr) {
    TextContent content{TrimWhitespace(need(mcr, "wctp-MessageText").text), {}};
    for (const auto* choice : doc_.children(mcr, "wctp-Choice"))
      content.choices.push_back(TrimWhitespace(choice->text));
    for (const auto* pair : doc_.children(mcr, "wctp-ChoicePair")) {
      // A pair also says what the device sends back; choices of both forms keep their order.
      operation_.controls.replyChoices.resize(content.choices.size());
      content.choices.push_back(TrimWhitespace(need(*pair, "wctp-SendChoice").text));
      const auto* reply = doc_.child(*pair, "wctp-ReplyChoice");
      operation_.controls.replyChoices.push_back(reply ? TrimWhitespace(reply->text) : Text());
    }
    if (content.choices.empty()) refuse(wctpError::NotValid, "a multiple choice without choices");
    return content;
  }
  static BinaryContent transparentData(const XmlElement& data) {
    BinaryContent content;
    const auto type = data.attributeOr("type", "OPAQUE");
    if (type != "OPAQUE" && type != "FLEXSuite")
      refuse(wctpError::NotValid, "transparent data of an unknown type");
    content.flexSuite = type == "FLEXSuite";
    const auto encoding = data.attributeOr("encoding", "standard");
    if (encoding == "base64") {
      content.encoding = BinaryEncoding::Base64;
      try {
        Base64Decode(data.text, content.bytes);
      } catch (const std::exception&) {
        refuse(wctpError::NotValid, "transparent data that is not Base64");
      }
    } else if (encoding == "standard") {
      // Its references are decoded already: each character is one byte.
      content.encoding = BinaryEncoding::Standard;
      content.bytes.assign(data.text.begin(), data.text.end());
    } else {
      refuse(wctpError::NotValid, "transparent data in an unknown encoding");
    }
    return content;
  }

  Operation submit(const XmlElement& request) {
    operation_.kind = OperationKind::Submit;
    const auto& header = need(request, "wctp-SubmitHeader");
    readOriginator(need(header, "wctp-Originator"));
    const auto& control = need(header, "wctp-MessageControl");
    operation_.messageId = needAttribute(control, "messageID");
    readControl(control);
    readRecipient(need(header, "wctp-Recipient"));
    readPayload(request);
    return std::move(operation_);
  }

  Operation submitClient(const XmlElement& message) {
    operation_.kind = OperationKind::SubmitClient;
    const auto& header = need(message, "wctp-SubmitClientHeader");
    readOriginator(need(header, "wctp-ClientOriginator"));
    operation_.securityCode.clear();  // the transient form has no place for it
    if (const auto* control = doc_.child(header, "wctp-ClientMessageControl"))
      readControl(*control);
    operation_.controls.transactionID.clear();
    readRecipient(need(header, "wctp-Recipient"));
    readPayload(message);
    return std::move(operation_);
  }

  Operation clientQuery(const XmlElement& query) {
    operation_.kind = OperationKind::ClientQuery;
    operation_.senderId = needAttribute(query, "senderID");
    operation_.recipientId = needAttribute(query, "recipientID");
    operation_.trackingNumber = needAttribute(query, "trackingNumber");
    return std::move(operation_);
  }

  Operation lookup(const XmlElement& lookup) {
    operation_.kind = OperationKind::Lookup;
    readOriginator(need(lookup, "wctp-Originator"));
    const auto& control = need(lookup, "wctp-LookupMessageControl");
    operation_.messageId = needAttribute(control, "messageID");
    operation_.controls.transactionID = control.attributeOr("transactionID");
    operation_.controls.sendResponsesToID = control.attributeOr("sendResponsesToID");
    readRecipient(need(lookup, "wctp-Recipient"));
    return std::move(operation_);
  }

  Operation versionQuery(const XmlElement& query) {
    operation_.kind = OperationKind::VersionQuery;
    operation_.inquirer = query.attributeOr("inquirer");
    return std::move(operation_);
  }

  void readResponseHeader(const XmlElement& parent) {
    const auto& header = need(parent, "wctp-ResponseHeader");
    operation_.responseToMessageId = needAttribute(header, "responseToMessageID");
    if (const auto* originator = doc_.child(header, "wctp-Originator"))
      operation_.senderId = originator->attributeOr("senderID");
    if (const auto* control = doc_.child(header, "wctp-MessageControl"))
      operation_.messageId = control->attributeOr("messageID");
    if (const auto* recipient = doc_.child(header, "wctp-Recipient"))
      operation_.recipientId = recipient->attributeOr("recipientID");
  }

  Operation statusInfo(const XmlElement& info) {
    operation_.kind = OperationKind::StatusInfo;
    readResponseHeader(info);
    if (const auto* notification = doc_.child(info, "wctp-Notification")) {
      operation_.notice.type = needAttribute(*notification, "type");
    } else if (const auto* failure = doc_.child(info, "wctp-Failure")) {
      const auto& code = needAttribute(*failure, "errorCode");
      std::int32_t number = 0;
      const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), number);
      if (error != std::errc() || end != code.data() + code.size())
        refuse(wctpError::NotValid, "an errorCode that is not a number");
      operation_.notice.errorCode = number;
      operation_.notice.errorText = failure->attributeOr("errorText");
      if (const auto content = trimmedWhitespace(failure->text); !content.empty()) {
        if (!operation_.notice.errorText.empty()) operation_.notice.errorText += " ... ";
        operation_.notice.errorText += content;
      }
    } else {
      refuse(wctpError::NotValid, "a status that is neither a notification nor a failure");
    }
    return std::move(operation_);
  }

  Operation messageReply(const XmlElement& reply) {
    operation_.kind = OperationKind::MessageReply;
    readResponseHeader(reply);
    readPayload(reply);
    return std::move(operation_);
  }

  const XmlDocument& doc_;
  Operation operation_;
};

}  // namespace

Page Operation::page() const {
  Page made;
  made.device = recipientId;
  made.messageId = messageId;
  made.flags = flags;
  made.controls = controls;
  made.transient = kind == OperationKind::SubmitClient;
  std::visit([&](const auto& content) { made.content = content; }, payload);
  return made;
}

std::variant<Operation, Refusal> readOperation(std::string_view document) {
  const auto scanned = XmlDocument::scan(document);
  if (!scanned) return Refusal{wctpError::CannotParse, "Input cannot be parsed"};
  try {
    return Reader(*scanned).read();
  } catch (const Refused& refused) {
    return refused.refusal;
  }
}

}  // namespace wctp::relay
