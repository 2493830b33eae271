/*
 * Turns the relay's results into WCTP documents as XML text. Most functions create a Lines, which
 * opens the envelope for the given version, add one line per call and end with done(), which
 * closes the envelope. Plain values pass through attribute() or content() on the way, since Lines
 * writes its pieces exactly as it gets them. Failures, notices and payloads have helpers that
 * several documents share. The confirmation and the version response are left to builders declared
 * elsewhere.
 */
#include "relay/RelayDocuments.h"

#include <initializer_list>
#include <string_view>

#include "modWCTP/Documents.h"
#include "modWCTP/Replies.h"
#include "wctp/Base64.h"
#include "wctp/Documents.h"

namespace wctp::relay {

namespace {

/// A document built line by line, each line indented and ended with CR LF.
class Lines {
 public:
  explicit Lines(ProtocolVersion version) : text_(EnvelopeProlog(Envelope{version, {}})) {}
  // Returns itself, so calls can be chained as lines(...)(...). The pieces are only views, copied
  // into the text during the call, which is why temporaries such as the result of attribute() may
  // be passed. Nothing is escaped here, and indent must not be negative.
  Lines& operator()(int indent, std::initializer_list<std::string_view> pieces) {
    text_.append(static_cast<std::size_t>(indent), ' ');
    for (const auto piece : pieces) text_ += piece;
    text_ += "\r\n";
    return *this;
  }
  std::string done() { return text_ + EnvelopeClosing(); }

 private:
  std::string text_;
};

/// value without the control characters that XML does not allow (they came from a carrier's
/// references and cannot go back into a document): each becomes a blank.
std::string cleaned(std::string_view value) {
  std::string clean(value);
  for (auto& c : clean) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // for control characters, turning each byte of a UTF-8 letter into a blank.
    const auto code = static_cast<unsigned char>(c);
    if ((code < 0x20 && c != '\t' && c != '\n' && c != '\r') || code == 0x7f) c = ' ';
  }
  return clean;
}
/// value as it may stand between quotes.
std::string attribute(std::string_view value) {
  // Cleaning comes first, while the control characters are still single bytes that the loop can
  // see and not yet part of any escaped text.
  return AttributeText(cleaned(value));
}
/// value as element content.
std::string content(std::string_view value) {
  // Quotes are not among the characters to escape, because they have no special meaning between
  // tags.
  return EscapeXml(cleaned(value), "&<>");
}

void failureLines(Lines& lines, int indent, const Refusal& failure) {
  lines(indent, {"<wctp-Failure errorCode=\"", std::to_string(failure.code), "\" errorText=\"",
                 attribute(failure.text), "\">"})(indent, {"</wctp-Failure>"});
}

// A type decides the form: when it is set, the notification is written and the error code and text
// are ignored. With an empty type the notice is written as a failure.
void noticeLines(Lines& lines, int indent, const NoticeContent& notice) {
  if (!notice.type.empty()) {
    lines(indent, {"<wctp-Notification type=\"", attribute(notice.type), "\"/>"});
    return;
  }
  failureLines(lines, indent, {notice.errorCode, notice.errorText});
}

// Text without choices becomes a single alphanumeric element; with choices it becomes an MCR
// holding the message and one line for each choice, in the order given. Whatever is not text is
// taken as binary and written in Base64, and std::get throws if the payload holds something else.
void payloadLines(Lines& lines, int indent, const Payload& payload) {
  lines(indent, {"<wctp-Payload>"});
  if (const auto* text = std::get_if<TextContent>(&payload)) {
    if (text->choices.empty()) {
      lines(indent + 3, {"<wctp-Alphanumeric>", content(text->text), "</wctp-Alphanumeric>"});
    } else {
      lines(indent + 3, {"<wctp-MCR>"});
      lines(indent + 6, {"<wctp-MessageText>", content(text->text), "</wctp-MessageText>"});
      for (const auto& choice : text->choices)
        lines(indent + 6, {"<wctp-Choice>", content(choice), "</wctp-Choice>"});
      lines(indent + 3, {"</wctp-MCR>"});
    }
  } else {
    const auto& binary = std::get<BinaryContent>(payload);
    Text data;
    Base64Encode(binary.bytes, data);
    lines(indent + 3, {"<wctp-TransparentData type=\"", binary.flexSuite ? "FLEXSuite" : "OPAQUE",
                       "\" encoding=\"base64\">", data, "</wctp-TransparentData>"});
  }
  lines(indent, {"</wctp-Payload>"});
}

}  // namespace

// The failure text is cleaned and escaped here, before the builder gets it.
std::string confirmationDocument(std::optional<Refusal> failure, ProtocolVersion version) {
  if (!failure) return BuildConfirmation(version);
  return BuildFailureConfirmation(std::to_string(failure->code), attribute(failure->text), version);
}

// The tracking number is written only on success; with a failure it is ignored.
std::string clientResponseDocument(const std::string& trackingNumber,
                                   std::optional<Refusal> failure, ProtocolVersion version) {
  Lines lines(version);
  lines(3, {"<wctp-SubmitClientResponse>"});
  if (failure) {
    failureLines(lines, 6, *failure);
  } else {
    lines(6, {"<wctp-ClientSuccess successCode=\"200\" successText=\"Accepted\" trackingNumber=\"",
              attribute(trackingNumber), "\">"})(6, {"</wctp-ClientSuccess>"});
  }
  return lines(3, {"</wctp-SubmitClientResponse>"}).done();
}

std::string clientQueryResponseDocument(const std::vector<ClientStatus>& statuses,
                                        std::optional<Refusal> failure, ProtocolVersion version) {
  Lines lines(version);
  lines(3, {"<wctp-ClientQueryResponse>"});
  if (failure) {
    // Exactly one of three forms is written: the failure, even if statuses were passed too, the
    // empty marker, or one message for each status.
    failureLines(lines, 6, *failure);
  } else if (statuses.empty()) {
    lines(6, {"<wctp-NoMessages/>"});
  }
  if (!failure)
    for (const auto& status : statuses) {
      // A status travels back from the device, so the device is the originator and the sender of
      // the page is the recipient.
      lines(6, {"<wctp-ClientMessage>"})(9, {"<wctp-ClientStatusInfo>"})(
          12, {"<wctp-ClientResponseHeader>"})(
          15, {"<wctp-Originator senderID=\"", attribute(status.device), "\"/>"})(
          15, {"<wctp-Recipient recipientID=\"", attribute(status.sender), "\"/>"})(
          12, {"</wctp-ClientResponseHeader>"});
      noticeLines(lines, 12, status.notice);
      lines(9, {"</wctp-ClientStatusInfo>"})(6, {"</wctp-ClientMessage>"});
    }
  return lines(3, {"</wctp-ClientQueryResponse>"}).done();
}

std::string lookupResponseDocument(const Operation& lookup, const LookupResult& result,
                                   std::optional<Refusal> failure) {
  Lines lines(lookup.version);
  // Starts with the quote that closes the message identifier and leaves its own value open, so the
  // closing quote in the line below serves whichever attribute comes last. With identifiers 7 and
  // t1 the line ends in responseToMessageID="7" transactionID="t1">; without a transaction it ends
  // in responseToMessageID="7">.
  std::string transaction;
  if (!lookup.controls.transactionID.empty())
    transaction = "\" transactionID=\"" + attribute(lookup.controls.transactionID);
  lines(3, {"<wctp-LookupResponse responseToMessageID=\"", attribute(lookup.messageId), transaction,
            "\">"})(6, {"<wctp-Originator senderID=\"", attribute(lookup.senderId), "\"/>"})(
      6, {"<wctp-Recipient recipientID=\"", attribute(lookup.recipientId), "\"/>"});
  // result is read only without a failure, so its contents do not matter when one is passed.
  if (failure) {
    failureLines(lines, 6, *failure);
  } else {
    lines(6, {"<wctp-LookupData maxMessageLength=\"", std::to_string(result.maxMessageLength),
              "\" mcrSupported=\"", result.mcrSupported ? "true" : "false", "\" canRespond=\"",
              result.canRespond ? "true" : "false", "\"/>"});
  }
  return lines(3, {"</wctp-LookupResponse>"}).done();
}

std::string versionResponseDocument(const Operation& query) {
  // The larger of the two versions is used, which relies on the enumeration being in ascending
  // order: a 1.0 query is answered in 1.1, a later one in its own version.
  return BuildVersionResponse("wctp-relay", AttributeText(query.inquirer), {},
                              {AllVersions.begin(), AllVersions.end()},
                              {std::max(query.version, ProtocolVersion::V1_1), {}});
}

// The kind of content picks the outer element, and the same name closes it at the end. Both kinds
// share the header, in which responseTo ties the document to the sender's own message and
// messageId identifies the forward itself. Content has just two alternatives, so what is no notice
// is a Payload.
std::string forwardDocument(const Forward& forward, ProtocolVersion version) {
  const auto* notice = std::get_if<NoticeContent>(&forward.content);
  const std::string_view element = notice ? "wctp-StatusInfo" : "wctp-MessageReply";
  Lines lines(version);
  lines(3, {"<", element, ">"})(
      6, {"<wctp-ResponseHeader responseToMessageID=\"", attribute(forward.responseTo), "\">"})(
      9, {"<wctp-Originator senderID=\"", attribute(forward.device), "\"/>"})(
      9, {"<wctp-MessageControl messageID=\"", attribute(forward.messageId), "\"/>"})(
      9, {"<wctp-Recipient recipientID=\"", attribute(forward.sender), "\"/>"})(
      6, {"</wctp-ResponseHeader>"});
  if (notice) {
    noticeLines(lines, 6, *notice);
  } else {
    payloadLines(lines, 6, std::get<Payload>(forward.content));
  }
  return lines(3, {"</", element, ">"}).done();
}

}  // namespace wctp::relay
