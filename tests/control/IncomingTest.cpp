// One incoming WCTP operation becomes one event (or none), with the failures before it.
#include <gmock/gmock.h>

#include "support/ControlFixture.h"

namespace wctp::testing {
namespace {

using Interpretation = ControlAccess::Interpretation;

// The payload goes in as it stands, so a caller passes markup that is already tagged and escaped.
// The default sender and recipient are the first two arguments of the NewMsg and NewMsgBinary
// events expected below. The message ID m1 shows up in none of them.
Text submitRequest(const Text& payload, const Text& sender = "dev1",
                   const Text& recipient = "host") {
  return wctpDocument(
      "<wctp-SubmitRequest>\r\n<wctp-SubmitHeader>\r\n<wctp-Originator senderID=\"" + sender +
      "\"/>\r\n<wctp-MessageControl messageID=\"m1\"/>\r\n<wctp-Recipient recipientID=\"" +
      recipient + "\"/>\r\n</wctp-SubmitHeader>\r\n<wctp-Payload>\r\n" + payload +
      "\r\n</wctp-Payload>\r\n</wctp-SubmitRequest>");
}

// The attributes here come back in the order of the ReplyMsg arguments: orig7 as the message
// replied to, then dev2, host and the content. A change to one of them has to be made in the
// expected events too.
Text messageReply(const Text& payload) {
  return wctpDocument(
      "<wctp-MessageReply>\r\n<wctp-ResponseHeader responseToMessageID=\"orig7\">\r\n"
      "<wctp-Originator senderID=\"dev2\"/>\r\n<wctp-Recipient recipientID=\"host\"/>\r\n"
      "</wctp-ResponseHeader>\r\n<wctp-Payload>\r\n" +
      payload + "\r\n</wctp-Payload>\r\n</wctp-MessageReply>");
}

// Takes the notification type in the spelling to be tested. The expected events turn it into a
// digit without regard to case: QUEUED and Queued both give 2, DELIVERED gives 3, and read and
// READ both give 4.
Text statusInfo(const Text& type) {
  return wctpDocument(
      "<wctp-StatusInfo>\r\n<wctp-ResponseHeader responseToMessageID=\"orig7\">\r\n"
      "<wctp-Originator senderID=\"dev2\"/>\r\n<wctp-Recipient recipientID=\"host\"/>\r\n"
      "</wctp-ResponseHeader>\r\n<wctp-Notification type=\"" +
      type + "\"/>\r\n</wctp-StatusInfo>");
}

// The gateway could not deliver message orig7.
Text deliveryFailure() {
  return wctpDocument(
      "<wctp-StatusInfo>\r\n<wctp-ResponseHeader responseToMessageID=\"orig7\">\r\n"
      "<wctp-Originator senderID=\"dev2\"/>\r\n<wctp-Recipient recipientID=\"host\"/>\r\n"
      "</wctp-ResponseHeader>\r\n<wctp-Failure errorCode=\"421\" errorText=\"Not delivered\"/>"
      "\r\n</wctp-StatusInfo>");
}

// Wraps any number of messages, joined by the caller, in one answer. The interval of 5 is needed
// for a lifelike answer only; the incoming tests do not check it.
Text pollResponse(const Text& messages) {
  return wctpDocument("<wctp-PollResponse minNextPollInterval=\"5\">\r\n" + messages +
                      "</wctp-PollResponse>");
}

// The sequence number is also built into the sender, so "1" comes from dev1 and "2" from dev2. The
// sender in the event thus tells which of several messages was read.
Text polledMessage(const Text& sequence, const Text& text) {
  return "<wctp-Message sequenceNo=\"" + sequence +
         "\">\r\n<wctp-SubmitRequest>\r\n"
         "<wctp-SubmitHeader><wctp-Originator senderID=\"dev" +
         sequence +
         "\"/><wctp-Recipient recipientID=\"me\"/></wctp-SubmitHeader>\r\n"
         "<wctp-Payload><wctp-Alphanumeric>" +
         text +
         "</wctp-Alphanumeric></wctp-Payload>\r\n</wctp-SubmitRequest>\r\n</wctp-Message>\r\n";
}

// The encoding is a whole attribute with its leading blank, such as encoding="base64" after a
// space, because it is appended directly to the type attribute. Without the blank the two
// attributes would run together.
Text transparent(const Text& encoding, const Text& content) {
  return "<wctp-TransparentData type=\"OPAQUE\"" + encoding + ">" + content +
         "</wctp-TransparentData>";
}

// One document with the events it must raise, in order, and the value the reader must return. An
// expected Error is written in short form: its single argument is the error number, not the first
// argument of the real event.
struct IncomingCase {
  // Becomes the last part of the test's name, so it must be unique in the list and consist of
  // characters GoogleTest accepts in names.
  const char* name;
  // Holds the complete input, since an Error description has to end with exactly this text.
  Text document;
  std::vector<Event> expected;  // Error descriptions are checked only up to the raw document
  // In the cases below, Raised goes with exactly one event, Damaged with an Error followed by the
  // event holding what could be read, NotSupported with no event, and Unreadable with no event or
  // just an Error.
  Interpretation outcome;
};

class IncomingTest : public ControlFixture, public ::testing::WithParamInterface<IncomingCase> {};

// Hands the document straight to the reader, with no server connection in between, then compares
// the return value, the number of events and each event in order. The order matters for damaged
// input, where the Error has to come before the message.
TEST_P(IncomingTest, RaisesItsEvent) {
  const auto& c = GetParam();
  EXPECT_EQ(incomingReader().ProcessWCTPServerData(c.document), c.outcome);
  // Stops the test when the counts differ, because the loop below uses one index for both lists.
  // The events actually raised are printed to show what came instead.
  ASSERT_EQ(events.events.size(), c.expected.size()) << ::testing::PrintToString(events.events);
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    const auto& got = events.events[i];
    // A real Error has three arguments: the place that reports it, the number and a description.
    // They are checked one by one because the start of the description is left open.
    if (c.expected[i].name == "Error") {
      EXPECT_EQ(got.name, "Error");
      EXPECT_EQ(got.args[0], "Internal ProcessWCTPServerData");
      // The indexes differ because of the short form: for an expected {"Error", {"5"}} the 5 is
      // argument 0 there but argument 1 in the event raised.
      EXPECT_EQ(got.args[1], c.expected[i].args[0]);
      // Whatever the description says first, it must finish with the untouched document, so that a
      // host can see which input caused the error.
      EXPECT_THAT(got.args[2], ::testing::EndsWith("\r\nRaw XML:\r\n" + c.document));
    } else {
      // Compares the name and all arguments. Binary content may hold zero bytes, which is why the
      // expected values are built with an explicit length, as in Text("H\0i", 3); without it the
      // text would end at the zero.
      EXPECT_EQ(got, c.expected[i]);
    }
  }
}

// Ordinary text is trimmed but keeps its references, so AT&amp;T stays as written, while
// "standard" data has them decoded: &#72;&#0;i becomes H, a zero byte and i. Base64 is read in
// groups of four characters: in SGVsA the group SGVs gives Hel, and the lone A left over causes
// Error 9 before the event with Hel. Attributes are found only when written name="value"; blanks
// around the equals sign or single quotes leave the argument empty and add Error 5. Of several
// polled messages, only the first raises an event.
INSTANTIATE_TEST_SUITE_P(
    Documents, IncomingTest,
    ::testing::Values(
        IncomingCase{"Text",
                     submitRequest("<wctp-Alphanumeric>\r\n   Hello\r\n</wctp-Alphanumeric>"),
                     {{"NewMsg", {"dev1", "host", "Hello"}}},
                     Interpretation::Raised},
        IncomingCase{"ReferencesAreKept",
                     submitRequest("<wctp-Alphanumeric>AT&amp;T</wctp-Alphanumeric>"),
                     {{"NewMsg", {"dev1", "host", "AT&amp;T"}}},
                     Interpretation::Raised},
        IncomingCase{"BinaryBase64",
                     submitRequest(transparent(" encoding=\"base64\"", "SGk=")),
                     {{"NewMsgBinary", {"dev1", "host", "Hi"}}},
                     Interpretation::Raised},
        IncomingCase{"BinaryStandard",
                     submitRequest(transparent(" encoding=\"standard\"", "&#72;&#0;i")),
                     {{"NewMsgBinary", {"dev1", "host", Text("H\0i", 3)}}},
                     Interpretation::Raised},
        IncomingCase{"ReplyText",
                     messageReply("<wctp-Alphanumeric>Yes</wctp-Alphanumeric>"),
                     {{"ReplyMsg", {"orig7", "dev2", "host", "Yes"}}},
                     Interpretation::Raised},
        IncomingCase{"ReplyBinary",
                     messageReply(transparent(" encoding=\"base64\"", "AAEC")),
                     {{"ReplyMsgBinary", {"orig7", "dev2", "host", Text("\0\1\2", 3)}}},
                     Interpretation::Raised},
        IncomingCase{"Queued",
                     statusInfo("QUEUED"),
                     {{"MsgStatusChange", {"orig7", "dev2", "host", "2"}}},
                     Interpretation::Raised},
        IncomingCase{"QueuedMixedCase",
                     statusInfo("Queued"),
                     {{"MsgStatusChange", {"orig7", "dev2", "host", "2"}}},
                     Interpretation::Raised},
        IncomingCase{"Delivered",
                     statusInfo("DELIVERED"),
                     {{"MsgStatusChange", {"orig7", "dev2", "host", "3"}}},
                     Interpretation::Raised},
        IncomingCase{"Read",
                     statusInfo("read"),
                     {{"MsgStatusChange", {"orig7", "dev2", "host", "4"}}},
                     Interpretation::Raised},
        IncomingCase{"ReadInCapitals",
                     statusInfo("READ"),
                     {{"MsgStatusChange", {"orig7", "dev2", "host", "4"}}},
                     Interpretation::Raised},
        IncomingCase{
            "UnknownNotification", statusInfo("exploded"), {}, Interpretation::NotSupported},
        IncomingCase{"DeliveryFailure",
                     deliveryFailure(),
                     {{"MsgStatusChange", {"orig7", "dev2", "host", "0"}}},
                     Interpretation::Raised},
        IncomingCase{"UnknownOperation",
                     wctpDocument("<wctp-LookupSubscriber><x/></wctp-LookupSubscriber>"),
                     {},
                     Interpretation::NotSupported},
        IncomingCase{
            "OperationTagWithAttribute",
            wctpDocument("<wctp-SubmitRequest "
                         "id=\"1\"><wctp-Alphanumeric>x</wctp-Alphanumeric></wctp-SubmitRequest>"),
            {},
            Interpretation::NotSupported},
        IncomingCase{"NoOperation", "<html>hello</html>", {}, Interpretation::Unreadable},
        IncomingCase{"Empty", "", {}, Interpretation::Unreadable},
        IncomingCase{"TruncatedOperationTag",
                     "<wctp-Operation wctpVersion=\"1.0\"><wctp-Subm",
                     {{"Error", {"5"}}},
                     Interpretation::Unreadable},
        IncomingCase{"MissingAlphanumericEndTag",
                     submitRequest("<wctp-Alphanumeric>cut off"),
                     {{"Error", {"5"}}, {"NewMsg", {"dev1", "host", ""}}},
                     Interpretation::Damaged},
        IncomingCase{"EmptyElementAlphanumeric",
                     submitRequest("<wctp-Alphanumeric/>"),
                     {{"NewMsg", {"dev1", "host", ""}}},
                     Interpretation::Raised},
        IncomingCase{"MultipleChoiceGivesItsMessageText",
                     submitRequest("<wctp-MCR>\r\n<wctp-MessageText> Lunch? </wctp-MessageText>\r\n"
                                   "<wctp-Choice>Yes</wctp-Choice><wctp-Choice>No</wctp-Choice>"
                                   "</wctp-MCR>"),
                     {{"NewMsg", {"dev1", "host", "Lunch?"}}},
                     Interpretation::Raised},
        IncomingCase{"MultipleChoiceReply",
                     messageReply("<wctp-MCR><wctp-MessageText>q</wctp-MessageText>"
                                  "<wctp-Choice>a</wctp-Choice></wctp-MCR>"),
                     {{"ReplyMsg", {"orig7", "dev2", "host", "q"}}},
                     Interpretation::Raised},
        IncomingCase{"MultipleChoiceWithoutMessageText",
                     submitRequest("<wctp-MCR><wctp-Choice>a</wctp-Choice></wctp-MCR>"),
                     {{"Error", {"5"}}, {"NewMsg", {"dev1", "host", ""}}},
                     Interpretation::Damaged},
        IncomingCase{"Base64WithAStrayCharacterKeepsTheWholeGroups",
                     submitRequest(transparent(" encoding=\"base64\"", "SGVsA")),
                     {{"Error", {"9"}}, {"NewMsgBinary", {"dev1", "host", "Hel"}}},
                     Interpretation::Damaged},
        IncomingCase{"EmptyElementTransparentData",
                     submitRequest("<wctp-TransparentData type=\"OPAQUE\"/>"),
                     {{"Error", {"9"}}, {"NewMsgBinary", {"dev1", "host", ""}}},
                     Interpretation::Damaged},
        IncomingCase{"AbsentAttributesAreEmpty",
                     wctpDocument("<wctp-MessageReply><wctp-ResponseHeader>"
                                  "<wctp-Originator senderID=\"d\"/></wctp-ResponseHeader>"
                                  "<wctp-Payload><wctp-Alphanumeric>x</wctp-Alphanumeric>"
                                  "</wctp-Payload></wctp-MessageReply>"),
                     {{"ReplyMsg", {"", "d", "", "x"}}},
                     Interpretation::Raised},
        IncomingCase{"BlanksOrSingleQuotesAroundAttributes",
                     wctpDocument("<wctp-SubmitRequest><wctp-SubmitHeader>"
                                  "<wctp-Originator senderID = \"dev1\"/>"
                                  "<wctp-Recipient recipientID='host'/></wctp-SubmitHeader>"
                                  "<wctp-Payload><wctp-Alphanumeric>x</wctp-Alphanumeric>"
                                  "</wctp-Payload></wctp-SubmitRequest>"),
                     {{"Error", {"5"}}, {"NewMsg", {"", "", "x"}}},
                     Interpretation::Damaged},
        IncomingCase{"LookupAnswerByItsTagAlone",
                     wctpDocument("<wctp-LookupResponse><wctp-Recipient recipientID=\"pager-9\"/>"
                                  "<wctp-LookupData maxMessageLength=\"80\"/>"
                                  "</wctp-LookupResponse>"),
                     {{"LookupResponse", {"", "pager-9", "1", "80", "0", "0", ""}}},
                     Interpretation::Raised},
        IncomingCase{"LookupAnswerWithALineBreakAfterItsName",
                     wctpDocument("<wctp-LookupResponse\r\nresponseToMessageID=\"L-1\">"
                                  "<wctp-Recipient recipientID=\"pager-9\"/>"
                                  "<wctp-LookupData maxMessageLength=\"80\"/>"
                                  "</wctp-LookupResponse>"),
                     {{"LookupResponse", {"L-1", "pager-9", "1", "80", "0", "0", ""}}},
                     Interpretation::Raised},
        IncomingCase{"ALongerNameIsNoLookupAnswer",
                     wctpDocument("<wctp-LookupResponses><wctp-LookupData maxMessageLength=\"80\"/>"
                                  "</wctp-LookupResponses>"),
                     {},
                     Interpretation::NotSupported},
        IncomingCase{"PolledMessageGivesTheFirstOnly",
                     pollResponse(polledMessage("1", "first") + polledMessage("2", "second")),
                     {{"NewMsg", {"dev1", "me", "first"}}},
                     Interpretation::Raised}),
    [](const auto& info) { return std::string(info.param.name); });

// Separate from the table because these checks concern the result code kept by the control, which
// no event carries.
class IncomingCodesTest : public ControlFixture {};

// The event for a failed delivery says only status 0, as the DeliveryFailure case shows. The
// gateway's reason, 421 from the errorCode attribute, reaches the host through LastResultCode.
TEST_F(IncomingCodesTest, ADeliveryFailureCarriesItsErrorCode) {
  incomingReader().ProcessWCTPServerData(deliveryFailure());
  EXPECT_EQ(control.LastResultCode(), 421);
  // A second document without a failure sets the code back to 0. The code therefore belongs to the
  // latest document, and a host that wants it must read it before another one is processed.
  incomingReader().ProcessWCTPServerData(statusInfo("delivered"));
  EXPECT_EQ(control.LastResultCode(), 0);
}

}  // namespace
}  // namespace wctp::testing
