// The WCTP documents the control sends, composed line by line; values go in verbatim.
#include "modWCTP/Documents.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "Base64/Base64.h"
#include "base/Steps.h"
#include "modWCTP/Numbers.h"

namespace wctp {

namespace {

constexpr std::string_view CrLf = "\r\n";

/// Appends one line: spaces of indent, the pieces one after another, CR LF.
void line(Text& doc, int spaces, std::initializer_list<std::string_view> pieces) {
  doc.append(static_cast<std::size_t>(spaces), ' ');
  for (const auto piece : pieces) doc.append(piece);
  doc.append(CrLf);
}

// ---- Submissions --------------------------------------------------------------------------

enum class Form { Request, Client };

/// What the header of a submission is made of.
struct Submission {
  Form form;
  std::string_view senderID;
  std::string_view messageID;  // request form only
  std::string_view deviceID;
  std::int32_t flags;
  const SubmitExtras& extras;
};

/// An attribute line in the identifier style (name="value"), written only for a value.
void optionalAttribute(Text& doc, int spaces, std::string_view name, std::string_view value) {
  if (!value.empty()) line(doc, spaces, {name, "=\"", AttributeText(value), "\""});
}

struct FlagLine {
  std::int32_t bit;
  std::string_view attribute;
  std::string_view value;
};

constexpr std::array<FlagLine, 6> FlagLines = {{
    {WCTPNoResponse, "allowResponse", "false"},
    {WCTPNotifyWhenQueued, "notifyWhenQueued", "true"},
    {WCTPNotifyWhenDelivered, "notifyWhenDelivered", "true"},
    {WCTPNotifyWhenRead, "notifyWhenRead", "true"},
    {WCTPPreformated, "preformatted", "true"},
    {WCTPNoTruncation, "allowTruncation", "false"},
}};

void flagLine(Text& doc, std::string_view attribute, std::string_view value) {
  line(doc, 19, {attribute, " = \"", value, "\""});
}

void appendFlagLines(Text& doc, std::int32_t flags) {
  for (const auto& flag : FlagLines) {
    if (flags & flag.bit) flagLine(doc, flag.attribute, flag.value);
  }
  if (flags & WCTPPriorityHigh) {
    flagLine(doc, "deliveryPriority", "HIGH");
  } else if (flags & WCTPPriorityLow) {
    flagLine(doc, "deliveryPriority", "LOW");
  }
}

std::string_view operationName(Form form) {
  return form == Form::Request ? "wctp-SubmitRequest" : "wctp-SubmitClientMessage";
}

void appendSubmitHeader(Text& doc, const Submission& s) {
  const bool request = s.form == Form::Request;
  const std::string_view header = request ? "wctp-SubmitHeader" : "wctp-SubmitClientHeader";
  line(doc, 8, {"<", header, ">"});
  line(doc, 12, {request ? "<wctp-Originator" : "<wctp-ClientOriginator"});
  line(doc, 16, {"senderID=\"", s.senderID, "\""});
  // The client originator has no security code in the 1.0 DTD.
  if (request) optionalAttribute(doc, 16, "securityCode", s.extras.securityCode);
  optionalAttribute(doc, 16, "miscInfo", s.extras.miscInfo);
  line(doc, 12, {"/>"});
  line(doc, 12, {request ? "<wctp-MessageControl" : "<wctp-ClientMessageControl"});
  if (request) {
    line(doc, 16, {"messageID=\"", s.messageID, "\""});
    optionalAttribute(doc, 16, "transactionID", s.extras.transactionID);
  }
  optionalAttribute(doc, 16, "sendResponsesToID", s.extras.sendResponsesToID);
  appendFlagLines(doc, s.flags);
  optionalAttribute(doc, 16, "deliveryAfter", s.extras.deliveryAfter);
  optionalAttribute(doc, 16, "deliveryBefore", s.extras.deliveryBefore);
  line(doc, 12, {"/>"});
  line(doc, 12, {"<wctp-Recipient"});
  line(doc, 16, {"recipientID=\"", s.deviceID, "\""});
  optionalAttribute(doc, 16, "authorizationCode", s.extras.authorizationCode);
  line(doc, 12, {"/>"});
  line(doc, 8, {"</", header, ">"});
}

/// The document up to and including the line that opens the payload; text and binary share it.
Text openSubmission(const Submission& s) {
  Text doc = EnvelopeProlog();
  line(doc, 4, {"<", operationName(s.form), ">"});
  appendSubmitHeader(doc, s);
  line(doc, 8, {"<wctp-Payload>"});
  return doc;
}

void closeSubmission(Text& doc, Form form) {
  line(doc, 8, {"</wctp-Payload>"});
  line(doc, 4, {"</", operationName(form), ">"});
  doc += EnvelopeClosing();
}

// ---- Text and multiple-choice payloads ----------------------------------------------------

bool hasChoices(const TextArray& MCR) {
  return MCR.has(0) && !MCR.at(0).empty();
}

void appendTextPayload(Text& doc, const Text& Msg, const TextArray& MCR) {
  if (!hasChoices(MCR)) {
    line(doc, 0, {"<wctp-Alphanumeric>", Msg, "</wctp-Alphanumeric>"});
    return;
  }
  line(doc, 11, {"<wctp-MCR>"});
  line(doc, 15, {"<wctp-MessageText>", Msg, "</wctp-MessageText>"});
  for (std::int64_t i = MCR.lowerBound(); i <= MCR.upperBound(); ++i) {
    line(doc, 15, {"<wctp-Choice>", MCR.at(static_cast<std::int32_t>(i)), "</wctp-Choice>"});
  }
  line(doc, 11, {"</wctp-MCR>"});
}

Text textSubmission(const Submission& s, const Text& Msg, const TextArray& MCR) {
  Text doc = openSubmission(s);
  appendTextPayload(doc, Msg, MCR);
  closeSubmission(doc, s.form);
  return doc;
}

// ---- Transparent-data payloads ------------------------------------------------------------

/// The standard form of every byte value: "&#", the value in decimal, ";".
const std::array<std::string, 256>& standardReferences() {
  static const std::array<std::string, 256> references = [] {
    std::array<std::string, 256> all;
    for (std::size_t value = 0; value < all.size(); ++value) {
      all[value] = "&#" + std::to_string(value) + ";";
    }
    return all;
  }();
  return references;
}

void appendStandardEncoding(Text& doc, const ByteArray& bytes) {
  const auto& references = standardReferences();
  doc.reserve(doc.size() + bytes.size() * 6);
  for (const std::uint8_t byte : bytes) doc += references[byte];
}

void appendTransparentData(Text& doc, const ByteArray& bytes, bool FLEXSuite, bool Base64) {
  line(doc, 12, {"<wctp-TransparentData"});
  line(doc, 15, {FLEXSuite ? "type=\"FLEXSuite\"" : "type=\"OPAQUE\""});
  line(doc, 15, {Base64 ? "encoding=\"base64\"" : "encoding=\"standard\""});
  line(doc, 12, {">"});
  if (Base64) {
    Base64Encode(bytes, doc);
  } else {
    appendStandardEncoding(doc, bytes);
  }
  line(doc, 12, {"</wctp-TransparentData>"});
}

Text binarySubmission(const Submission& s, const ByteArray& bytes, bool FLEXSuite, bool Base64) {
  Text doc = openSubmission(s);
  appendTransparentData(doc, bytes, FLEXSuite, Base64);
  closeSubmission(doc, s.form);
  return doc;
}

// ---- Message identifiers ------------------------------------------------------------------

/// A count of seconds (0 or more) with at most 7 significant digits, no exponent, no 0 before
/// the point, no trailing zeros and no point when whole: 0.5 reads ".5", 45296.78125 "45296.78".
Text secondsText(float seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return Text();
  if (seconds == 0) return "0";
  char scientific[32];  // "d.dddddde+XX": the value rounded to 7 significant digits
  std::snprintf(scientific, sizeof scientific, "%.6e", static_cast<double>(seconds));
  const Text digits = Text(1, scientific[0]) + Text(scientific + 2, 6);
  const int exponent = std::atoi(std::strchr(scientific, 'e') + 1);

  Text whole, fraction;
  if (exponent >= 6) {
    whole = digits + Text(static_cast<std::size_t>(exponent - 6), '0');
  } else if (exponent >= 0) {
    whole = digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    fraction = digits.substr(static_cast<std::size_t>(exponent) + 1);
  } else {
    fraction = Text(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? whole : whole + "." + fraction;
}

/// The identifier of an instant: its day number, halves to even, then its seconds since midnight
/// as a single-precision value.
Text messageIdOf(DateTime now) {
  Text id;
  const auto step = Steps::skipSilently();
  step([&] { id += std::to_string(roundToInt32(now.days)); });
  step([&] {
    // To the millisecond: the day count cannot hold the time of day more finely than that.
    const double secondsSinceMidnight =
        std::round((now.days - std::floor(now.days)) * 86'400'000.0) / 1000.0;
    id += secondsText(static_cast<float>(secondsSinceMidnight));
  });
  return id;
}

/// Hands out identifiers that are unique within the process: a repeat of the previous one (calls
/// within one clock tick) gets a suffix "-1", "-2", ... A clock set back a little (a daylight
/// saving change, a correction) counts as standing still, so the hour it repeats repeats no
/// identifier; a clock set back further starts afresh.
class MessageIdSequence {
 public:
  Text next(DateTime now) {
    const std::lock_guard lock(mutex_);
    const bool setBackALittle = now < latest_ && latest_.days - now.days <= MaxSetBackDays;
    if (!setBackALittle) {
      latest_ = now;
      Text id = messageIdOf(now);
      if (id != previous_) {
        previous_ = id;
        repeats_ = 0;
        return id;
      }
    }
    return previous_ + "-" + std::to_string(++repeats_);
  }

 private:
  static constexpr double MaxSetBackDays = 2.0 / 24;

  std::mutex mutex_;
  DateTime latest_{-std::numeric_limits<double>::infinity()};
  Text previous_;
  std::uint64_t repeats_ = 0;
};

}  // namespace

SubmitExtras ExtrasOf(const WctpMessageOptions& controls, ExtrasKind kind, Text securityCode,
                      Text miscInfo, Text authorizationCode) {
  SubmitExtras extras;
  // The client originator of the 1.0 DTD has no security code.
  if (kind != ExtrasKind::Client) extras.securityCode = std::move(securityCode);
  extras.miscInfo = std::move(miscInfo);
  extras.transactionID = controls.transactionID;
  extras.sendResponsesToID = controls.sendResponsesToID;
  extras.deliveryAfter = controls.deliveryAfter;
  extras.deliveryBefore = controls.deliveryBefore;
  extras.authorizationCode = controls.authorizationCode.empty() ? std::move(authorizationCode)
                                                                : controls.authorizationCode;
  CheckExtras(extras, kind);
  return extras;
}

void CheckMessageOptions(const WctpMessageOptions& options, ExtrasKind kind, const Text& miscInfo) {
  ExtrasOf(options, kind, {}, miscInfo);
}

Text EscapeXml(std::string_view value, std::string_view specials) {
  Text text;
  text.reserve(value.size());
  for (const char c : value) {
    if (specials.find(c) == std::string_view::npos) {
      text += c;
      continue;
    }
    switch (c) {
      case '&':
        text += "&amp;";
        break;
      case '<':
        text += "&lt;";
        break;
      case '>':
        text += "&gt;";
        break;
      case '"':
        text += "&quot;";
        break;
      default:
        text.append("&#").append(std::to_string(static_cast<unsigned char>(c))) += ';';
    }
  }
  return text;
}

Text AttributeText(std::string_view value) {
  return EscapeXml(value, "&<\"\t\n\r");
}

void RequireXmlCharacters(std::string_view what, std::string_view value) {
  for (const char c : value) {
    const auto code = static_cast<unsigned char>(c);
    if ((code < 0x20 && c != '\t' && c != '\n' && c != '\r') || code == 0x7f)
      throw Error(errc::InvalidCall,
                  std::string(what) + " holds a control character, which XML does not allow");
  }
}

bool IsWctpTimestamp(std::string_view value) {
  // YYYY-MM-DDTHH:MM:SS
  if (value.size() != 19) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '0';
    if (expected == '0' ? !std::isdigit(static_cast<unsigned char>(value[i]))
                        : value[i] != expected)
      return false;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    int n = 0;
    for (std::size_t i = at; i < at + length; ++i) n = n * 10 + (value[i] - '0');
    return n;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  constexpr std::array<int, 12> DaysInMonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int longest = DaysInMonth[static_cast<std::size_t>(month - 1)] + (month == 2 && leap);
  return day <= longest && number(11, 2) < 24 && number(14, 2) < 60 && number(17, 2) < 60;
}

void CheckExtras(const SubmitExtras& extras, ExtrasKind kind) {
  const std::pair<std::string_view, const Text*> fields[] = {
      {"securityCode", &extras.securityCode},
      {"miscInfo", &extras.miscInfo},
      {"transactionID", &extras.transactionID},
      {"sendResponsesToID", &extras.sendResponsesToID},
      {"deliveryAfter", &extras.deliveryAfter},
      {"deliveryBefore", &extras.deliveryBefore},
      {"authorizationCode", &extras.authorizationCode},
  };
  for (const auto& [name, value] : fields) RequireXmlCharacters(name, *value);
  const auto refuse = [](const std::string& why) { throw Error(errc::InvalidCall, why); };
  if (kind == ExtrasKind::Client && !extras.transactionID.empty())
    refuse("a transient message carries no transactionID");
  if (kind == ExtrasKind::Client && !extras.securityCode.empty())
    refuse("a transient message carries no securityCode");
  const bool dated = !extras.deliveryAfter.empty() || !extras.deliveryBefore.empty();
  if (kind == ExtrasKind::Lookup && dated) refuse("a lookup carries no delivery times");
  for (const auto& [name, value] : {std::pair{"deliveryAfter", &extras.deliveryAfter},
                                    {"deliveryBefore", &extras.deliveryBefore}})
    if (!value->empty() && !IsWctpTimestamp(*value))
      refuse(std::string(name) + " must read YYYY-MM-DDTHH:MM:SS, not \"" + *value + "\"");
  // The form orders as the times do.
  if (!extras.deliveryAfter.empty() && !extras.deliveryBefore.empty() &&
      extras.deliveryAfter > extras.deliveryBefore)
    refuse("deliveryAfter " + extras.deliveryAfter + " lies after deliveryBefore " +
           extras.deliveryBefore);
}

Text MaskSecurityCode(const Text& document) {
  constexpr std::string_view label = "securityCode=\"";
  Text shown;
  std::size_t from = 0;
  for (auto at = document.find(label); at != Text::npos; at = document.find(label, from)) {
    const auto valueStart = at + label.size();
    shown.append(document, from, valueStart - from);
    shown += "********";
    from = document.find('"', valueStart);
    if (from == Text::npos) return shown;
  }
  shown.append(document, from);
  return shown;
}

Text EnvelopeProlog() {
  Text prolog;
  line(prolog, 0, {"<?xml version=\"1.0\"?>"});
  line(prolog, 0, {"<!DOCTYPE wctp-Operation SYSTEM \"", DtdLocation, "\">"});
  line(prolog, 0, {"<wctp-Operation wctpVersion=\"1.0\">"});
  return prolog;
}

Text EnvelopeClosing() {
  Text closing;
  line(closing, 0, {"</wctp-Operation>"});
  return closing;
}

Text BuildSubmitRequest(const Text& Msg, const Text& MsgID, const Text& DeviceID,
                        std::int32_t SubmitFlags, const TextArray& MCR, const Text& SenderID,
                        const SubmitExtras& extras) {
  return textSubmission({Form::Request, SenderID, MsgID, DeviceID, SubmitFlags, extras}, Msg, MCR);
}

Text BuildSubmitClientMessage(const Text& Msg, const Text& DeviceID, std::int32_t SubmitFlags,
                              const TextArray& MCR, const Text& SenderID,
                              const SubmitExtras& extras) {
  return textSubmission({Form::Client, SenderID, {}, DeviceID, SubmitFlags, extras}, Msg, MCR);
}

Text BuildClientQuery(const Text& DeviceID, const Text& TrackingNumber, const Text& SenderID) {
  Text doc = EnvelopeProlog();
  line(doc, 4, {"<wctp-ClientQuery"});
  line(doc, 7, {"senderID=\"", SenderID, "\""});
  line(doc, 7, {"recipientID=\"", DeviceID, "\""});
  line(doc, 7, {"trackingNumber=\"", TrackingNumber, "\""});
  line(doc, 4, {"/>"});
  doc += EnvelopeClosing();
  return doc;
}

Text BuildBinarySubmitRequest(const ByteArray& bData, const Text& MsgID, const Text& DeviceID,
                              std::int32_t SubmitFlags, bool FLEXSuite, bool Base64,
                              const Text& SenderID, const SubmitExtras& extras) {
  return binarySubmission({Form::Request, SenderID, MsgID, DeviceID, SubmitFlags, extras}, bData,
                          FLEXSuite, Base64);
}

Text BuildBinarySubmitClientMessage(const ByteArray& bData, const Text& DeviceID,
                                    std::int32_t SubmitFlags, bool FLEXSuite, bool Base64,
                                    const Text& SenderID, const SubmitExtras& extras) {
  return binarySubmission({Form::Client, SenderID, {}, DeviceID, SubmitFlags, extras}, bData,
                          FLEXSuite, Base64);
}

Text BuildLookupSubscriber(const Text& MsgID, const Text& DeviceID, const Text& SenderID,
                           const SubmitExtras& extras) {
  Text doc = EnvelopeProlog();
  line(doc, 4, {"<wctp-LookupSubscriber>"});
  line(doc, 8, {"<wctp-Originator"});
  line(doc, 12, {"senderID=\"", SenderID, "\""});
  optionalAttribute(doc, 12, "securityCode", extras.securityCode);
  optionalAttribute(doc, 12, "miscInfo", extras.miscInfo);
  line(doc, 8, {"/>"});
  line(doc, 8, {"<wctp-LookupMessageControl"});
  line(doc, 12, {"messageID=\"", MsgID, "\""});
  optionalAttribute(doc, 12, "transactionID", extras.transactionID);
  optionalAttribute(doc, 12, "sendResponsesToID", extras.sendResponsesToID);
  line(doc, 8, {"/>"});
  line(doc, 8, {"<wctp-Recipient"});
  line(doc, 12, {"recipientID=\"", DeviceID, "\""});
  optionalAttribute(doc, 12, "authorizationCode", extras.authorizationCode);
  line(doc, 8, {"/>"});
  line(doc, 4, {"</wctp-LookupSubscriber>"});
  doc += EnvelopeClosing();
  return doc;
}

Text BuildPollForMessages(const Text& pollerID, const Text& password, const Text& sequenceNo,
                          const std::optional<ReceiptFailure>& failure) {
  Text doc = EnvelopeProlog();
  line(doc, 3, {"<wctp-PollForMessages"});
  line(doc, 7, {"pollerID=\"", pollerID, "\""});
  line(doc, 7, {"securityCode=\"", AttributeText(password), "\""});
  line(doc, 7, {"maxMessagesInBatch=\"1\""});
  line(doc, 3, {">"});
  if (!sequenceNo.empty()) {
    line(doc, 3, {"<wctp-MessageReceived"});
    line(doc, 7, {"sequenceNo = \"", sequenceNo, "\""});
    line(doc, 3, {">"});
    if (failure) {
      line(doc, 7, {"<wctp-Failure"});
      line(doc, 11, {"errorCode = \"", failure->errorCode, "\""});
      line(doc, 11, {"errorText = \"", failure->errorText, "\""});
      line(doc, 7, {">"});
      line(doc, 7, {"</wctp-Failure>"});
    } else {
      line(doc, 7, {"<wctp-Success"});
      line(doc, 11, {"successCode = \"200\""});
      line(doc, 11, {"successText = \"Message Accepted\""});
      line(doc, 7, {">"});
      line(doc, 7, {"</wctp-Success>"});
    }
    line(doc, 3, {"</wctp-MessageReceived>"});
  }
  line(doc, 3, {"</wctp-PollForMessages>"});
  doc += EnvelopeClosing();
  return doc;
}

Text GenerateMsgID(const Clock& clock) {
  static MessageIdSequence sequence;
  return sequence.next(clock.Now());
}

}  // namespace wctp
