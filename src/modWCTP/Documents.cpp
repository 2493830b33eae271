// The WCTP documents the control sends, composed line by line; values go in verbatim.
#include "modWCTP/Documents.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "Base64/Base64.h"
#include "base/Steps.h"
#include "modWCTP/Numbers.h"

namespace wctp {

namespace {

// Composes WCTP operations as XML text, one line at a time, and checks the optional fields that go
// into them. A submission builder packs its arguments into a Submission, and textSubmission or
// binarySubmission then writes prolog, header, payload and closing tags in that order. The lookup
// and location builders share appendDeviceRequest, while the remaining builders write their own
// lines between EnvelopeProlog and EnvelopeClosing. Arguments that break a rule end in an Error
// with errc::InvalidCall instead of a document. GenerateMsgID is the part that remembers something
// between calls: its sequence, guarded by a mutex, keeps message identifiers distinct.
constexpr std::string_view CrLf = "\r\n";

/// Appends one line: spaces of indent, the pieces one after another, CR LF.
void line(Text& doc, int spaces, std::initializer_list<std::string_view> pieces) {
  doc.append(static_cast<std::size_t>(spaces), ' ');
  // The pieces are views copied into doc before the call returns, so a caller may pass a temporary
  // such as the result of AttributeText or std::to_string directly in the braces.
  for (const auto piece : pieces) doc.append(piece);
  doc.append(CrLf);
}

// ---- Submissions --------------------------------------------------------------------------

enum class Form { Request, Client, Multi };

/// The element names of a form of submission.
struct FormNames {
  std::string_view operation;
  std::string_view header;
  std::string_view originator;
  std::string_view control;
};

// Request breaks out of the switch to the final return, so its names also serve as the fallback
// and the function returns a value whatever form holds.
constexpr FormNames namesOf(Form form) {
  switch (form) {
    case Form::Request:
      break;
    case Form::Client:
      return {"wctp-SubmitClientMessage", "wctp-SubmitClientHeader", "wctp-ClientOriginator",
              "wctp-ClientMessageControl"};
    case Form::Multi:
      return {"wctp-SendMsgMulti", "wctp-MsgMultiHeader", "wctp-Originator",
              "wctp-MsgMultiControl"};
  }
  return {"wctp-SubmitRequest", "wctp-SubmitHeader", "wctp-Originator", "wctp-MessageControl"};
}

/// What the header of a submission is made of.
struct Submission {
  // The builders fill this struct by position, so the order of the fields is part of their
  // contract. Inserting or swapping one means changing the braces in each submission builder.
  Form form;
  // The text fields are views and extras and envelope are references, so a Submission owns none of
  // its text. It must not outlive the builder's arguments; the builders create it as a temporary
  // inside the call that uses it.
  std::string_view senderID;
  std::string_view messageID;  // request and many-recipient forms
  std::vector<std::string_view> recipients;
  std::int32_t flags;
  const SubmitExtras& extras;
  const Envelope& envelope;
  bool allRecipsRequired = false;  // many-recipient form
};

/// An attribute line in the identifier style (name="value"), written only for a value.
void optionalAttribute(Text& doc, int spaces, std::string_view name, std::string_view value) {
  // An empty value means "not given" and leaves the attribute out altogether, so an empty
  // attribute is never written from here. The value is escaped here, so callers must pass it raw;
  // escaping it beforehand would turn & into &amp;amp;.
  if (!value.empty()) line(doc, spaces, {name, "=\"", AttributeText(value), "\""});
}

// Ties one bit of the submit flags to the attribute line it causes. A bit that is not set writes
// nothing, so the receiver falls back on its own reading of a missing attribute.
struct FlagLine {
  std::int32_t bit;
  std::string_view attribute;
  std::string_view value;
};

// The table order is the order of the lines in the document. Two entries switch something off:
// WCTPNoResponse gives allowResponse = "false" and WCTPNoTruncation gives allowTruncation =
// "false", whereas the others turn a feature on with "true".
constexpr std::array<FlagLine, 6> FlagLines = {{
    {WCTPNoResponse, "allowResponse", "false"},
    {WCTPNotifyWhenQueued, "notifyWhenQueued", "true"},
    {WCTPNotifyWhenDelivered, "notifyWhenDelivered", "true"},
    {WCTPNotifyWhenRead, "notifyWhenRead", "true"},
    {WCTPPreformated, "preformatted", "true"},
    {WCTPNoTruncation, "allowTruncation", "false"},
}};

// Flag lines have their own layout, 19 spaces and blanks around the equals sign, unlike
// optionalAttribute. The value is not escaped, which suits the fixed words passed here.
void flagLine(Text& doc, std::string_view attribute, std::string_view value) {
  line(doc, 19, {attribute, " = \"", value, "\""});
}

// Several table flags may be set together and each adds its line; the priority is handled apart
// because it is one attribute with two possible values.
void appendFlagLines(Text& doc, std::int32_t flags) {
  for (const auto& flag : FlagLines) {
    if (flags & flag.bit) flagLine(doc, flag.attribute, flag.value);
  }
  // The else keeps deliveryPriority from appearing twice, which would make the XML malformed. With
  // both priority bits set, HIGH wins; with neither, no priority line is written.
  if (flags & WCTPPriorityHigh) {
    flagLine(doc, "deliveryPriority", "HIGH");
  } else if (flags & WCTPPriorityLow) {
    flagLine(doc, "deliveryPriority", "LOW");
  }
}

// The deviceID is written as given, even when empty, and must already be fit for an attribute
// value. The authorization code is escaped and left out when empty.
void appendRecipient(Text& doc, int spaces, std::string_view deviceID,
                     std::string_view authorizationCode) {
  line(doc, spaces, {"<wctp-Recipient"});
  line(doc, spaces + 4, {"recipientID=\"", deviceID, "\""});
  optionalAttribute(doc, spaces + 4, "authorizationCode", authorizationCode);
  line(doc, spaces, {"/>"});
}

// Writes the originator, then the control element with identifiers, flags and delivery times, then
// the recipients. The originator and control elements stay open as attribute lines are added, so
// whatever is an attribute must come before the "/>" that ends its element.
void appendSubmitHeader(Text& doc, const Submission& s) {
  const auto names = namesOf(s.form);
  // The client form has no message identifier, and its originator no security code.
  const bool identified = s.form != Form::Client;
  line(doc, 8, {"<", names.header, ">"});
  line(doc, 12, {"<", names.originator});
  line(doc, 16, {"senderID=\"", s.senderID, "\""});
  if (identified) optionalAttribute(doc, 16, "securityCode", s.extras.securityCode);
  optionalAttribute(doc, 16, "miscInfo", s.extras.miscInfo);
  line(doc, 12, {"/>"});
  line(doc, 12, {"<", names.control});
  if (identified) {
    // The messageID line is written even for an empty identifier, unlike the optional attributes
    // around it.
    line(doc, 16, {"messageID=\"", s.messageID, "\""});
    optionalAttribute(doc, 16, "transactionID", s.extras.transactionID);
  }
  optionalAttribute(doc, 16, "sendResponsesToID", s.extras.sendResponsesToID);
  appendFlagLines(doc, s.flags);
  if (s.allRecipsRequired) flagLine(doc, "allRecipsRequired", "true");
  optionalAttribute(doc, 16, "deliveryAfter", s.extras.deliveryAfter);
  optionalAttribute(doc, 16, "deliveryBefore", s.extras.deliveryBefore);
  line(doc, 12, {"/>"});
  // A message to many recipients gives the same authorization code to each of them, since the
  // extras hold just one.
  for (const auto recipient : s.recipients)
    appendRecipient(doc, 12, recipient, s.extras.authorizationCode);
  line(doc, 8, {"</", names.header, ">"});
}

/// The document up to and including the line that opens the payload; text and binary share it.
Text openSubmission(const Submission& s) {
  // The checks of the many-recipient form run before any text is composed. An empty recipient list
  // is refused here because the header loop would otherwise quietly write a header without a
  // recipient.
  if (s.form == Form::Multi) {
    RequireFeature(s.envelope.version, Feature::SendMsgMulti);
    if (s.recipients.empty())
      throw Error(errc::InvalidCall, "a message to many recipients needs at least one");
  }
  Text doc = EnvelopeProlog(s.envelope);
  line(doc, 4, {"<", namesOf(s.form).operation, ">"});
  appendSubmitHeader(doc, s);
  line(doc, 8, {"<wctp-Payload>"});
  return doc;
}

// Must be given the same form that openSubmission used, since the closing operation tag is looked
// up from it again.
void closeSubmission(Text& doc, Form form) {
  line(doc, 8, {"</wctp-Payload>"});
  line(doc, 4, {"</", namesOf(form).operation, ">"});
  doc += EnvelopeClosing();
}

// The views point into the strings of texts, so that vector must stay alive and unchanged while
// the result is in use.
std::vector<std::string_view> viewsOf(const std::vector<Text>& texts) {
  return {texts.begin(), texts.end()};
}

// ---- Text and multiple-choice payloads ----------------------------------------------------

bool hasChoices(const TextArray& MCR) {
  // Element 0 decides for the whole array: if it is missing or empty, the message counts as having
  // no choices, even if later elements hold text. Testing has(0) first avoids reading an element
  // that is not there.
  return MCR.has(0) && !MCR.at(0).empty();
}

// Writes the pairs in their order. A pair with an empty reply gets only its wctp-SendChoice, which
// is how PairedChoices marks a choice without a reply.
void appendChoicePairs(Text& doc, const std::vector<ChoicePair>& pairs) {
  for (const auto& pair : pairs) {
    line(doc, 15, {"<wctp-ChoicePair>"});
    line(doc, 19, {"<wctp-SendChoice>", pair.send, "</wctp-SendChoice>"});
    if (!pair.reply.empty())
      line(doc, 19, {"<wctp-ReplyChoice>", pair.reply, "</wctp-ReplyChoice>"});
    line(doc, 15, {"</wctp-ChoicePair>"});
  }
}

// Chooses among three shapes: plain text without choices, wctp-ChoicePair elements when pairs
// exist, otherwise one wctp-Choice per array element. Pairs take precedence, so the array is not
// looked at for output once there are any.
void appendTextPayload(Text& doc, const Text& Msg, const Choices& choices) {
  const TextArray& MCR = choices.MCR;
  const bool paired = !choices.pairs.empty();
  if (!paired && !hasChoices(MCR)) {
    // Text and tags share one line with no blanks between them, because white space inside the
    // element would become part of the message.
    line(doc, 0, {"<wctp-Alphanumeric>", Msg, "</wctp-Alphanumeric>"});
    return;
  }
  line(doc, 11, {"<wctp-MCR>"});
  line(doc, 15, {"<wctp-MessageText>", Msg, "</wctp-MessageText>"});
  if (paired) {
    appendChoicePairs(doc, choices.pairs);
  } else {
    // The counter is 64 bits wide so that the loop also ends when the upper bound is the largest
    // 32-bit value; a 32-bit counter would overflow at the last increment. The array's own lower
    // bound is the start, not a fixed 0.
    for (std::int64_t i = MCR.lowerBound(); i <= MCR.upperBound(); ++i) {
      line(doc, 15, {"<wctp-Choice>", MCR.at(static_cast<std::int32_t>(i)), "</wctp-Choice>"});
    }
  }
  line(doc, 11, {"</wctp-MCR>"});
}

Text textSubmission(const Submission& s, const Text& Msg, const Choices& choices) {
  // Choice pairs need a protocol version that knows them, whereas plain choices are written for
  // whichever version the envelope names. The test comes before anything is composed.
  if (!choices.pairs.empty()) RequireFeature(s.envelope.version, Feature::ChoicePairs);
  Text doc = openSubmission(s);
  appendTextPayload(doc, Msg, choices);
  closeSubmission(doc, s.form);
  return doc;
}

// ---- Transparent-data payloads ------------------------------------------------------------

/// The standard form of every byte value: "&#", the value in decimal, ";".
const std::array<std::string, 256>& standardReferences() {
  // Built on the first call and only read afterwards. C++ initialises a local static once even if
  // several threads arrive together, so no lock is needed here.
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
  // Six characters is the longest reference, as in "&#255;", so one reservation covers the worst
  // case. The bytes 65 and 10 become "&#65;&#10;", 10 characters out of the 12 reserved.
  doc.reserve(doc.size() + bytes.size() * 6);
  for (const std::uint8_t byte : bytes) doc += references[byte];
}

// The version matters only for the FLEXsuite type; opaque data has one spelling throughout.
std::string_view typeLine(bool FLEXSuite, ProtocolVersion version) {
  if (!FLEXSuite) return "type=\"OPAQUE\"";
  // The 1.1 DTD spells the type with a small s; the others take (or also take) the capital.
  return version == ProtocolVersion::V1_1 ? "type=\"FLEXsuite\"" : "type=\"FLEXSuite\"";
}

// The encoding attribute and the branch that writes the data both follow the Base64 argument and
// have to stay in step, because the receiver decodes by what the attribute says.
void appendTransparentData(Text& doc, const ByteArray& bytes, bool FLEXSuite, bool Base64,
                           ProtocolVersion version) {
  line(doc, 12, {"<wctp-TransparentData"});
  line(doc, 15, {typeLine(FLEXSuite, version)});
  line(doc, 15, {Base64 ? "encoding=\"base64\"" : "encoding=\"standard\""});
  line(doc, 12, {">"});
  if (Base64) {
    Base64Encode(bytes, doc);
  } else {
    appendStandardEncoding(doc, bytes);
  }
  line(doc, 12, {"</wctp-TransparentData>"});
}

// The same frame as textSubmission, with a wctp-TransparentData element in place of the text or
// choices.
Text binarySubmission(const Submission& s, const ByteArray& bytes, bool FLEXSuite, bool Base64) {
  Text doc = openSubmission(s);
  appendTransparentData(doc, bytes, FLEXSuite, Base64, s.envelope.version);
  closeSubmission(doc, s.form);
  return doc;
}

// ---- Message identifiers ------------------------------------------------------------------

/// A count of seconds (0 or more) with at most 7 significant digits, no exponent, no 0 before
/// the point, no trailing zeros and no point when whole: 0.5 reads ".5", 45296.78125 "45296.78".
Text secondsText(float seconds) {
  // Infinity, NaN and negative values give an empty text. Letting them through would break the
  // digit slicing below, which expects the form "d.dddddde+XX".
  if (!std::isfinite(seconds) || seconds < 0) return Text();
  if (seconds == 0) return "0";
  char scientific[32];  // "d.dddddde+XX": the value rounded to 7 significant digits
  std::snprintf(scientific, sizeof scientific, "%.6e", static_cast<double>(seconds));
  // Joins the digit before the point and the six after it. For 45296.78125 the buffer reads
  // "4.529678e+04", so digits is "4529678" and the exponent 4.
  const Text digits = Text(1, scientific[0]) + Text(scientific + 2, 6);
  const int exponent = std::atoi(std::strchr(scientific, 'e') + 1);

  Text whole, fraction;
  if (exponent >= 6) {
    // With an exponent of 6 or more all seven digits lie before the point, and zeros fill the
    // places beyond them.
    whole = digits + Text(static_cast<std::size_t>(exponent - 6), '0');
  } else if (exponent >= 0) {
    // The whole part takes exponent + 1 digits: for "4529678" and exponent 4 that is "45296",
    // which leaves "78" as the fraction.
    whole = digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    fraction = digits.substr(static_cast<std::size_t>(exponent) + 1);
  } else {
    // A value below 1 needs zeros between the point and its first digit: 0.05 has exponent -2, so
    // one zero is put in front, giving ".05" once the trailing zeros are gone.
    fraction = Text(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // An empty fraction drops the point too, so 43200 reads "43200" and not "43200.".
  return fraction.empty() ? whole : whole + "." + fraction;
}

/// The identifier of an instant: its day number, halves to even, then its seconds since midnight
/// as a single-precision value.
Text messageIdOf(DateTime now) {
  // Day number and seconds are joined without a separator. Day 45000.75 gives "4500164800": the
  // day rounds up to 45001, and three quarters of a day is 64800 seconds. From noon on, the day
  // part is therefore usually one higher than the calendar day.
  Text id;
  const auto step = Steps::skipSilently();
  step([&] { id += std::to_string(roundToInt32(now.days)); });
  step([&] {
    // To the millisecond: the day count cannot hold the time of day more finely than that.
    const double secondsSinceMidnight =
        std::round((now.days - std::floor(now.days)) * 86'400'000.0) / 1000.0;
    // Subtracting the floor leaves a fraction from 0 up to 1 even for a negative day count. In the
    // last half millisecond before midnight the rounding reaches a full 86400 seconds.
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
  // Returns a plain identifier when the instant yields a new one, otherwise the previous one with
  // the next suffix. If "4500043200" was handed out and the same instant comes again, the results
  // are "4500043200-1", then "4500043200-2".
  Text next(DateTime now) {
    const std::lock_guard lock(mutex_);
    // A step back of up to and including two hours counts as little. latest_ is left alone in that
    // case, so calls keep getting suffixes until the clock has caught up with the highest instant
    // seen.
    const bool setBackALittle = now < latest_ && latest_.days - now.days <= MaxSetBackDays;
    if (!setBackALittle) {
      latest_ = now;
      Text id = messageIdOf(now);
      // Two different instants can still give the same text, because the seconds keep at most
      // seven digits: 43200.121 and 43200.122 both read "43200.12". Comparing the texts rather
      // than the instants catches that and leads to the suffix.
      if (id != previous_) {
        previous_ = id;
        // The count restarts only together with a new base identifier. Resetting it anywhere else
        // would hand out a suffix a second time.
        repeats_ = 0;
        return id;
      }
    }
    return previous_ + "-" + std::to_string(++repeats_);
  }

 private:
  static constexpr double MaxSetBackDays = 2.0 / 24;

  // Guards the three members below, which next reads and changes as one step.
  std::mutex mutex_;
  // Minus infinity makes the first instant later than the initial value, so the first call cannot
  // be taken for a clock set back.
  DateTime latest_{-std::numeric_limits<double>::infinity()};
  // Holds the identifier without a suffix, so suffixes do not pile up as "-1-2".
  Text previous_;
  std::uint64_t repeats_ = 0;
};

}  // namespace

// Matches replies to choices by position. Without replies the array is kept as it is and the
// message uses plain wctp-Choice elements; with at least one reply it switches to pairs
// throughout.
Choices PairedChoices(const TextArray& MCR, const std::vector<Text>& replies) {
  if (replies.empty()) return Choices(MCR);
  if (!hasChoices(MCR))
    throw Error(errc::InvalidCall, "replies given for a message without choices");
  // Both bounds are inclusive, hence the + 1: bounds 0 and 2 make three choices.
  const auto choices = static_cast<std::size_t>(MCR.upperBound() - MCR.lowerBound() + 1);
  if (replies.size() > choices)
    throw Error(errc::InvalidCall, std::to_string(replies.size()) + " replies for " +
                                       std::to_string(choices) + " choices");
  std::vector<ChoicePair> pairs;
  pairs.reserve(choices);
  // Choices beyond the last reply get an empty one. Three choices with one reply give one full
  // pair and two pairs that carry only their choice.
  for (std::size_t i = 0; i < choices; ++i)
    pairs.push_back({MCR.at(MCR.lowerBound() + static_cast<std::int32_t>(i)),
                     i < replies.size() ? replies[i] : Text()});
  return Choices(std::move(pairs));
}

// Merges the options of one message with the codes and miscInfo supplied by the caller, then
// checks the result, so extras returned from here have passed CheckExtras. A transactionID is
// copied even for the client kind, where the check then refuses it.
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
  // The message's own authorization code takes precedence; the one passed in is the fallback for a
  // message without one.
  extras.authorizationCode = controls.authorizationCode.empty() ? std::move(authorizationCode)
                                                                : controls.authorizationCode;
  CheckExtras(extras, kind);
  return extras;
}

// Builds the extras only for the errors that doing so can throw and drops the result, so options
// can be checked before a document is composed.
void CheckMessageOptions(const WctpMessageOptions& options, ExtrasKind kind, const Text& miscInfo) {
  ExtrasOf(options, kind, {}, miscInfo);
}

// Escapes only the characters listed in specials and copies the others unchanged. Text that is
// already escaped is escaped again if & is listed.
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
        // A listed character without a named form becomes a numeric reference, so a tab turns into
        // "&#9;". The cast keeps a byte above 127 from giving a negative number where char is
        // signed.
        text.append("&#").append(std::to_string(static_cast<unsigned char>(c))) += ';';
    }
  }
  return text;
}

// Tab, line feed and carriage return are included because an XML parser turns them into spaces
// when they stand bare in an attribute value; as references they survive. The > may stand in an
// attribute value and is left alone.
Text AttributeText(std::string_view value) {
  return EscapeXml(value, "&<\"\t\n\r");
}

void RequireXmlCharacters(std::string_view what, std::string_view value) {
  for (const char c : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // below 0x20, so UTF-8 text would be refused.
    const auto code = static_cast<unsigned char>(c);
    if ((code < 0x20 && c != '\t' && c != '\n' && c != '\r') || code == 0x7f)
      throw Error(errc::InvalidCall,
                  std::string(what) + " holds a control character, which XML does not allow");
  }
}

// Checks the shape first and the ranges second; the arithmetic on digits relies on that order.
// There is no room for a zone or fractions of a second.
bool IsWctpTimestamp(std::string_view value) {
  // YYYY-MM-DDTHH:MM:SS
  if (value.size() != 19) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Gives the pattern character for position i, where '0' stands for any digit. Positions 4 and
    // 7 want '-', 10 wants 'T', 13 and 16 want ':'.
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
  // The month must be known to lie in 1 to 12 before it is used as an index into DaysInMonth.
  if (month < 1 || month > 12 || day < 1) return false;
  constexpr std::array<int, 12> DaysInMonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The bool adds one day in a leap February: 2024-02-29 passes, whereas 1900-02-29 fails because
  // 1900 divides by 100 but not by 400.
  const int longest = DaysInMonth[static_cast<std::size_t>(month - 1)] + (month == 2 && leap);
  return day <= longest && number(11, 2) < 24 && number(14, 2) < 60 && number(17, 2) < 60;
}

// Throws at the first rule that is broken and changes nothing. The names in the table serve to
// tell the user which field is at fault.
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
  // Runs before the other checks, so the timestamps quoted in later error texts contain no control
  // characters.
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

// Produces a copy for display in which the values of both labels are replaced by eight asterisks,
// whatever their length. The labels must match the way the builders write these attributes, with
// no blanks around the equals sign; a changed spelling there has to be followed here.
Text MaskSecurityCode(const Text& document) {
  constexpr std::array<std::string_view, 2> labels = {"securityCode=\"", "wctpToken=\""};
  // The first secret's label at or after from, and its length; npos when there is none.
  const auto nextLabel = [&](std::size_t from) {
    std::pair<std::size_t, std::size_t> first{Text::npos, 0};
    for (const auto label : labels) {
      // A label that does not occur gives npos, which is never less than the starting value, so it
      // cannot displace one that was found.
      const auto at = document.find(label, from);
      if (at < first.first) first = {at, label.size()};
    }
    return first;
  };
  Text shown;
  std::size_t from = 0;
  for (auto [at, length] = nextLabel(0); at != Text::npos; std::tie(at, length) = nextLabel(from)) {
    const auto valueStart = at + length;
    shown.append(document, from, valueStart - from);
    shown += "********";
    // Continues at the closing quote, not after it, so the quote is copied with the next stretch
    // of text.
    from = document.find('"', valueStart);
    // Without a closing quote there is no telling where the secret ends, so the rest of the
    // document is left out of the copy.
    if (from == Text::npos) return shown;
  }
  shown.append(document, from);
  return shown;
}

// Writes the XML declaration, the DOCTYPE and the opening wctp-Operation tag; EnvelopeClosing
// supplies the matching end. The token's feature check applies only when a token is given, so an
// empty one works with whichever version is set.
Text EnvelopeProlog(const Envelope& envelope) {
  const auto version = envelope.version;
  Text prolog;
  line(prolog, 0, {"<?xml version=\"1.0\"?>"});
  line(prolog, 0, {"<!DOCTYPE wctp-Operation SYSTEM \"", DtdLocation(version), "\">"});
  if (envelope.token.empty()) {
    line(prolog, 0, {"<wctp-Operation wctpVersion=\"", VersionValue(version), "\">"});
    return prolog;
  }
  RequireFeature(version, Feature::Token);
  RequireXmlCharacters("wctpToken", envelope.token);
  line(prolog, 0,
       {"<wctp-Operation wctpVersion=\"", VersionValue(version), "\" wctpToken=\"",
        AttributeText(envelope.token), "\">"});
  return prolog;
}

Text EnvelopeClosing() {
  Text closing;
  line(closing, 0, {"</wctp-Operation>"});
  return closing;
}

// The device goes in as a list of one, so single and many-recipient forms share the same header
// code.
Text BuildSubmitRequest(const Text& Msg, const Text& MsgID, const Text& DeviceID,
                        std::int32_t SubmitFlags, const Choices& MCR, const Text& SenderID,
                        const SubmitExtras& extras, const Envelope& envelope) {
  return textSubmission({Form::Request, SenderID, MsgID, {DeviceID}, SubmitFlags, extras, envelope},
                        Msg, MCR);
}

// The client form has no message identifier, so an empty view fills that position in the
// Submission.
Text BuildSubmitClientMessage(const Text& Msg, const Text& DeviceID, std::int32_t SubmitFlags,
                              const Choices& MCR, const Text& SenderID, const SubmitExtras& extras,
                              const Envelope& envelope) {
  return textSubmission({Form::Client, SenderID, {}, {DeviceID}, SubmitFlags, extras, envelope},
                        Msg, MCR);
}

// Sender, recipient and tracking number are all written as given and none is left out when empty,
// so the caller must supply values fit for an attribute.
Text BuildClientQuery(const Text& DeviceID, const Text& TrackingNumber, const Text& SenderID,
                      const Envelope& envelope) {
  Text doc = EnvelopeProlog(envelope);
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
                              const Text& SenderID, const SubmitExtras& extras,
                              const Envelope& envelope) {
  return binarySubmission(
      {Form::Request, SenderID, MsgID, {DeviceID}, SubmitFlags, extras, envelope}, bData, FLEXSuite,
      Base64);
}

Text BuildBinarySubmitClientMessage(const ByteArray& bData, const Text& DeviceID,
                                    std::int32_t SubmitFlags, bool FLEXSuite, bool Base64,
                                    const Text& SenderID, const SubmitExtras& extras,
                                    const Envelope& envelope) {
  return binarySubmission({Form::Client, SenderID, {}, {DeviceID}, SubmitFlags, extras, envelope},
                          bData, FLEXSuite, Base64);
}

// The order of DeviceIDs is the order of the recipients in the document, which ResultsFor relies
// on when it matches an answer to them. An empty list is refused by openSubmission.
Text BuildSendMsgMulti(const Text& Msg, const Text& MsgID, const std::vector<Text>& DeviceIDs,
                       std::int32_t SubmitFlags, const Choices& MCR, bool allRecipsRequired,
                       const Text& SenderID, const SubmitExtras& extras, const Envelope& envelope) {
  return textSubmission({Form::Multi, SenderID, MsgID, viewsOf(DeviceIDs), SubmitFlags, extras,
                         envelope, allRecipsRequired},
                        Msg, MCR);
}

Text BuildBinarySendMsgMulti(const ByteArray& bData, const Text& MsgID,
                             const std::vector<Text>& DeviceIDs, std::int32_t SubmitFlags,
                             bool FLEXSuite, bool Base64, bool allRecipsRequired,
                             const Text& SenderID, const SubmitExtras& extras,
                             const Envelope& envelope) {
  return binarySubmission({Form::Multi, SenderID, MsgID, viewsOf(DeviceIDs), SubmitFlags, extras,
                           envelope, allRecipsRequired},
                          bData, FLEXSuite, Base64);
}

namespace {

/// The lines of an operation that asks about one device: its originator, its control element
/// (the message identifier, the references of the extras, then extraLines) and its recipient.
void appendDeviceRequest(Text& doc, std::string_view operation, std::string_view control,
                         const Text& MsgID, const Text& DeviceID, const Text& SenderID,
                         const SubmitExtras& extras,
                         const std::function<void(Text&)>& extraLines = {}) {
  line(doc, 4, {"<", operation, ">"});
  line(doc, 8, {"<wctp-Originator"});
  line(doc, 12, {"senderID=\"", SenderID, "\""});
  optionalAttribute(doc, 12, "securityCode", extras.securityCode);
  optionalAttribute(doc, 12, "miscInfo", extras.miscInfo);
  line(doc, 8, {"/>"});
  line(doc, 8, {"<", control});
  line(doc, 12, {"messageID=\"", MsgID, "\""});
  optionalAttribute(doc, 12, "transactionID", extras.transactionID);
  optionalAttribute(doc, 12, "sendResponsesToID", extras.sendResponsesToID);
  // Called while the control element is still open, so the extra lines must be attributes. The
  // test is needed because calling an empty std::function throws.
  if (extraLines) extraLines(doc);
  line(doc, 8, {"/>"});
  appendRecipient(doc, 8, DeviceID, extras.authorizationCode);
  line(doc, 4, {"</", operation, ">"});
}

// The comparison in BuildDeviceLocation is exact, so "Precise" with a capital is refused.
constexpr std::array<std::string_view, 3> FixTypes = {"approximate", "estimated", "precise"};

}  // namespace

Text BuildLookupSubscriber(const Text& MsgID, const Text& DeviceID, const Text& SenderID,
                           const SubmitExtras& extras, const Envelope& envelope) {
  Text doc = EnvelopeProlog(envelope);
  appendDeviceRequest(doc, "wctp-LookupSubscriber", "wctp-LookupMessageControl", MsgID, DeviceID,
                      SenderID, extras);
  doc += EnvelopeClosing();
  return doc;
}

Text BuildDeviceLocation(const Text& MsgID, const Text& DeviceID, const Text& SenderID,
                         std::string_view fixType, const SubmitExtras& extras,
                         const Envelope& envelope) {
  RequireFeature(envelope.version, Feature::DeviceLocation);
  // An empty fixType is allowed and means no preference is stated: the check lets it through and
  // optionalAttribute then leaves the line out.
  if (!fixType.empty() && std::find(FixTypes.begin(), FixTypes.end(), fixType) == FixTypes.end())
    throw Error(errc::InvalidCall,
                "a fix type is approximate, estimated or precise, not \"" + Text(fixType) + "\"");
  Text doc = EnvelopeProlog(envelope);
  appendDeviceRequest(doc, "wctp-DeviceLocation", "wctp-DeviceLocationControl", MsgID, DeviceID,
                      SenderID, extras,
                      [&](Text& lines) { optionalAttribute(lines, 12, "fixType", fixType); });
  doc += EnvelopeClosing();
  return doc;
}

Text BuildVersionQuery(const Text& inquirer, const Text& dateTime, const Envelope& envelope) {
  RequireFeature(envelope.version, Feature::VersionQuery);
  Text doc = EnvelopeProlog(envelope);
  line(doc, 4, {"<wctp-VersionQuery"});
  line(doc, 8, {"inquirer=\"", inquirer, "\""});
  optionalAttribute(doc, 8, "dateTime", dateTime);
  // The listDTDs attribute is written for version 1.1 alone, here and in BuildVersionResponse, so
  // the two conditions belong together.
  if (envelope.version == ProtocolVersion::V1_1) line(doc, 8, {"listDTDs=\"yes\""});
  line(doc, 4, {"/>"});
  doc += EnvelopeClosing();
  return doc;
}

Text BuildReturnToSvc(const Text& address, const Envelope& envelope) {
  RequireFeature(envelope.version, Feature::ReturnToSvc);
  Text doc = EnvelopeProlog(envelope);
  line(doc, 4, {"<wctp-ReturnToSvc>", address, "</wctp-ReturnToSvc>"});
  doc += EnvelopeClosing();
  return doc;
}

// Lists the versions in the order given, repeats included, and marks each as Supported. At least
// one is required, and the wctp-ContactInfo element is left out when contact is empty.
Text BuildVersionResponse(const Text& responder, const Text& inquirer, const ContactInfo& contact,
                          const std::vector<ProtocolVersion>& versions, const Envelope& envelope) {
  RequireFeature(envelope.version, Feature::VersionQuery);
  if (versions.empty()) throw Error(errc::InvalidCall, "a version answer lists at least one");
  Text doc = EnvelopeProlog(envelope);
  line(doc, 4, {"<wctp-VersionResponse"});
  line(doc, 8, {"responder=\"", responder, "\""});
  if (!inquirer.empty()) line(doc, 8, {"inquirer=\"", inquirer, "\""});
  if (envelope.version == ProtocolVersion::V1_1) line(doc, 8, {"listDTDs=\"yes\""});
  line(doc, 4, {">"});
  if (!contact.empty()) {
    line(doc, 8, {"<wctp-ContactInfo"});
    optionalAttribute(doc, 12, "email", contact.email);
    optionalAttribute(doc, 12, "phone", contact.phone);
    optionalAttribute(doc, 12, "www", contact.www);
    optionalAttribute(doc, 12, "info", contact.info);
    line(doc, 8, {"/>"});
  }
  for (const auto version : versions) {
    line(doc, 8, {"<wctp-DTDSupport"});
    line(doc, 12, {"dtdName=\"", DtdName(version), "\""});
    line(doc, 12, {"verToken=\"", VersionValue(version), "\""});
    line(doc, 12, {"supportType=\"Supported\""});
    line(doc, 8, {"/>"});
  }
  line(doc, 4, {"</wctp-VersionResponse>"});
  doc += EnvelopeClosing();
  return doc;
}

// Two kinds of failure are kept apart: failure refuses the message as a whole, while failed lists
// single recipients and is written in either case.
Text BuildSendMsgMultiResponse(std::int32_t maxNumRecips, std::int32_t numValidRecips,
                               const std::vector<FailedRecipient>& failed,
                               const std::optional<FailedRecipient>& failure,
                               const Envelope& envelope) {
  RequireFeature(envelope.version, Feature::SendMsgMulti);
  Text doc = EnvelopeProlog(envelope);
  line(doc, 4, {"<wctp-SendMsgMultiResponse"});
  line(doc, 8, {"maxNumRecips=\"", std::to_string(maxNumRecips), "\""});
  line(doc, 8, {"numValidRecips=\"", std::to_string(numValidRecips), "\""});
  // Taken from the list itself, so it agrees with the wctp-FailedRecipient elements below, while
  // numValidRecips is the caller's own count. For five recipients of which two failed, the caller
  // passes 3 and this line says 2.
  line(doc, 8, {"numInvalidRecips=\"", std::to_string(failed.size()), "\""});
  line(doc, 4, {">"});
  if (failure) {
    line(doc, 8,
         {"<wctp-Failure errorCode=\"", AttributeText(failure->errorCode), "\" errorText=\"",
          AttributeText(failure->errorText), "\">"});
    line(doc, 8, {"</wctp-Failure>"});
  } else {
    line(doc, 8, {"<wctp-Success successCode=\"200\" successText=\"Accepted\">"});
    line(doc, 8, {"</wctp-Success>"});
  }
  for (const auto& recipient : failed) {
    line(doc, 8, {"<wctp-FailedRecipient"});
    line(doc, 12, {"recipientID=\"", AttributeText(recipient.recipientID), "\""});
    line(doc, 12, {"errorCode=\"", AttributeText(recipient.errorCode), "\""});
    optionalAttribute(doc, 12, "errorText", recipient.errorText);
    line(doc, 8, {"/>"});
  }
  line(doc, 4, {"</wctp-SendMsgMultiResponse>"});
  doc += EnvelopeClosing();
  return doc;
}

// Asks for the next message and, in the same document, can acknowledge the one received before. An
// empty sequenceNo means there is nothing to acknowledge, and failure is then ignored.
Text BuildPollForMessages(const Text& pollerID, const Text& password, const Text& sequenceNo,
                          const std::optional<ReceiptFailure>& failure, const Envelope& envelope) {
  Text doc = EnvelopeProlog(envelope);
  line(doc, 3, {"<wctp-PollForMessages"});
  line(doc, 7, {"pollerID=\"", pollerID, "\""});
  line(doc, 7, {"securityCode=\"", AttributeText(password), "\""});
  // One message per poll matches the single sequenceNo this function can acknowledge; a larger
  // batch would need several wctp-MessageReceived elements.
  line(doc, 7, {"maxMessagesInBatch=\"1\""});
  line(doc, 3, {">"});
  if (!sequenceNo.empty()) {
    line(doc, 3, {"<wctp-MessageReceived"});
    line(doc, 7, {"sequenceNo = \"", sequenceNo, "\""});
    line(doc, 3, {">"});
    if (failure) {
      line(doc, 7, {"<wctp-Failure"});
      // Code and text of the failure go in as given, unlike the password above, so they must
      // already be fit for an attribute value.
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
  // One sequence serves all callers in the process, whichever clock they pass. The clock is read
  // before the lock is taken, so a thread may arrive with a slightly older instant; it then counts
  // as set back a little and gets a suffix.
  static MessageIdSequence sequence;
  return sequence.next(clock.Now());
}

}  // namespace wctp
