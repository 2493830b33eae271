// The HTTP replies of the embedded server and the confirmation documents they carry.
#include "modWCTP/Replies.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/Steps.h"
#include "modWCTP/Documents.h"
#include "modWCTP/HttpDate.h"
#include "modWCTP/Numbers.h"
#include "modWCTP/TextSearch.h"

namespace wctp {

namespace {

// Builds the server's answers as whole texts and reads the announced length out of a request's
// header block. The header lines of the dated replies come from replyHeader, which ends with the
// blank line, so a body can simply be appended. A complete reply counts Content-Length from its
// body, which must therefore be final before the header is made. The confirmation documents carry
// no header lines of their own; BuildXmlReply can wrap one.
constexpr std::string_view CrLf = "\r\n";
constexpr std::string_view ContentLengthLabel = "content-length:";

constexpr std::string_view NotSupportedBody =
    "<TITLE>Request Not Supported</TITLE><H1>Request Not Supported"
    "</H1> Your Request Could Not Be Processed. "
    "<br>"
    "This Server Only Supports WCTP Requests.";

void appendLine(Text& text, std::string_view line) {
  text += line;
  text += CrLf;
}

Text dateLine(const Clock& clock, const TimeZone& zone) {
  return "Date: " + FormatHttpDate(GmtNow(clock, zone));
}

void appendContentLengthLine(Text& text, std::int64_t contentLength) {
  text += "Content-Length:";
  appendLine(text, std::to_string(contentLength));
}

/// Where a reply's Content-Length line goes.
enum class LengthLine { AfterConnection, BeforeConnection };

// A reply's header block; the Date line is left out when empty, Content-Length when not positive,
// extra when empty. Room is made for bodyRoom bytes to follow.
Text replyHeader(std::string_view contentType, std::string_view date, std::int64_t contentLength,
                 LengthLine where = LengthLine::AfterConnection,
                 std::string_view statusLine = "HTTP/1.1 200 OK", std::string_view extra = {},
                 std::size_t bodyRoom = 0) {
  // The fixed parts need at most 103 bytes, line ends and a 19-digit length included, so 128
  // leaves some room. A lower figure would cost a second allocation, not a wrong reply.
  constexpr std::size_t FixedLines = 128;  // the server, type, length and connection lines
  Text header;
  header.reserve(FixedLines + statusLine.size() + date.size() + contentType.size() + extra.size() +
                 bodyRoom);
  appendLine(header, statusLine);
  if (!date.empty()) appendLine(header, date);
  appendLine(header, "Server: TQ_WCTP_Server");
  header += "Content-Type: ";
  appendLine(header, contentType);
  if (!extra.empty()) appendLine(header, extra);
  // With no length line, the closing of the connection is what tells the client where the body
  // ends.
  const bool withLength = contentLength > 0;
  if (withLength && where == LengthLine::BeforeConnection)
    appendContentLengthLine(header, contentLength);
  appendLine(header, "Connection: Close");
  if (withLength && where == LengthLine::AfterConnection)
    appendContentLengthLine(header, contentLength);
  header += CrLf;
  return header;
}

// A status not listed still gets a valid status line: 404 becomes "404 Error". The results are
// literals, so the view stays valid.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// One confirmation document; outcome is its single line inside wctp-Confirmation, endTag its end.
Text confirmation(std::string_view outcome, std::string_view endTag, const Envelope& envelope) {
  Text document = EnvelopeProlog(envelope);
  appendLine(document, "   <wctp-Confirmation>");
  appendLine(document, Text(7, ' ').append(outcome));
  appendLine(document, Text(7, ' ').append(endTag));
  appendLine(document, "   </wctp-Confirmation>");
  document += EnvelopeClosing();
  return document;
}

}  // namespace

Text BuildXmlReplyHeader(std::int32_t contentLength, const Clock& clock, const TimeZone& zone) {
  Text date;
  // date is declared outside the step, so it stays empty when dateLine throws, and replyHeader
  // then leaves the Date line out.
  Steps::skipSilently()([&] { date = dateLine(clock, zone); });
  return replyHeader("text/xml", date, contentLength);
}

// Here dateLine runs outside a skipping step, so an exception from it reaches the caller and no
// reply is made.
Text BuildNotSupportedReply(const Clock& clock, const TimeZone& zone) {
  const auto bodyLength = static_cast<std::int64_t>(NotSupportedBody.size());
  Text reply =
      replyHeader("text/html", dateLine(clock, zone), bodyLength, LengthLine::AfterConnection,
                  "HTTP/1.1 200 OK", {}, NotSupportedBody.size());
  reply += NotSupportedBody;
  return reply;
}

Text BuildXmlReply(const Text& document, const Clock& clock, const TimeZone& zone) {
  Text date;
  Steps::skipSilently()([&] { date = dateLine(clock, zone); });
  // An empty document gives length 0, and so a reply without a Content-Length line.
  const auto length = static_cast<std::int64_t>(document.size());
  Text reply = replyHeader("text/xml", date, length, LengthLine::BeforeConnection,
                           "HTTP/1.1 200 OK", {}, document.size());
  reply += document;
  return reply;
}

Text BuildErrorReply(int status, const Clock& clock, const TimeZone& zone) {
  const auto reason = reasonPhrase(status);
  const auto code = std::to_string(status);
  // For 400 this is 50 bytes long, and Content-Length says 50.
  const Text body = "<TITLE>" + code + " " + Text(reason) + "</TITLE><H1>" + Text(reason) + "</H1>";
  Text date;
  Steps::skipSilently()([&] { date = dateLine(clock, zone); });
  // A server that is full says when to come back.
  const std::string_view extra = status == 503 ? "Retry-After: 1" : "";
  Text reply = replyHeader("text/html", date, static_cast<std::int64_t>(body.size()),
                           LengthLine::BeforeConnection, "HTTP/1.1 " + code + " " + Text(reason),
                           extra, body.size());
  reply += body;
  return reply;
}

// No Connection line here, since the final reply follows on the same connection.
Text BuildContinueReply() {
  return "HTTP/1.1 100 Continue\r\n\r\n";
}

Text BuildConfirmation(ProtocolVersion version) {
  // Every accepted post gets one of these documents: each is made once.
  static const auto documents = [] {
    std::array<Text, AllVersions.size()> all;
    for (const auto each : AllVersions)
      all[static_cast<std::size_t>(each)] =
          confirmation("<wctp-Success successCode=\"200\" successText=\"Accepted\">",
                       "</wctp-Success>", {each, {}});
    return all;
  }();
  return documents[static_cast<std::size_t>(version)];
}

Text BuildFailureConfirmation(std::string_view errorCode, std::string_view errorText,
                              ProtocolVersion version) {
  Text failure = "<wctp-Failure errorCode=\"";
  failure.append(errorCode).append("\" errorText=\"").append(errorText).append("\">");
  return confirmation(failure, "</wctp-Failure>", {version, {}});
}

// Positions count from 1, and 0 means not found. With "Content-Length: 42" first in the text,
// label is 1, start 16 and end 19, so the three characters " 42" are read as 42.
std::int32_t ParseContentLength(const Text& header) {
  // The position found in the lowered copy is used on header itself, so lowerCase must keep every
  // character in its place.
  const auto label = find(lowerCase(header), ContentLengthLabel, 1);
  if (label == 0) return 0;
  const auto start = label + static_cast<std::int32_t>(ContentLengthLabel.size());
  const auto end = find(header, CrLf, start);
  if (end == 0) return 0;
  try {
    // 3000000000 does not fit in 32 bits: roundToInt32 throws and the answer is 0.
    return roundToInt32(leadingNumber(cut(header, start, end - start), true));
  } catch (const Error&) {
    return 0;
  }
}

}  // namespace wctp
