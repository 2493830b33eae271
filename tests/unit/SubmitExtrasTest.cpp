// What submissions and lookups carry beyond the sender, identifier, flags and recipient: security
// code, misc info, authorization code and the message controls, byte for byte and valid against
// the WCTP 1.0 DTD; attribute text with its references; the timestamp form.
#include <gtest/gtest.h>

#include <string>

#include "modWCTP/Documents.h"
#include "support/DocumentText.h"
#include "unit/DtdValidation.h"

namespace wctp {
namespace {

using testing::crlf;

/// The header lines from the originator to the end of the recipient.
Text headerOf(const Text& doc, std::string_view originator) {
  // Finds the opening tag, which both tags must follow in the layout of the submit forms: indented
  // by 12 blanks, with the recipient after the originator. "<wctp-Originator" does not match
  // inside "<wctp-ClientOriginator", so the two forms cannot be confused.
  const auto start = doc.find(originator);
  // Despite its name this is the opening line of the last element, not the end of the range; the
  // range ends with the first "/>" after it.
  const Text end = "            <wctp-Recipient\r\n";
  const auto recipient = doc.find(end, start);
  // Going back 12 takes in the indentation of the first line, and the 4 takes in "/>" and its
  // CRLF, so the result consists of whole lines that compare directly with the tables.
  return doc.substr(start - 12, doc.find("/>\r\n", recipient) + 4 - (start - 12));
}

// Two expectations are kept because the forms differ: the client form carries no security code,
// transaction ID or message ID, whatever the extras hold.
struct ExtrasCase {
  const char* name;
  SubmitExtras extras;
  std::string request;  // header lines of the request form, "\n" line ends
  std::string client;   // the same of the client form
};

class SubmitExtrasLines : public ::testing::TestWithParam<ExtrasCase> {};

// Builds the text and binary documents of both forms from one set of extras and compares the
// header lines byte for byte, so a changed blank or attribute order fails as surely as a missing
// value.
TEST_P(SubmitExtrasLines, AreWrittenInTheDtdsOrderOnlyWhenGiven) {
  const auto& c = GetParam();
  const Text request =
      BuildSubmitRequest("m", "id", "dev", WCTPNoResponse, TextArray(), "s", c.extras);
  // The client builder takes no message ID, which is why "id" is missing from this call and from
  // the expected client lines.
  const Text client =
      BuildSubmitClientMessage("m", "dev", WCTPNoResponse, TextArray(), "s", c.extras);
  // The tables are written with "\n", while the documents use CRLF; crlf() converts the
  // expectation, not the document.
  EXPECT_EQ(headerOf(request, "<wctp-Originator"), crlf(c.request));
  EXPECT_EQ(headerOf(client, "<wctp-ClientOriginator"), crlf(c.client));
  // A binary document has the header of the text document built from the same values.
  const Text binary =
      BuildBinarySubmitRequest({1}, "id", "dev", WCTPNoResponse, false, true, "s", c.extras);
  EXPECT_EQ(headerOf(binary, "<wctp-Originator"), crlf(c.request));
  const Text binaryClient =
      BuildBinarySubmitClientMessage({1}, "dev", WCTPNoResponse, false, true, "s", c.extras);
  // The client form has its own binary builder, which is held to the same lines as the client text
  // form.
  EXPECT_EQ(headerOf(binaryClient, "<wctp-ClientOriginator"), crlf(c.client));
  // The comparisons come first because GTEST_SKIP leaves the test here: without xmllint they have
  // still run, and a mismatch among them is still reported as a failure.
  if (!testing::haveXmllint()) GTEST_SKIP() << "xmllint not found";
  // Validation covers the whole document, including the parts outside the header that headerOf()
  // cuts away.
  for (const Text* doc : {&request, &client, &binary, &binaryClient})
    EXPECT_TRUE(testing::validAgainstDtd(*doc));
}

// The raw string opens directly with blanks, as a line break after the parenthesis would become
// part of the expected text. The deeper indent of allowResponse and the blanks around its equals
// sign are part of the byte comparison, so they must not be tidied.
const std::string PlainRequest = R"(            <wctp-Originator
                senderID="s"
            />
            <wctp-MessageControl
                messageID="id"
                   allowResponse = "false"
            />
            <wctp-Recipient
                recipientID="dev"
            />
)";
// Also serves as the client expectation for SecurityCodeAlone and TransactionIDAlone: those values
// do not appear in the client form, so its header stays the plain one.
const std::string PlainClient = R"(            <wctp-ClientOriginator
                senderID="s"
            />
            <wctp-ClientMessageControl
                   allowResponse = "false"
            />
            <wctp-Recipient
                recipientID="dev"
            />
)";

/// extras with one more field set.
SubmitExtras with(SubmitExtras extras, Text SubmitExtras::*field, std::string_view value) {
  // The field is chosen through a pointer to member. extras is a copy taken by value, so calls can
  // be nested to set several fields, as DeliveryWindow does with its two times.
  extras.*field = Text(value);
  return extras;
}
// Starts from empty extras, so a row built with it shows the effect of a single field.
SubmitExtras with(Text SubmitExtras::*field, std::string_view value) {
  return with({}, field, value);
}

// Fills every field, each with its own digit, so a value written to the wrong attribute shows up:
// all("v") gives a security code of "v1" and an authorization code of "v5".
SubmitExtras all(std::string_view value) {
  const Text v(value);
  // The values are assigned by position, so their order must follow the member order of
  // SubmitExtras. The delivery times stay fixed because text with a digit added would not be a
  // timestamp; that is why the digits run on from 4 to 5 across them.
  return {v + "1", v + "2", v + "3", v + "4", "2027-01-02T03:04:05", "2027-12-31T23:59:59",
          v + "5"};
}

// Rows with one field show where it lands and that nothing else appears; AllTogether shows the
// order. In SpecialCharacters the quote, ampersand and less-than sign become references while ">"
// stays as it is. LineBreaksKeptAsReferences expects "&#13;&#10;" and "&#9;" because an XML reader
// turns literal line breaks and tabs in an attribute into blanks, and the value would not survive.
INSTANTIATE_TEST_SUITE_P(
    Table, SubmitExtrasLines,
    ::testing::Values(ExtrasCase{"None", {}, PlainRequest, PlainClient},
                      ExtrasCase{"SecurityCodeAlone", with(&SubmitExtras::securityCode, "pw"),
                                 R"(            <wctp-Originator
                senderID="s"
                securityCode="pw"
            />
            <wctp-MessageControl
                messageID="id"
                   allowResponse = "false"
            />
            <wctp-Recipient
                recipientID="dev"
            />
)",
                                 PlainClient},
                      ExtrasCase{"MiscInfoAlone", with(&SubmitExtras::miscInfo, "dept 7"),
                                 R"(            <wctp-Originator
                senderID="s"
                miscInfo="dept 7"
            />
            <wctp-MessageControl
                messageID="id"
                   allowResponse = "false"
            />
            <wctp-Recipient
                recipientID="dev"
            />
)",
                                 R"(            <wctp-ClientOriginator
                senderID="s"
                miscInfo="dept 7"
            />
            <wctp-ClientMessageControl
                   allowResponse = "false"
            />
            <wctp-Recipient
                recipientID="dev"
            />
)"},
                      ExtrasCase{"AuthorizationCodeAlone",
                                 with(&SubmitExtras::authorizationCode, "A1"),
                                 R"(            <wctp-Originator
                senderID="s"
            />
            <wctp-MessageControl
                messageID="id"
                   allowResponse = "false"
            />
            <wctp-Recipient
                recipientID="dev"
                authorizationCode="A1"
            />
)",
                                 R"(            <wctp-ClientOriginator
                senderID="s"
            />
            <wctp-ClientMessageControl
                   allowResponse = "false"
            />
            <wctp-Recipient
                recipientID="dev"
                authorizationCode="A1"
            />
)"},
                      ExtrasCase{"TransactionIDAlone", with(&SubmitExtras::transactionID, "T9"),
                                 R"(            <wctp-Originator
                senderID="s"
            />
            <wctp-MessageControl
                messageID="id"
                transactionID="T9"
                   allowResponse = "false"
            />
            <wctp-Recipient
                recipientID="dev"
            />
)",
                                 PlainClient},
                      ExtrasCase{"ResponsesToAlone", with(&SubmitExtras::sendResponsesToID, "desk"),
                                 R"(            <wctp-Originator
                senderID="s"
            />
            <wctp-MessageControl
                messageID="id"
                sendResponsesToID="desk"
                   allowResponse = "false"
            />
            <wctp-Recipient
                recipientID="dev"
            />
)",
                                 R"(            <wctp-ClientOriginator
                senderID="s"
            />
            <wctp-ClientMessageControl
                sendResponsesToID="desk"
                   allowResponse = "false"
            />
            <wctp-Recipient
                recipientID="dev"
            />
)"},
                      ExtrasCase{"DeliveryWindow",
                                 with(with(&SubmitExtras::deliveryAfter, "2027-01-02T03:04:05"),
                                      &SubmitExtras::deliveryBefore, "2027-01-03T00:00:00"),
                                 R"(            <wctp-Originator
                senderID="s"
            />
            <wctp-MessageControl
                messageID="id"
                   allowResponse = "false"
                deliveryAfter="2027-01-02T03:04:05"
                deliveryBefore="2027-01-03T00:00:00"
            />
            <wctp-Recipient
                recipientID="dev"
            />
)",
                                 R"(            <wctp-ClientOriginator
                senderID="s"
            />
            <wctp-ClientMessageControl
                   allowResponse = "false"
                deliveryAfter="2027-01-02T03:04:05"
                deliveryBefore="2027-01-03T00:00:00"
            />
            <wctp-Recipient
                recipientID="dev"
            />
)"},
                      ExtrasCase{"AllTogether", all("v"),
                                 R"(            <wctp-Originator
                senderID="s"
                securityCode="v1"
                miscInfo="v2"
            />
            <wctp-MessageControl
                messageID="id"
                transactionID="v3"
                sendResponsesToID="v4"
                   allowResponse = "false"
                deliveryAfter="2027-01-02T03:04:05"
                deliveryBefore="2027-12-31T23:59:59"
            />
            <wctp-Recipient
                recipientID="dev"
                authorizationCode="v5"
            />
)",
                                 R"(            <wctp-ClientOriginator
                senderID="s"
                miscInfo="v2"
            />
            <wctp-ClientMessageControl
                sendResponsesToID="v4"
                   allowResponse = "false"
                deliveryAfter="2027-01-02T03:04:05"
                deliveryBefore="2027-12-31T23:59:59"
            />
            <wctp-Recipient
                recipientID="dev"
                authorizationCode="v5"
            />
)"},
                      ExtrasCase{"SpecialCharacters", all("a\"b&c<d>"),
                                 R"(            <wctp-Originator
                senderID="s"
                securityCode="a&quot;b&amp;c&lt;d>1"
                miscInfo="a&quot;b&amp;c&lt;d>2"
            />
            <wctp-MessageControl
                messageID="id"
                transactionID="a&quot;b&amp;c&lt;d>3"
                sendResponsesToID="a&quot;b&amp;c&lt;d>4"
                   allowResponse = "false"
                deliveryAfter="2027-01-02T03:04:05"
                deliveryBefore="2027-12-31T23:59:59"
            />
            <wctp-Recipient
                recipientID="dev"
                authorizationCode="a&quot;b&amp;c&lt;d>5"
            />
)",
                                 R"(            <wctp-ClientOriginator
                senderID="s"
                miscInfo="a&quot;b&amp;c&lt;d>2"
            />
            <wctp-ClientMessageControl
                sendResponsesToID="a&quot;b&amp;c&lt;d>4"
                   allowResponse = "false"
                deliveryAfter="2027-01-02T03:04:05"
                deliveryBefore="2027-12-31T23:59:59"
            />
            <wctp-Recipient
                recipientID="dev"
                authorizationCode="a&quot;b&amp;c&lt;d>5"
            />
)"},
                      ExtrasCase{"LineBreaksKeptAsReferences",
                                 with(&SubmitExtras::miscInfo, "a\r\nb\tc"),
                                 R"(            <wctp-Originator
                senderID="s"
                miscInfo="a&#13;&#10;b&#9;c"
            />
            <wctp-MessageControl
                messageID="id"
                   allowResponse = "false"
            />
            <wctp-Recipient
                recipientID="dev"
            />
)",
                                 R"(            <wctp-ClientOriginator
                senderID="s"
                miscInfo="a&#13;&#10;b&#9;c"
            />
            <wctp-ClientMessageControl
                   allowResponse = "false"
            />
            <wctp-Recipient
                recipientID="dev"
            />
)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Passing empty extras and leaving the argument out must give identical documents, so callers that
// know nothing of extras are not affected by them.
TEST(SubmitExtras, EmptyExtrasLeaveEveryDocumentAsBefore) {
  const SubmitExtras none;
  // Choices are supplied here, unlike in the table above, so the comparison also covers documents
  // that offer responses.
  const TextArray choices(0, {"Y", "N"});
  EXPECT_EQ(BuildSubmitRequest("m", "id", "d", 255, choices, "s", none),
            BuildSubmitRequest("m", "id", "d", 255, choices, "s"));
  EXPECT_EQ(BuildSubmitClientMessage("m", "d", 255, choices, "s", none),
            BuildSubmitClientMessage("m", "d", 255, choices, "s"));
  EXPECT_EQ(BuildBinarySubmitRequest({1, 2}, "id", "d", 3, true, false, "s", none),
            BuildBinarySubmitRequest({1, 2}, "id", "d", 3, true, false, "s"));
}

// Compares the complete document, not an excerpt: the lookup is indented four blanks less than the
// submissions, so headerOf() would not find its recipient line.
TEST(LookupSubscriber, LaidOutExactlyAndValid) {
  const Text plain = BuildLookupSubscriber("id-1", "pager", "sender");
  // EnvelopeProlog() supplies everything before the operation's own element, and the literal
  // continues to the closing tag, so any extra byte at the end fails too.
  EXPECT_EQ(plain, EnvelopeProlog() + crlf(R"(    <wctp-LookupSubscriber>
        <wctp-Originator
            senderID="sender"
        />
        <wctp-LookupMessageControl
            messageID="id-1"
        />
        <wctp-Recipient
            recipientID="pager"
        />
    </wctp-LookupSubscriber>
</wctp-Operation>
)"));
  // The delivery times are set here as well but must not appear in the result, since the lookup's
  // message control has no place for them. The ampersand shows that the values are escaped: "&"
  // with the digit 1 becomes "&amp;1".
  const Text full = BuildLookupSubscriber("id-1", "pager", "sender", all("&"));
  EXPECT_EQ(full, EnvelopeProlog() + crlf(R"(    <wctp-LookupSubscriber>
        <wctp-Originator
            senderID="sender"
            securityCode="&amp;1"
            miscInfo="&amp;2"
        />
        <wctp-LookupMessageControl
            messageID="id-1"
            transactionID="&amp;3"
            sendResponsesToID="&amp;4"
        />
        <wctp-Recipient
            recipientID="pager"
            authorizationCode="&amp;5"
        />
    </wctp-LookupSubscriber>
</wctp-Operation>
)"));
  // Both layouts have been compared by now, so a machine without xmllint loses just the
  // validation.
  if (!testing::haveXmllint()) GTEST_SKIP() << "xmllint not found";
  EXPECT_TRUE(testing::validAgainstDtd(plain));
  EXPECT_TRUE(testing::validAgainstDtd(full));
}

TEST(AttributeText, ControlCharactersOtherThanLineBreaksAreRefused) {
  // Tab, CR and LF pass, in line with the attribute values above where they are written as
  // references.
  EXPECT_NO_THROW(RequireXmlCharacters("MiscInfo", "tab\there\r\n"));
  // The four stand for the start of the control range, its second value, escape from further up,
  // and DEL. DEL is refused here although XML 1.0 itself permits it.
  for (const char c : {'\0', '\x01', '\x1b', '\x7f'}) {
    try {
      // The character is appended to a std::string because a C string would end at the '\0', and
      // the check would then see just the "a".
      RequireXmlCharacters("MiscInfo", std::string("a") + c);
      // Reached when no exception came. The character is printed as a number, since the raw
      // control character would be unreadable in the log.
      ADD_FAILURE() << "accepted character " << int(c);
    } catch (const Error& e) {
      EXPECT_EQ(e.number(), errc::InvalidCall);
      // The name passed as first argument has to turn up in the message, so that a caller setting
      // several fields can tell which one was refused.
      EXPECT_NE(std::string(e.what()).find("MiscInfo"), std::string::npos);
    }
  }
}

// Covers the fixed layout and the calendar together, since a text can have the right shape and
// still name a day that does not exist.
TEST(WctpTimestamp, FormAndRanges) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The leap years cover each rule: 2028 is divisible by 4, 1900 is a century and not a leap year,
  // 2000 is one because 400 divides it. The last row has the right length of 19 characters with
  // its digits shifted, so a check of the length alone would let it through.
  for (const auto& [text, valid] : {
           Case{"2027-01-02T03:04:05", true},
           Case{"2028-02-29T23:59:59", true},
           Case{"2000-02-29T00:00:00", true},
           Case{"1900-02-29T00:00:00", false},
           Case{"2027-02-29T00:00:00", false},
           Case{"2027-13-01T00:00:00", false},
           Case{"2027-04-31T00:00:00", false},
           Case{"2027-01-00T00:00:00", false},
           Case{"2027-01-01T24:00:00", false},
           Case{"2027-01-01T00:60:00", false},
           Case{"2027-01-01 00:00:00", false},
           Case{"2027-01-01T00:00", false},
           Case{"2027-01-01T00:00:00Z", false},
           Case{"", false},
           Case{"2027-1-01T00:00:000", false},
       }) {
    // The text is added to the message because all rows share this one test, and the line number
    // alone would not tell which row failed.
    EXPECT_EQ(IsWctpTimestamp(text), valid) << text;
  }
}

}  // namespace
}  // namespace wctp
