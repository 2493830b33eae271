// The incoming reader: one WCTP operation from the poller or the server becomes an event.
#include "control/IncomingReader.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "Base64/TransparentData.h"
#include "modWCTP/Answers.h"
#include "modWCTP/Elements.h"
#include "modWCTP/Numbers.h"
#include "modWCTP/TextDecoding.h"
#include "modWCTP/TextSearch.h"
#include "wctp/Events.h"

namespace wctp {

namespace {

constexpr std::string_view AlphanumericName = element::Alphanumeric.name;
constexpr std::string_view PollResponseName = element::PollResponse.name;
constexpr std::string_view LookupResponseName = element::LookupResponse.name;
constexpr std::string_view MultiName = "wctp-SendMsgMulti";

// The whole content of the first tag after the start of element, attributes included.
Text firstTagInside(const Text& document, std::string_view element) {
  const auto a = find(document, element, 1);
  const auto b = find(document, "<", a + 1);
  const auto g = find(document, ">", b + 1);
  return cut(document, b + 1, g - b - 1);
}

// The number of the failure's errorCode; 0 when it holds none.
std::int32_t errorCodeOf(const Text& document) {
  std::int32_t code = 0;
  Steps::skipSilently()(
      [&] { code = codeNumber(elementAttribute(document, element::Failure.start, "errorCode=")); });
  return code;
}

// The element's name at the start of an operation's tag ("wctp-ClientQuery" of
// "wctp-ClientQuery senderID=..."), at most a line's worth of it: it is shown to people.
Text operationName(std::string_view tag) {
  constexpr std::size_t Longest = 64;
  const auto name = tag.substr(0, std::min(tag.find_first_of(" \t\r\n/"), Longest));
  return name.empty() ? Text("an operation without a name") : Text(name);
}

// The status that a notification type stands for; nothing for a type the control does not know.
std::optional<WCTPSendStatus> notifiedStatus(const Text& type) {
  const auto lower = lowerCase(type);
  if (lower == "queued") return WCTPQueued;
  if (lower == "delivered") return WCTPDelivered;
  if (lower == "read") return WCTPRead;
  return std::nullopt;
}

}  // namespace

IncomingReader::Interpretation IncomingReader::ProcessWCTPServerData(Text document) {
  // Taken by value: the server hands its request's body over, the poller a copy.
  // Failures carry the raw document so the host can see what could not be read.
  bool damaged = false;
  const auto step = Steps::reportAndContinue([&](const wctp::Error& failure) {
    damaged = true;
    diagnostics.ReportError("ProcessWCTPServerData", failure.number(),
                            failure.description() + "\r\nRaw XML:\r\n" + document);
  });
  const auto raised = [&] { return damaged ? Interpretation::Damaged : Interpretation::Raised; };
  codes.setResult(0);

  Text operation;
  const bool readable = contains(document, element::Operation.start) && step([&] {
                          operation = firstTagInside(document, element::Operation.start);
                        });
  if (!readable) return Interpretation::Unreadable;
  const auto declared = DocumentVersion(document);
  if (declared.unknown()) return Interpretation::UnsupportedVersion;
  const auto version = declared.readAs();
  const bool polled = operation.starts_with(PollResponseName);
  if (polled) step([&] { operation = firstTagInside(document, element::Message.start); });
  // From 1.2 on a reply may say that it answers a multiple-choice message.
  if (version >= ProtocolVersion::V1_2) operation = Text(tagName(operation));

  Text sender, recipient, answered;
  step([&] { sender = elementAttribute(document, element::Originator.start, "senderID="); });
  step([&] { recipient = elementAttribute(document, element::Recipient.start, "recipientID="); });

  // An answer to an earlier lookup, sent on to the responses-to address.
  if (operation.starts_with(LookupResponseName) &&
      (operation.size() == LookupResponseName.size() ||
       std::string_view(" \t\r\n/").find(operation[LookupResponseName.size()]) !=
           std::string_view::npos)) {
    submitter.readLookupResponse(document, step);
    return raised();
  }

  if (operation == element::StatusInfo.name) {
    step([&] {
      answered = elementAttribute(document, element::ResponseHeader.start, "responseToMessageID=");
    });
    // The notice is a notification, or a failure when the gateway could not deliver.
    if (!contains(document, element::Notification.start) &&
        findStartTag(document, element::Failure.name) > 0) {
      codes.setResult(errorCodeOf(document));
      events.MsgStatusChange(answered, sender, recipient, WCTPSubmitFailed);
      return raised();
    }
    Text notification;
    step([&] { notification = elementAttribute(document, element::Notification.start, "type="); });
    const auto status = notifiedStatus(notification);
    if (!status)
      return notSupported(operation, "a notification of type \"" + notification.substr(0, 64) +
                                         "\", which this control does not handle");
    events.MsgStatusChange(answered, sender, recipient, *status);
    return raised();
  }

  const bool reply = operation == element::MessageReply.name;
  // A message to many devices, posted (a poll brings none), is a message to each.
  const bool multi = !polled && version >= ProtocolVersion::V1_2 && operation == MultiName;
  if (!reply && !multi && operation != element::SubmitRequest.name)
    return notSupported(operation, "an operation this control does not handle");
  const auto addressees = multi ? RecipientsOf(document) : std::vector<Text>{recipient};
  if (addressees.empty()) return notSupported(operation, "a message to no recipient");
  if (reply) {
    step([&] {
      answered = elementAttribute(document, element::ResponseHeader.start, "responseToMessageID=");
    });
  }

  // A multiple-choice payload reaches the host as its message text.
  const bool alphanumeric = findBareTag(document, AlphanumericName) > 0;
  const bool multipleChoice = !alphanumeric && findStartTag(document, element::MCR.name) > 0;
  if (alphanumeric || multipleChoice) {
    // The text is cut out of the document where it lies and lent to the events, so a large
    // message is held once.
    bool found = false;
    std::size_t start = 0, length = 0;
    step([&] {
      const auto text = trimmedWhitespace(bareElementContentView(
          document, alphanumeric ? AlphanumericName : element::MessageText.name));
      start = text.empty() ? 0 : static_cast<std::size_t>(text.data() - document.data());
      length = text.size();
      found = true;
    });
    if (multi) {
      const Text text = found ? document.substr(start, length) : Text();
      for (const auto& addressee : addressees) events.NewMsg(sender, addressee, text);
      return raised();
    }
    Text text = found ? std::move(document) : Text();
    text.erase(start + length);
    text.erase(0, start);
    const detail::EventLoan lent(text);
    if (reply) {
      events.ReplyMsg(answered, sender, recipient, text);
    } else {
      events.NewMsg(sender, recipient, text);
    }
  } else {
    ByteArray bytes;
    step([&] { ExtractTransparentData(document, bytes, UnnamedEncodingOf(version)); });
    if (multi) {
      for (const auto& addressee : addressees) events.NewMsgBinary(sender, addressee, bytes);
      return raised();
    }
    const detail::EventLoan lent(bytes);
    if (reply) {
      events.ReplyMsgBinary(answered, sender, recipient, bytes);
    } else {
      events.NewMsgBinary(sender, recipient, bytes);
    }
  }
  return raised();
}

IncomingReader::Interpretation IncomingReader::notSupported(const Text& operation,
                                                            const Text& why) {
  refusedOperation = operationName(operation);
  refusedWhy = why;
  return Interpretation::NotSupported;
}

void IncomingReader::noticeRefusal(Interpretation interpretation, const char* task) {
  if (interpretation == Interpretation::NotSupported) {
    diagnostics.notice(task, Text(RefusedOperationNotice) + refusedOperation + ": " + refusedWhy +
                                 " (300 Operation not supported)");
  } else if (interpretation == Interpretation::Unreadable) {
    diagnostics.notice(task,
                       Text(RefusedOperationNotice) +
                           "a document without a WCTP operation (301 Input cannot be parsed)");
  }
}

}  // namespace wctp
