// Incoming messages: one WCTP operation from the poller or the server becomes an event.
#include <optional>

#include "Base64/TransparentData.h"
#include "control/ControlImpl.h"
#include "modWCTP/TextDecoding.h"
#include "modWCTP/TextSearch.h"

namespace wctp {

namespace {

constexpr std::string_view AlphanumericTag = "<wctp-Alphanumeric>";

// The whole content of the first tag after the start of element, attributes included.
Text firstTagInside(const Text& document, std::string_view element) {
  const auto a = find(document, element, 1);
  const auto b = find(document, "<", a + 1);
  const auto g = find(document, ">", b + 1);
  return cut(document, b + 1, g - b - 1);
}

// The trimmed text of the first alphanumeric payload.
Text alphanumericText(const Text& document) {
  const auto a =
      find(document, AlphanumericTag, 1) + static_cast<std::int32_t>(AlphanumericTag.size());
  const auto e = find(document, "</wctp-Alphanumeric>", a);
  return TrimWhitespace(cut(document, a, e - a));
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

WctpControl::Impl::Interpretation WctpControl::Impl::ProcessWCTPServerData(const Text& document) {
  // Failures carry the raw document so the host can see what could not be read.
  const auto step = Steps::reportAndContinue([&](const wctp::Error& failure) {
    ReportError("ProcessWCTPServerData", failure.number(),
                failure.description() + "\r\nRaw XML:\r\n" + document);
  });

  Text operation;
  const bool readable = contains(document, "<wctp-Operation") &&
                        step([&] { operation = firstTagInside(document, "<wctp-Operation"); });
  if (!readable) return Interpretation::Unreadable;
  if (operation.compare(0, 17, "wctp-PollResponse") == 0)
    step([&] { operation = firstTagInside(document, "<wctp-Message"); });

  Text sender, recipient, answered;
  step([&] { sender = elementAttribute(document, "<wctp-Originator", "senderID="); });
  step([&] { recipient = elementAttribute(document, "<wctp-Recipient", "recipientID="); });

  if (operation == "wctp-StatusInfo") {
    Text notification;
    step([&] {
      answered = elementAttribute(document, "<wctp-ResponseHeader", "responseToMessageID=");
    });
    step([&] { notification = elementAttribute(document, "<wctp-Notification", "type="); });
    const auto status = notifiedStatus(notification);
    if (!status) return Interpretation::NotSupported;
    events.MsgStatusChange(answered, sender, recipient, *status);
    return Interpretation::Raised;
  }

  const bool reply = operation == "wctp-MessageReply";
  if (!reply && operation != "wctp-SubmitRequest") return Interpretation::NotSupported;
  if (reply) {
    step([&] {
      answered = elementAttribute(document, "<wctp-ResponseHeader", "responseToMessageID=");
    });
  }

  if (contains(document, AlphanumericTag)) {
    Text text;
    step([&] { text = alphanumericText(document); });
    if (reply) {
      events.ReplyMsg(answered, sender, recipient, text);
    } else {
      events.NewMsg(sender, recipient, text);
    }
  } else {
    ByteArray bytes;
    step([&] { ExtractTransparentData(document, bytes); });
    if (reply) {
      events.ReplyMsgBinary(answered, sender, recipient, bytes);
    } else {
      events.NewMsgBinary(sender, recipient, bytes);
    }
  }
  return Interpretation::Raised;
}

}  // namespace wctp
