// The submit channel on fakes: posting, busy refusal, reading the answer, confirmations.
#include <gmock/gmock.h>

#include "modWCTP/Documents.h"
#include "support/ControlFixture.h"

namespace wctp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the control against a fake transfer, platform.submit, which records each request and
// answers only when a test tells it to. A test therefore submits first, then calls answer, fail or
// raise, and finally compares the events the control raised.
class SubmitTest : public ControlFixture {
 protected:
  /// Posts a document and lets the gateway answer with body.
  void roundTrip(const Text& body) {
    // A fatal failure here leaves this helper only: the answer is not delivered, but the calling
    // test still goes on to its own checks.
    ASSERT_EQ(control.SubmitXML("<doc/>"), 1);
    platform.submit->answer(body);
  }
};

// Wraps inner in the operation tag that answers are recognised by, with a line break on either
// side. An empty inner gives a well-formed confirmation that holds neither success nor failure.
Text confirmation(const Text& inner) {
  return wctpDocument("<wctp-Confirmation>\r\n" + inner + "\r\n</wctp-Confirmation>");
}

// The identifier is passed empty and filled in by the call, so the expected body is built
// afterwards from the value that came back. This way the test need not predict the generated text.
TEST_F(SubmitTest, SendMCRMsgGeneratesTheIdentifierAndPostsTheRequest) {
  control.SenderID("me");
  control.URL("gw.test/wctp");
  control.SubmitTimeout(33);
  Text msgId;
  EXPECT_EQ(
      control.SendMCRMsg(msgId, "dev", WCTPNotifyWhenDelivered, "Hi", TextArray(0, {"Yes", "No"})),
      1);
  ASSERT_FALSE(msgId.empty());
  ASSERT_EQ(platform.submit->requests.size(), 1u);
  const auto& request = platform.submit->requests[0];
  EXPECT_EQ(request.url, "gw.test/wctp");
  EXPECT_EQ(request.verb, "POST");
  EXPECT_EQ(request.timeout, 33);
  // The URL was given without a scheme, and the request still has to go out as plain HTTP on port
  // 80.
  EXPECT_EQ(request.protocol, HttpTransfer::ProtocolHttp);
  EXPECT_EQ(request.port, 80);
  EXPECT_EQ(request.body, BuildSubmitRequest("Hi", msgId, "dev", WCTPNotifyWhenDelivered,
                                             TextArray(0, {"Yes", "No"}), "me"));
  EXPECT_THAT(request.body, HasSubstr("messageID=\"" + msgId + "\""));
  // No answer has been delivered yet, so the request still counts as under way.
  EXPECT_EQ(control.StillExecuting(), WctpTrue);
}

// An identifier is generated only when the caller's text is empty. Here "given-1" must come back
// unaltered and also appear in the posted document.
TEST_F(SubmitTest, AGivenIdentifierIsUsedAndLeftAlone) {
  Text msgId = "given-1";
  EXPECT_EQ(control.SendMsg(msgId, "dev", 0, "Hi"), 1);
  EXPECT_EQ(msgId, "given-1");
  EXPECT_THAT(lastSubmitted(), HasSubstr("messageID=\"given-1\""));
}

TEST_F(SubmitTest, IdentifiersOfTwoSendsAtOneInstantDiffer) {
  Text first, second;
  control.SendMsg(first, "dev", 0, "a");
  // The empty answer ends the first transfer. Without it the channel would be busy and the second
  // send would return 0.
  platform.submit->answer("");
  control.SendMsg(second, "dev", 0, "b");
  EXPECT_NE(first, second);
}

// The plain form equals the multiple-choice form with one empty choice, and the sender is empty
// because none was set. Each answer("") frees the channel for the next call; the query comes last
// and needs none.
TEST_F(SubmitTest, SendMsgAndSendTransientMsgUseThePlainForm) {
  Text msgId;
  control.SendMsg(msgId, "dev", 0, "plain");
  EXPECT_EQ(lastSubmitted(), BuildSubmitRequest("plain", msgId, "dev", 0, TextArray(0, {""}), ""));
  platform.submit->answer("");
  control.SendTransientMsg("dev", 0, "plain");
  EXPECT_EQ(lastSubmitted(), BuildSubmitClientMessage("plain", "dev", 0, TextArray(0, {""}), ""));
  platform.submit->answer("");
  control.SendTransientQuery("dev", "T-9");
  EXPECT_EQ(lastSubmitted(), BuildClientQuery("dev", "T-9", ""));
}

// A refusal is quiet: the call returns 0, adds no request and raises no event. The first request
// must still be able to take its answer afterwards, and the refused message is accepted once the
// channel is free.
TEST_F(SubmitTest, ABusyChannelRefusesWithoutDisturbingTheRequestUnderWay) {
  Text first, second;
  ASSERT_EQ(control.SendMsg(first, "dev", 0, "one"), 1);
  EXPECT_EQ(control.SendMsg(second, "dev", 0, "two"), 0);
  EXPECT_EQ(control.SendTransientMsg("dev", 0, "three"), 0);
  EXPECT_EQ(control.SendTransientQuery("dev", "t"), 0);
  EXPECT_EQ(control.SubmitXML("<x/>"), 0);
  EXPECT_EQ(platform.submit->requests.size(), 1u);
  EXPECT_TRUE(events.events.empty());

  platform.submit->answer(
      confirmation(R"(<wctp-Success successCode="200" successText="Accepted">ok</wctp-Success>)"));
  // The text is the successText attribute, " ... " and the element's content, so "Accepted" and
  // "ok" become "Accepted ... ok". The second value is "1" for success and "0" otherwise.
  EXPECT_THAT(events.events, ElementsAre(Event{"SubmitResponse", {"Accepted ... ok", "1"}}));
  EXPECT_EQ(control.StillExecuting(), WctpFalse);
  EXPECT_EQ(control.SendMsg(second, "dev", 0, "two"), 1);
}

// The control neither parses nor converts what SubmitXML is given, so control characters and bytes
// that are not UTF-8 have to reach the request as they are.
TEST_F(SubmitTest, SubmitXMLPostsTheTextUnchanged) {
  const Text anything = "not xml at all \x01\xff\r\n";
  EXPECT_EQ(control.SubmitXML(anything), 1);
  EXPECT_EQ(lastSubmitted(), anything);
}

// A 200 status alone is not success. With no body to interpret, the control raises Error with
// number 0 and the status line as its text, and it still ends the transfer with one cancel.
TEST_F(SubmitTest, AnEmptyAnswerEndsInError) {
  roundTrip("");
  EXPECT_THAT(events.events,
              ElementsAre(Event{"Error", {"WCTPSubmit", "0", "HTTP/1.1 200 OK, empty body"}}));
  EXPECT_EQ(platform.submit->cancels, 1);
}

TEST_F(SubmitTest, AnAnswerLongerThanOnePieceArrivesWhole) {
  const Text content(25000, 'x');
  roundTrip(confirmation("<wctp-Success successText=\"S\">" + content + "</wctp-Success>"));
  EXPECT_THAT(events.events, ElementsAre(Event{"SubmitResponse", {"S ... " + content, "1"}}));
  // These are the sizes asked for, not the sizes received, so the short last piece also counts as
  // 10000.
  EXPECT_THAT(platform.submit->chunkSizes, ::testing::Each(10000));
  // A little over 25000 characters takes three pieces, 10000 + 10000 + the rest, and a fourth read
  // that comes back empty shows that the answer is complete.
  EXPECT_GE(platform.submit->chunkSizes.size(), 4u);
}

// The number and text of the failure are passed on unchanged. Unlike an empty answer, a failed
// request has nothing to read and is not cancelled, so both the piece list and the cancel count
// stay empty.
TEST_F(SubmitTest, AFailedRequestRaisesErrorAndNothingElse) {
  ASSERT_EQ(control.SubmitXML("<x/>"), 1);
  platform.submit->fail(28, "Timeout was reached");
  EXPECT_THAT(events.events,
              ElementsAre(Event{"Error", {"WCTPSubmit", "28", "Timeout was reached"}}));
  EXPECT_EQ(platform.submit->cancels, 0);
  EXPECT_TRUE(platform.submit->chunkSizes.empty());
}

// A request is pending while these states are raised, so the silence comes from the state numbers
// themselves and not from an idle channel.
TEST_F(SubmitTest, OtherStatesAreIgnored) {
  ASSERT_EQ(control.SubmitXML("<x/>"), 1);
  for (std::int16_t state : {0, 1, 4, 8, 10, 13}) platform.submit->raise(state);
  EXPECT_TRUE(events.events.empty());
}

TEST_F(SubmitTest, ARequestThatCannotStartIsReportedUnderTheMethod) {
  // The failure stays set for the calls below. Each one has to try again and report for itself,
  // which shows that a failed start does not leave the channel busy: a busy channel would return 0
  // without an event.
  platform.submit->executeFails = wctp::Error(35750, "URL is malformed");
  Text msgId;
  EXPECT_EQ(control.SendMsg(msgId, "dev", 0, "x"), 0);
  EXPECT_EQ(control.SendTransientMsg("dev", 0, "x"), 0);
  EXPECT_EQ(control.SendTransientQuery("dev", "t"), 0);
  EXPECT_EQ(control.SendBinaryMsg(msgId, "dev", 0, WctpTrue, WctpFalse, {1, 2}), 0);
  EXPECT_EQ(control.SendTransientBinaryMsg("dev", 0, WctpTrue, WctpFalse, {1, 2}), 0);
  // SendMsg and SendTransientMsg are reported under the names of the MCR methods, because the
  // plain calls are carried out by those.
  EXPECT_THAT(
      events.events,
      ElementsAre(
          Event{"Error", {"Internal SendMCRMsg", "35750", "URL is malformed"}},
          Event{"Error", {"Internal SendTransientMCRMsg", "35750", "URL is malformed"}},
          Event{"Error", {"Internal SendTransientQuery", "35750", "URL is malformed"}},
          Event{"Error", {"Internal SendBinaryMsg", "35750", "URL is malformed"}},
          Event{"Error", {"Internal SendTransientBinaryMsg", "35750", "URL is malformed"}}));
  // Called by the host itself, SubmitXML lets the failure through.
  EXPECT_THROW(control.SubmitXML("<x/>"), wctp::Error);
}

// A failed read is reported under the state handler's name and is not repeated, hence the single
// piece asked for. The transfer must still be cancelled once, as after a complete reading.
TEST_F(SubmitTest, AnUnreadablePieceEndsTheReadingAndTheTransferStillEnds) {
  ASSERT_EQ(control.SubmitXML("<x/>"), 1);
  platform.submit->getChunkFails = wctp::Error(35764, "Still executing last request");
  platform.submit->answer(confirmation("<wctp-Success successText=\"S\">x</wctp-Success>"));
  // Stops the test before events[0] is read from an empty list. Only the first event is fixed
  // here; later ones are left open.
  ASSERT_FALSE(events.events.empty());
  EXPECT_EQ(
      events.events[0],
      (Event{"Error",
             {"Internal m_WCTPSubmit_StateChanged", "35764", "Still executing last request"}}));
  EXPECT_EQ(platform.submit->chunkSizes.size(), 1u);
  EXPECT_EQ(platform.submit->cancels, 1);
}

// The flag is set before submitting because the outgoing document is shown at that moment. All
// three DebugData events carry the same label, so only their order tells document, headers and
// body apart; the outcome follows last.
TEST_F(SubmitTest, DebuggingShowsTheDocumentTheHeadersAndTheBodyInOrder) {
  control.DebugFlag(WctpTrue);
  const Text body = confirmation(R"(<wctp-Success successText="A">b</wctp-Success>)");
  ASSERT_EQ(control.SubmitXML("<doc/>"), 1);
  platform.submit->answer(body, "HTTP/1.1 200 OK\r\nServer: t\r\n");
  EXPECT_THAT(events.events,
              ElementsAre(Event{"DebugData", {"WCTP Submit", "<doc/>"}},
                          Event{"DebugData", {"WCTP Submit", "HTTP/1.1 200 OK\r\nServer: t\r\n"}},
                          Event{"DebugData", {"WCTP Submit", body}},
                          Event{"SubmitResponse", {"A ... b", "1"}}));
}

// The flag is stored as written, yet a nonzero value is not enough to switch debugging on: 1 reads
// back as 1 and no DebugData appears.
TEST_F(SubmitTest, DebugFlagOneIsNotTrue) {
  control.DebugFlag(1);
  EXPECT_EQ(control.DebugFlag(), 1);
  roundTrip(confirmation(R"(<wctp-Success successText="A">b</wctp-Success>)"));
  EXPECT_TRUE(events.named("DebugData").empty());
}

// What each confirmation becomes, in order of the events raised.
struct ConfirmationCase {
  // Becomes the last part of the test's name, so it must be unique in the list and made of letters
  // and digits.
  const char* name;
  Text answer;
  // Compared as a whole list, so an extra, missing or reordered event fails the case.
  std::vector<Event> expected;
};

class ConfirmationTest : public SubmitTest,
                         public ::testing::WithParamInterface<ConfirmationCase> {};

// The single cancel holds for each answer in the list, including those that end in an error, so no
// outcome may skip the end of the transfer.
TEST_P(ConfirmationTest, RaisesTheOutcome) {
  roundTrip(GetParam().answer);
  EXPECT_EQ(events.events, GetParam().expected);
  EXPECT_EQ(platform.submit->cancels, 1);
}

// Raised when a confirmation cannot be followed to its end. SubmitResponse still comes after it
// with what was found so far: "OK" and "1" when only the end tag is missing, an empty text and "0"
// when there is neither success nor failure.
const Event ProcessConfirmationError{
    "Error", {"Internal ProcessConfirmation", "5", "Invalid procedure call or argument"}};

INSTANTIATE_TEST_SUITE_P(
    Answers, ConfirmationTest,
    ::testing::Values(
        ConfirmationCase{
            "Success",
            confirmation(
                R"(<wctp-Success successCode="200" successText="Accepted">  Message queued  </wctp-Success>)"),
            {{"SubmitResponse", {"Accepted ... Message queued", "1"}}}},
        ConfirmationCase{
            "Failure",
            confirmation(
                R"(<wctp-Failure errorCode="403" errorText="Invalid recipient">no such pager</wctp-Failure>)"),
            {{"SubmitResponse", {"Invalid recipient ... no such pager", "0"}}}},
        ConfirmationCase{"LineBreakAtTheEndIsKept",
                         confirmation("<wctp-Success successText=\"A\">done\r\n</wctp-Success>"),
                         {{"SubmitResponse", {"A ... done\r\n", "1"}}}},
        ConfirmationCase{"NoSuccessText",
                         confirmation("<wctp-Success successCode=\"200\">queued</wctp-Success>"),
                         {{"SubmitResponse", {" ... queued", "1"}}}},
        ConfirmationCase{"SuccessWithoutEndTag",
                         confirmation(R"(<wctp-Success successCode="200" successText="OK">)"),
                         {ProcessConfirmationError, {"SubmitResponse", {"OK", "1"}}}},
        ConfirmationCase{"EmptyElementSuccess",
                         confirmation(R"(<wctp-Success successCode="200" successText="OK"/>)"),
                         {{"SubmitResponse", {"OK ... ", "1"}}}},
        ConfirmationCase{"NeitherSuccessNorFailure",
                         confirmation(""),
                         {ProcessConfirmationError, {"SubmitResponse", {"", "0"}}}},
        ConfirmationCase{"NamesMatchWithCase",
                         confirmation(R"(<wctp-SUCCESS successText="A">b</wctp-SUCCESS>)"),
                         {ProcessConfirmationError, {"SubmitResponse", {"", "0"}}}},
        ConfirmationCase{
            "AttributeInTheOperationTag",
            wctpDocument(
                R"(<wctp-Confirmation id="1"><wctp-Success successText="A">b</wctp-Success></wctp-Confirmation>)"),
            {{"Error",
              {"WCTPSubmit", "0",
               "HTTP/1.1 200 OK: <?xml version=\"1.0\"?>  <!DOCTYPE "
               "wctp-Operation "
               "SYSTEM \"http://www.pcia.com/wireres/protocol/dtd/wctpv1-0.dtd\">  <wctp-Operation "
               "wctpVersion=\"1.0\">  <wctp-Confirmation id=\"1\"><wctp-Su"}}}},
        ConfirmationCase{
            "HtmlErrorPage",
            "<html><head><title>502 Bad Gateway</title></head><body>down</body></html>",
            {{"Error",
              {"WCTPSubmit", "0",
               "HTTP/1.1 200 OK: <html><head><title>502 Bad "
               "Gateway</title></head><body>down</body></html>"}}}},
        ConfirmationCase{
            "TruncatedOperationTag",
            "<?xml version=\"1.0\"?><wctp-Operation wctpVersion=\"1.0\"><wctp-Confirm",
            {{"Error", {"Internal ProcessResponse", "5", "Invalid procedure call or argument"}},
             {"Error",
              {"WCTPSubmit", "0",
               "HTTP/1.1 200 OK: <?xml version=\"1.0\"?><wctp-Operation "
               "wctpVersion=\"1.0\"><wctp-Confirm"}}}},
        ConfirmationCase{"NotUtf8",
                         "\xff\xfe<wctp-Operation>\x80\x81<wctp-Confirmation>\xc3(<wctp-Success "
                         "successText=\"\xe9\">\xff</wctp-Success>",
                         {{"SubmitResponse", {"\xe9 ... \xff", "1"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SubmitTest, AHugeAnswerIsReadWithoutHarm) {
  Text huge = confirmation("<wctp-Success successText=\"big\">");
  // The filler lands after the closing tags, not inside the success element. At 10000 characters a
  // piece it takes more than a thousand reads.
  huge.append(10 * 1024 * 1024, 'z');
  roundTrip(huge);
  EXPECT_THAT(events.names(), ElementsAre("Error", "SubmitResponse"));  // no end tag
  // Without an end tag there is no content to add, so the text is the attribute alone, with no "
  // ... " after it.
  EXPECT_EQ(events.events[1], (Event{"SubmitResponse", {"big", "1"}}));
}

}  // namespace
}  // namespace wctp::testing
